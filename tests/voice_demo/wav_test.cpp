/*
 * Tests the WAV reader and writer. Builders assemble RIFF files byte by byte, from little-endian
 * fields, tagged chunks with optional odd-size padding, plain fmt bodies and the extensible
 * variant, so each case controls exactly one quirk. parse_wav must accept 16-bit PCM in mono or
 * stereo, with extra chunks and extensions, and return mono samples with stereo averaged. Every
 * other layout must be refused with a specific WavError message. The file tests check that
 * write_mono_wav_file output reads back with a 44-byte header and leaves no ".partial" file. They
 * also check that read_wav_file names the path in errors and refuses non-regular or oversized
 * files.
 */
#include "voice_demo/wav.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voice_demo/temp_dir_fixture.hpp"

namespace voice_demo {
namespace {

using Bytes = std::vector<std::byte>;

// Appends the low `size` bytes of value, least significant first, as RIFF fields are
// little-endian; for example, put(out, 16000, 4) appends 0x80 0x3E 0x00 0x00.
void put(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFFU));
}

void put_tag(Bytes& out, const std::string& tag) {
  for (char c : tag) out.push_back(static_cast<std::byte>(c));
}

// A chunk is a 4-byte tag, a 4-byte size counting only the body, the body, and one zero pad byte
// after an odd body. pad=false builds a file whose odd chunk lacks that pad.
Bytes chunk(const std::string& tag, const Bytes& body, bool pad = true) {
  Bytes out;
  put_tag(out, tag);
  put(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  if (pad && body.size() % 2 == 1) out.push_back(std::byte{0});
  return out;
}

// Byte rate and block align are derived from the other fields: mono 16 kHz 16-bit gives 32000
// bytes/s and 2-byte frames. The body is 16 bytes.
Bytes fmt_body(int tag, int channels, int rate, int bits) {
  Bytes body;
  put(body, tag, 2);
  put(body, channels, 2);
  put(body, rate, 4);
  put(body, rate * channels * bits / 8, 4);
  put(body, channels * bits / 8, 2);
  put(body, bits, 2);
  return body;
}

// WAVE_FORMAT_EXTENSIBLE with the given subformat tag in the standard GUID.
Bytes extensible_body(int channels, int rate, int subformat) {
  // The extensible part adds 24 bytes to the 16-byte base; cbSize 22 counts those that follow it
  // (2 + 4 + 2 + 14). The cases show subformat 1 accepted as PCM and 3 refused as floating point.
  Bytes body = fmt_body(0xFFFE, channels, rate, 16);
  put(body, 22, 2);          // cbSize
  put(body, 16, 2);          // valid bits
  put(body, 0x4, 4);         // channel mask
  put(body, subformat, 2);   // the GUID's first two bytes, then its fixed tail
  for (int b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
    body.push_back(static_cast<std::byte>(b));
  }
  return body;
}

// Casting to uint16 keeps the two's-complement bits, so -2 is written as 0xFE 0xFF.
Bytes samples(const std::vector<std::int16_t>& values) {
  Bytes out;
  for (std::int16_t v : values) put(out, static_cast<std::uint16_t>(v), 2);
  return out;
}

// The RIFF size counts the "WAVE" tag and all chunks, but not its own 8-byte header.
Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes inner;
  put_tag(inner, "WAVE");
  for (const Bytes& c : chunks) inner.insert(inner.end(), c.begin(), c.end());
  Bytes out;
  put_tag(out, "RIFF");
  put(out, inner.size(), 4);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// truncated(file, 0) keeps a file whole; it is used where the builder itself already leaves a
// chunk header cut short.
Bytes truncated(Bytes file, std::size_t drop) {
  file.resize(file.size() - drop);
  return file;
}

// Five samples (10 bytes) including -32768 and 32767, so sign and range handling show.
const Bytes MONO_PCM = samples({1, -2, 300, -32768, 32767});
// A 26-byte body is even, so no pad; the reader must skip this filler wherever it appears.
const Bytes LIST = chunk("LIST", Bytes(26, std::byte{'x'}));

struct Good {
  const char* name;
  Bytes file;
  int rate;
  int channels;
  Bytes mono;
};

// Each case gives the file, the expected rate, the channel count the file declares, and the mono
// samples expected out.
TEST(WavReader, AcceptsPcm16InItsVariants) {
  const std::vector<Good> cases = {
      {"canonical mono", riff({chunk("fmt ", fmt_body(1, 1, 16000, 16)), chunk("data", MONO_PCM)}), 16000, 1,
       MONO_PCM},
      {"stereo averaged to mono",
       riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", samples({100, 300, -3, 0, 32767, 32767}))}),
       44100, 2, samples({200, -1, 32767})},
      {"extensible PCM", riff({chunk("fmt ", extensible_body(1, 48000, 1)), chunk("data", MONO_PCM)}), 48000, 1,
       MONO_PCM},
      {"LIST chunks before and after fmt",
       riff({LIST, chunk("fmt ", fmt_body(1, 1, 22050, 16)), LIST, chunk("data", MONO_PCM)}), 22050, 1, MONO_PCM},
      {"odd chunk padded",
       riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("junk", Bytes(3, std::byte{7})), chunk("data", MONO_PCM)}),
       8000, 1, MONO_PCM},
      {"fmt chunk with an extension",
       riff({chunk("fmt ", [] {
               Bytes body = fmt_body(1, 1, 16000, 16);
               // A cbSize of 0 makes an 18-byte fmt chunk, which must still be read as plain PCM.
               put(body, 0, 2);
               return body;
             }()),
             chunk("fact", samples({5, 0})), chunk("data", MONO_PCM)}),
       16000, 1, MONO_PCM},
      {"trailing chunk after data",
       riff({chunk("fmt ", fmt_body(1, 1, 16000, 16)), chunk("data", MONO_PCM), LIST}), 16000, 1, MONO_PCM},
      {"no samples", riff({chunk("fmt ", fmt_body(1, 1, 16000, 16)), chunk("data", {})}), 16000, 1, {}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned pcm is always mono, while source_channels keeps the file's own count.
    const WavAudio audio = parse_wav(c.file);
    EXPECT_EQ(audio.sample_rate, c.rate);
    EXPECT_EQ(audio.source_channels, c.channels);
    EXPECT_EQ(std::vector<std::byte>(audio.pcm.begin(), audio.pcm.end()), c.mono);
  }
}

