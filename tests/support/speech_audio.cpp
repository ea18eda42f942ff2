/*
 * Produces speech audio by running espeak-ng and sox as child processes inside a private temporary
 * directory, then reading the files they write. WAVE output is parsed by walking RIFF chunks, and
 * raw sox output is taken as it is. Silence and noise are built from int16 samples packed
 * little-endian. split_chunks slices any interleaved PCM into AudioChunks of a fixed duration.
 * Each public function makes its own TempDir, so its files are removed whether it returns or
 * throws.
 */
#include "support/speech_audio.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

// The child receives this environment, including the PATH that posix_spawnp searches.
extern char** environ;

namespace kelmo::testing {

namespace {

// A private directory removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X's in place, which is why the writable buffer of the string
    // is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-speech-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The error_code overload keeps the destructor from throwing during stack unwinding.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `argv` (looked up on PATH) with `input` on its stdin and stdout discarded; throws unless it
// exits with 0.
void run_tool(const std::vector<std::string>& argv, std::string_view input = {}) {
  int pipe_fds[2];
  // With O_CLOEXEC on both ends, the child keeps only the dup2'd stdin. An inherited write end
  // would stop the child from ever seeing end of input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  // stderr is inherited, so the tools' messages show in the test output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The exec interface takes non-const char pointers, and argv's strings outlive the spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its read end, so a write can fail instead of blocking forever if the child
  // exits without reading.
  close(pipe_fds[0]);
  if (spawned != 0) {
    close(pipe_fds[1]);
    // posix_spawnp returns its error number directly instead of setting errno.
    throw std::runtime_error(argv[0] + " could not be started (" + std::strerror(spawned) +
                             "); the speech tests need espeak-ng and sox installed");
  }
  const char* data = input.data();
  std::size_t left = input.size();
  // Partial writes continue from where they stopped and EINTR retries. Any other failure stops
  // writing, and the exit status then decides the result.
  while (left > 0) {
    const ssize_t written = write(pipe_fds[1], data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Closing the write end gives the child end of input, which espeak-ng --stdin needs to finish.
  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal and a nonzero exit both throw.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

std::vector<std::byte> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

std::uint32_t le32(const std::vector<std::byte>& b, std::size_t at) {
  std::uint32_t v = 0;
  // Byte i is shifted by 8*i: the bytes 0x44 0xAC 0x00 0x00 read as 44100.
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

std::uint16_t le16(const std::vector<std::byte>& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(b[at]) |
                                    (std::to_integer<std::uint16_t>(b[at + 1]) << 8));
}

bool tag_is(const std::vector<std::byte>& b, std::size_t at, std::string_view tag) {
  // Exactly four bytes are compared, so the caller must ensure at+4 does not pass the end.
  return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

// Walks the RIFF chunks (no fixed header size): mono 16-bit PCM only.
SpeechPcm parse_wav(const std::vector<std::byte>& file) {
  // The RIFF header is "RIFF", a 32-bit size, then "WAVE", which is 12 bytes before the first
  // chunk.
  if (file.size() < 12 || !tag_is(file, 0, "RIFF") || !tag_is(file, 8, "WAVE")) {
    throw std::runtime_error("not a WAVE file");
  }
  int sample_rate = 0;
  bool format_ok = false;
  // Each chunk needs an 8-byte header of a tag and a size, so the loop stops when fewer than 8
  // bytes remain.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::size_t size = le32(file, at + 4);
    const std::size_t body = at + 8;
    // A streamed file states a larger size than what follows.
    const std::size_t available = std::min(size, file.size() - body);
    // These are the standard fmt fields: format 1 (PCM) at offset 0, channels at 2, sample rate at
    // 4 and bits per sample at 14. A fmt chunk shorter than 16 bytes is skipped and leaves
    // format_ok false.
    if (tag_is(file, at, "fmt ") && available >= 16) {
      format_ok = le16(file, body) == 1 && le16(file, body + 2) == 1 && le16(file, body + 14) == 16;
      sample_rate = static_cast<int>(le32(file, body + 4));
    } else if (tag_is(file, at, "data")) {
      // A data chunk met before an acceptable fmt chunk is rejected.
      if (!format_ok) throw std::runtime_error("WAVE file is not mono 16-bit PCM");
      std::vector<std::byte> pcm(file.begin() + static_cast<std::ptrdiff_t>(body),
                                 file.begin() + static_cast<std::ptrdiff_t>(body + (available & ~std::size_t{1})));
      return {.pcm = Bytes(std::move(pcm)), .sample_rate = sample_rate};
    }
    // Chunks are padded to an even size, and the stated size is used here, so a size of 7 moves to
    // body+8. A truncated chunk moves past the end and ends the loop.
    at = body + size + (size & 1);
  }
  throw std::runtime_error("WAVE file has no data chunk");
}

std::string decimal(double value) {
  char text[64];
  // Fixed notation with six decimals keeps sox arguments free of exponent forms.
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

void speak_to(const std::filesystem::path& wav, std::string_view text) {
  // The text goes on stdin, so no quoting or shell is involved.
  run_tool({"espeak-ng", "--stdin", "-w", wav.string()}, text);
}

Bytes pcm_of_samples(const std::vector<std::int16_t>& samples) {
  std::vector<std::byte> data(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast keeps the two's-complement bits: -1 becomes 0xFFFF and is written as FF FF.
    const auto bits = static_cast<std::uint16_t>(samples[i]);
    data[2 * i] = static_cast<std::byte>(bits & 0xFFU);
    data[2 * i + 1] = static_cast<std::byte>(bits >> 8U);
  }
  return Bytes(std::move(data));
}

}  // namespace

SpeechPcm speech_pcm(std::string_view text) {
  const TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  speak_to(wav, text);
  return parse_wav(read_file(wav));
}

SpeechPcm speech_pcm(std::string_view text, int sample_rate) {
  const TempDir dir;
  const auto spoken = dir.path() / "spoken.wav";
  const auto raw = dir.path() / "speech.raw";
  speak_to(spoken, text);
  // sox writes headerless signed 16-bit little-endian mono at the requested rate; -V1 limits its
  // messages.
  run_tool({"sox", "-V1", spoken.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-r",
            std::to_string(sample_rate), "-c", "1", raw.string()});
  return {.pcm = Bytes(read_file(raw)), .sample_rate = sample_rate};
}

SpeechClip speech_clip(std::string_view text, const SpeechClipOptions& options) {
  const TempDir dir;
  const auto spoken = dir.path() / "spoken.wav";
  const auto trimmed = dir.path() / "trimmed.wav";
  const auto raw = dir.path() / "clip.raw";
  speak_to(spoken, text);
  // Leading silence off, then the trailing silence through a reversal.
  run_tool({"sox", "-V1", spoken.string(), trimmed.string(), "silence", "1", "0.005", "0.1%", "reverse", "silence",
            "1", "0.005", "0.1%", "reverse"});
  const SpeechPcm speech = parse_wav(read_file(trimmed));
  // parse_wav only accepts mono 16-bit, so bytes/2 is the sample count: 44100 bytes at 22050 Hz
  // give 1.0 s.
  const double speech_s = static_cast<double>(speech.pcm.size() / 2) / speech.sample_rate;
  // The gain applies to the speech before pad adds silence. Because leading silence was trimmed,
  // the onset is exactly silence_before_s, and resampling keeps speech_s unchanged.
  run_tool({"sox", "-V1", trimmed.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L",
            "-r", std::to_string(options.sample_rate), "-c", std::to_string(options.channels), raw.string(),
            "gain", decimal(options.gain_db), "pad", decimal(options.silence_before_s),
            decimal(options.silence_after_s)});
  return {.pcm = Bytes(read_file(raw)),
          .sample_rate = options.sample_rate,
          .channels = options.channels,
          .onset_s = options.silence_before_s,
          .offset_s = options.silence_before_s + speech_s};
}

Bytes silence_pcm(double seconds, int sample_rate) {
  // 0.5 s at 16000 Hz rounds to 8000 zero samples, which is 16000 bytes.
  return pcm_of_samples(std::vector<std::int16_t>(static_cast<std::size_t>(std::llround(seconds * sample_rate)), 0));
}

Bytes white_noise_pcm(double seconds, int sample_rate, double rms_dbfs) {
  // A fixed seed makes every call produce the same samples.
  std::mt19937 random(20240611);
  // For zero-mean Gaussian noise the RMS equals the standard deviation: -20 dBFS gives 32768 × 0.1
  // = 3276.8.
  std::normal_distribution<double> normal(0.0, 32768.0 * std::pow(10.0, rms_dbfs / 20.0));
  std::vector<std::int16_t> samples(static_cast<std::size_t>(std::llround(seconds * sample_rate)));
  for (std::int16_t& sample : samples) {
    // Values are clamped to the int16 range before narrowing, so rare outliers saturate instead of
    // wrapping.
    sample = static_cast<std::int16_t>(std::clamp(std::lround(normal(random)), -32768L, 32767L));
  }
  return pcm_of_samples(samples);
}

std::vector<AudioChunk> split_chunks(const Bytes& pcm, int sample_rate, int channels, int chunk_ms) {
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels);
  // The frame count per chunk is truncated: 16000 Hz mono at 20 ms is 320 frames, which is 640
  // bytes.
  const std::size_t chunk_bytes = frame_bytes * (static_cast<std::size_t>(sample_rate) * chunk_ms / 1000);
  std::vector<AudioChunk> chunks;
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    // The last chunk takes whatever remains, so it may be shorter than the others.
    const std::size_t size = std::min(chunk_bytes, pcm.size() - at);
    chunks.push_back({.data = Bytes(pcm.span().subspan(at, size)), .sample_rate = sample_rate, .channels = channels});
  }
  return chunks;
}

}  // namespace kelmo::testing
