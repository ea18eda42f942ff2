#pragma once
// Reading and writing WAV files: RIFF/WAVE with 16-bit PCM samples, mono or stereo.

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

#include <kelmo/contracts/bytes.hpp>

namespace voice_demo {

// A file that is not 16-bit PCM WAVE, or cannot be read or written; the message says why.
class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Mono PCM S16LE: the agent's recogniser takes one channel, so stereo input is averaged.
struct WavAudio {
  kelmo::Bytes pcm;
  int sample_rate;
  int source_channels;  // as stored in the file
};

// Walks the RIFF chunks (any order, LIST and unknown chunks skipped, odd chunks padded) and accepts
// format tag 1 or WAVE_FORMAT_EXTENSIBLE with the PCM subformat, 16 bits, one or two channels.
WavAudio parse_wav(std::span<const std::byte> file);
// parse_wav on a file's contents; the error message starts with the path. Only a regular file no
// larger than a RIFF header can describe (4 GiB and 7 bytes) is read; anything else, and a file too
// large for memory, "cannot be read (<reason>)".
WavAudio read_wav_file(const std::filesystem::path& path);

// A canonical 44-byte-header WAVE file of mono PCM S16LE.
std::vector<std::byte> mono_wav_bytes(std::span<const std::byte> pcm, int sample_rate);
// Writes it next to `path` and renames it into place, so a reader never sees half a file.
void write_mono_wav_file(const std::filesystem::path& path, std::span<const std::byte> pcm, int sample_rate);

}  // namespace voice_demo