struct Bad {
  const char* name;
  Bytes file;
  std::string message;
};

TEST(WavReader, RefusesAnythingElseWithAClearMessage) {
  const Bytes good_fmt = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  const std::vector<Bad> cases = {
      {"not RIFF", [] {
         Bytes b;
         put_tag(b, "ID3 this is an mp3 file");
         return b;
       }(), "not a RIFF/WAVE file"},
      {"RIFF but not WAVE", [] {
         Bytes b = riff({});
         // Byte 8 is the first byte of the "WAVE" tag, after "RIFF" and the 4-byte size.
         b[8] = std::byte{'A'};
         return b;
       }(), "not a RIFF/WAVE file"},
      {"empty", {}, "not a RIFF/WAVE file"},
      {"8-bit", riff({chunk("fmt ", fmt_body(1, 1, 8000, 8)), chunk("data", Bytes(10))}),
       "the samples have 8 bits; 16-bit PCM expected"},
      {"24-bit", riff({chunk("fmt ", fmt_body(1, 1, 48000, 24)), chunk("data", Bytes(6))}),
       "the samples have 24 bits; 16-bit PCM expected"},
      {"float", riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)), chunk("data", Bytes(8))}),
       "the samples are floating point; 16-bit PCM expected"},
      {"extensible float", riff({chunk("fmt ", extensible_body(1, 48000, 3)), chunk("data", Bytes(8))}),
       "the samples are floating point; 16-bit PCM expected"},
      {"a-law", riff({chunk("fmt ", fmt_body(6, 1, 8000, 16)), chunk("data", Bytes(8))}),
       "the format tag is 6; 16-bit PCM expected"},
      {"three channels", riff({chunk("fmt ", fmt_body(1, 3, 16000, 16)), chunk("data", Bytes(12))}),
       "the file has 3 channels; mono or stereo expected"},
      {"zero rate", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), chunk("data", Bytes(4))}),
       "the sample rate 0 Hz is not usable"},
      {"short fmt", riff({chunk("fmt ", Bytes(12)), chunk("data", Bytes(4))}), "the fmt chunk is too short"},
      {"file cut inside the data", truncated(riff({good_fmt, chunk("data", MONO_PCM)}), 4),
       "the file is truncated (the RIFF header promises more)"},
      {"data chunk longer than the file", [&] {
         Bytes file = riff({good_fmt, chunk("data", MONO_PCM)});
         // The data size field sits 4 bytes before its 10-byte body, which ends the file; setting
         // its low byte to 0x40 claims 64 bytes where only 10 exist.
         file[file.size() - MONO_PCM.size() - 4] = std::byte{0x40};  // the data size's low byte
         return file;
       }(), "the 'data' chunk is truncated"},
      {"half a sample", riff({good_fmt, chunk("data", Bytes(3), false)}),
       "the data chunk is truncated (not whole sample frames)"},
      {"cut inside a chunk header", truncated(riff({good_fmt, Bytes(4)}), 0),
       "the file is truncated inside a chunk header"},
      {"no data", riff({good_fmt, LIST}), "the file has no data chunk"},
      {"no fmt", riff({LIST}), "the file has no fmt chunk"},
      {"data before fmt", riff({chunk("data", MONO_PCM), good_fmt}), "the data chunk comes before the fmt chunk"},
      {"two fmt chunks", riff({good_fmt, good_fmt, chunk("data", MONO_PCM)}), "the file has two fmt chunks"},
  };
  // Each message must match exactly, so rewording a message in the reader breaks this test.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_wav(c.file);
      ADD_FAILURE() << "accepted";
    } catch (const WavError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

using WavFiles = TempDirTest;

TEST_F(WavFiles, WrittenFilesReadBackAndErrorsNameTheFile) {
  const auto path = dir_ / "out.wav";
  write_mono_wav_file(path, MONO_PCM, 24000);
  // 44 bytes is the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data header.
  EXPECT_EQ(std::filesystem::file_size(path), 44 + MONO_PCM.size());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav.partial"));
  const WavAudio audio = read_wav_file(path);
  EXPECT_EQ(audio.sample_rate, 24000);
  EXPECT_EQ(std::vector<std::byte>(audio.pcm.begin(), audio.pcm.end()), MONO_PCM);

  std::filesystem::create_directory(dir_ / "folder.wav");
  // Refused before any read: a FIFO without a writer would block the open, /dev/zero never ends, and a
  // (sparse) file one byte larger than a RIFF header can describe, 4 GiB and 7 bytes, is no WAV file.
  ASSERT_EQ(mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  std::ofstream(dir_ / "huge.wav").close();
  std::filesystem::resize_file(dir_ / "huge.wav", (std::uintmax_t{4} << 30) + 8);
  const struct {
    std::filesystem::path path;
    std::string reason;
  } unreadable[] = {{dir_ / "missing.wav", "No such file or directory"},
                    {dir_ / "folder.wav", "Is a directory"},
                    {dir_ / "pipe.wav", "not a regular file"},
                    {"/dev/zero", "not a regular file"},
                    {dir_ / "huge.wav", "too large for a WAV file"}};
  for (const auto& c : unreadable) {
    try {
      read_wav_file(c.path);
      ADD_FAILURE() << "read " << c.path;
    } catch (const WavError& error) {
      // Every refusal has the form "<path>: cannot be read (<reason>)"; the missing-file and
      // directory reasons are the standard system error texts.
      EXPECT_EQ(std::string(error.what()), c.path.string() + ": cannot be read (" + c.reason + ")");
    }
  }
  const auto text = dir_ / "notes.wav";
  std::ofstream(text) << "hello";
  try {
    read_wav_file(text);
    ADD_FAILURE() << "read a text file";
  } catch (const WavError& error) {
    // A readable file that is not a WAV file reports the path and the parser's message, without
    // "cannot be read".
    EXPECT_EQ(std::string(error.what()), text.string() + ": not a RIFF/WAVE file");
  }
  // Writing into a missing directory must surface as WavError, not as another exception type.
  EXPECT_THROW(write_mono_wav_file(dir_ / "no-such-dir" / "x.wav", MONO_PCM, 24000), WavError);
}

}  // namespace
}  // namespace voice_demo
