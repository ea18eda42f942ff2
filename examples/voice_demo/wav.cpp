/*
 * Reads and writes 16-bit PCM WAVE files. Reading runs read_wav_file, then read_regular_file,
 * which loads a regular file whole, then parse_wav. parse_wav walks the RIFF chunks, checks the
 * fmt chunk through parse_format and turns the first data chunk into mono samples through downmix.
 * Writing builds a fixed 44-byte header in mono_wav_bytes and moves the file into place from a
 * temporary name. The le16 and le32 readers assume the caller has checked that the bytes exist.
 */
#include "voice_demo/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace voice_demo {

namespace {

constexpr std::uint16_t FORMAT_PCM = 0x0001;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 0x0003;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM without its first two bytes (the format tag): the GUID's fixed tail.
constexpr std::array<std::uint8_t, 14> SUBFORMAT_GUID_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Assembles four bytes least significant first: bytes 0x44 0xAC 0x00 0x00 give 44100.
std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | (std::to_integer<unsigned>(b[at + 1]) << 8));
}

bool tag_is(std::span<const std::byte> b, std::size_t at, std::string_view tag) {
  return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

// Non-printable bytes become '?' so a chunk tag can go into an error message.
std::string tag_text(std::span<const std::byte> b, std::size_t at) {
  std::string text(4, ' ');
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = std::to_integer<unsigned char>(b[at + i]);
    text[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return text;
}

struct Format {
  int channels;
  int sample_rate;
};

// The "fmt " chunk's body: 16-bit PCM, one or two channels, or a WavError saying what it is instead.
Format parse_format(std::span<const std::byte> body) {
  // The fields at offsets 0, 2, 4, 12 and 14 are the format tag, channel count, sample rate, block
  // alignment and bits per sample; a shorter body cannot hold them.
  if (body.size() < 16) throw WavError("the fmt chunk is too short");
  std::uint16_t tag = le16(body, 0);
  const int channels = le16(body, 2);
  const std::uint32_t sample_rate = le32(body, 4);
  const int block_align = le16(body, 12);
  const int bits = le16(body, 14);
  // In the extensible form the field at offset 16 counts the extra bytes. The subformat starting
  // at offset 24 carries the real format tag in its first two bytes, followed by the fixed tail
  // compared below.
  if (tag == FORMAT_EXTENSIBLE) {
    if (body.size() < 40 || le16(body, 16) < 22) throw WavError("the extensible fmt chunk is too short");
    tag = le16(body, 24);
    if (std::memcmp(body.data() + 26, SUBFORMAT_GUID_TAIL.data(), SUBFORMAT_GUID_TAIL.size()) != 0) {
      throw WavError("the extensible format has an unknown subformat; 16-bit PCM expected");
    }
  }
  if (tag == FORMAT_IEEE_FLOAT) throw WavError("the samples are floating point; 16-bit PCM expected");
  if (tag != FORMAT_PCM) throw WavError("the format tag is " + std::to_string(tag) + "; 16-bit PCM expected");
  if (bits != 16) throw WavError("the samples have " + std::to_string(bits) + " bits; 16-bit PCM expected");
  if (channels != 1 && channels != 2) {
    throw WavError("the file has " + std::to_string(channels) + " channels; mono or stereo expected");
  }
  // Block alignment is the bytes per frame: 2 for mono, 4 for stereo.
  if (block_align != 2 * channels) throw WavError("the block alignment does not match 16-bit samples");
  if (sample_rate == 0 || sample_rate > 384000) {
    throw WavError("the sample rate " + std::to_string(sample_rate) + " Hz is not usable");
  }
  return {.channels = channels, .sample_rate = static_cast<int>(sample_rate)};
}

kelmo::Bytes downmix(std::span<const std::byte> data, int channels) {
  if (channels == 1) return kelmo::Bytes(data);
  // Stereo frames are 4 bytes and mono ones 2, so the output is half the size.
  std::vector<std::byte> mono(data.size() / 2);
  for (std::size_t frame = 0; frame < mono.size() / 2; ++frame) {
    const int left = static_cast<std::int16_t>(le16(data, 4 * frame));
    const int right = static_cast<std::int16_t>(le16(data, 4 * frame + 2));
    // The sum of two 16-bit samples fits in int, and the division truncates toward zero: left 3
    // and right 4 give 3, left -3 and right -4 give -3.
    const auto mixed = static_cast<std::uint16_t>(static_cast<std::int16_t>((left + right) / 2));
    mono[2 * frame] = static_cast<std::byte>(mixed & 0xFFU);
    mono[2 * frame + 1] = static_cast<std::byte>(mixed >> 8U);
  }
  return kelmo::Bytes(std::move(mono));
}

// The largest file a RIFF header can describe: its 32-bit size field and the 8 bytes before the body.
constexpr std::uint64_t LARGEST_WAV_FILE = std::uint64_t{0xFFFFFFFF} + 8;

WavError unreadable(const std::filesystem::path& path, const std::string& reason) {
  return WavError(path.string() + ": cannot be read (" + reason + ")");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The whole of a regular file. The type is known before the first read, from a descriptor opened
// without blocking: a FIFO without a writer would hold the open for ever, and a device such as
// /dev/zero would be read until memory runs out.
std::vector<std::byte> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; reads from a regular file behave as usual.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw unreadable(path, std::strerror(errno));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) throw unreadable(path, std::strerror(errno));
  if (S_ISDIR(status.st_mode)) throw unreadable(path, std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) throw unreadable(path, "not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > LARGEST_WAV_FILE) throw unreadable(path, "too large for a WAV file");
  std::vector<std::byte> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  // Reads until st_size bytes are in, so a file that grew after fstat is read only up to that
  // size.
  while (filled < bytes.size()) {
    const ssize_t got = read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw unreadable(path, std::strerror(errno));
    if (got == 0) break;  // the file shrank since fstat
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

void put32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFFU));
}
void put16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFFU));
  out.push_back(static_cast<std::byte>(v >> 8U));
}
void put_tag(std::vector<std::byte>& out, std::string_view tag) {
  for (const char c : tag) out.push_back(static_cast<std::byte>(c));
}

}  // namespace

WavAudio parse_wav(std::span<const std::byte> file) {
  if (file.size() < 12 || !tag_is(file, 0, "RIFF") || !tag_is(file, 8, "WAVE")) {
    throw WavError("not a RIFF/WAVE file");
  }
  // The RIFF size counts everything after its own 8-byte header, so it marks the end of the
  // chunks; any file bytes beyond that end are ignored.
  const std::size_t riff_end = std::size_t{8} + le32(file, 4);
  if (riff_end > file.size()) throw WavError("the file is truncated (the RIFF header promises more)");
  std::optional<Format> format;
  // Example: a 25-byte LIST chunk at offset 36 has its body at 44, and the next chunk starts at 44
  // + 25 + 1 = 70.
  for (std::size_t at = 12; at < riff_end;) {
    if (riff_end - at < 8) throw WavError("the file is truncated inside a chunk header");
    const std::size_t size = le32(file, at + 4);
    const std::size_t body = at + 8;
    // Comparing against the space left, rather than computing body + size, keeps a huge size field
    // from overflowing the sum.
    if (size > riff_end - body) throw WavError("the '" + tag_text(file, at) + "' chunk is truncated");
    const auto contents = file.subspan(body, size);
    if (tag_is(file, at, "fmt ")) {
      if (format) throw WavError("the file has two fmt chunks");
      format = parse_format(contents);
    } else if (tag_is(file, at, "data")) {
      if (!format) throw WavError("the data chunk comes before the fmt chunk");
      if (size % static_cast<std::size_t>(2 * format->channels) != 0) {
        throw WavError("the data chunk is truncated (not whole sample frames)");
      }
      // The first data chunk ends the walk; chunks after it are not examined.
      return {.pcm = downmix(contents, format->channels),
              .sample_rate = format->sample_rate,
              .source_channels = format->channels};
    }
    // Every other chunk (LIST, fact, cue, ...) is skipped; an odd-sized chunk is followed by a pad byte.
    at = body + size + (size & 1U);
  }
  // Reached only when the chunks run out without a data chunk.
  throw WavError(format ? "the file has no data chunk" : "the file has no fmt chunk");
}

WavAudio read_wav_file(const std::filesystem::path& path) {
  // The file and the samples taken from it must fit in memory; one that does not is refused like any
  // other unreadable file rather than ending the program.
  try {
    const std::vector<std::byte> bytes = read_regular_file(path);
    // The inner handler adds the path to parse errors. Read errors already carry the path through
    // unreadable and pass straight out.
    try {
      return parse_wav(bytes);
    } catch (const WavError& error) {
      throw WavError(path.string() + ": " + error.what());
    }
  } catch (const std::bad_alloc&) {
    // Allocation can fail either while reading or in downmix; both cases end here.
    throw unreadable(path, "out of memory");
  }
}

std::vector<std::byte> mono_wav_bytes(std::span<const std::byte> pcm, int sample_rate) {
  // An odd trailing byte is dropped so the data holds whole samples. For example, 3201 bytes at
  // 16000 Hz give a 3200-byte data chunk, a RIFF size of 3236 and a 3244-byte file.
  const auto data_size = static_cast<std::uint32_t>(pcm.size() & ~std::size_t{1});
  std::vector<std::byte> out;
  out.reserve(44 + data_size);
  put_tag(out, "RIFF");
  // The RIFF size is the 4-byte WAVE tag, the 24-byte fmt chunk and the 8-byte data header, plus
  // the data.
  put32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, FORMAT_PCM);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(sample_rate));
  // This is the byte rate; the next field is the block alignment, both for one 16-bit channel.
  put32(out, static_cast<std::uint32_t>(sample_rate) * 2);
  put16(out, 2);
  put16(out, 16);
  put_tag(out, "data");
  put32(out, data_size);
  out.insert(out.end(), pcm.begin(), pcm.begin() + data_size);
  return out;
}

void write_mono_wav_file(const std::filesystem::path& path, std::span<const std::byte> pcm, int sample_rate) {
  const std::vector<std::byte> bytes = mono_wav_bytes(pcm, sample_rate);
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check means a failure to flush the last bytes is caught too.
    out.close();
    if (!out) throw WavError(path.string() + ": cannot be written");
  }
  std::error_code error;
  // rename replaces any existing file at path in one step.
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::filesystem::remove(partial, error);
    throw WavError(path.string() + ": cannot be written");
  }
}

}  // namespace voice_demo
