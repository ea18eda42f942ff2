#pragma once
// Continuous sample-rate conversion of mono PCM S16LE audio over one utterance.
//
// The converter keeps its output phase and its low-pass history across chunks, so the output
// samples (values and total count) do not depend on how the input is split into chunks; only the
// division of the output into returned chunks does. Downsampling filters at the source rate with a
// 95-tap windowed-sinc FIR (no delay compensation: the filtered signal lags by 47 source samples,
// and nothing flushes the filter at the end); upsampling and equal rates do not filter. Output
// samples are linear interpolations at exact rational source positions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmo/contracts/media.hpp"

namespace kelmo::core::audio {

struct PcmS16leResamplerTestAccess;

// One converter per utterance, from S = source_sample_rate to T = target_sample_rate, driven by one
// caller at a time. Memory stays bounded: between pushes it holds the 95-sample filter history.
class PcmS16leResampler {
 public:
  struct Options {
    int source_sample_rate;
    int target_sample_rate;
    int channels = 1;
    std::string format = "pcm_s16le";
  };

  // Throws ValueError for a rate that is not positive, channels other than 1 or a format other
  // than "pcm_s16le" (checked in that order).
  explicit PcmS16leResampler(Options options);

  [[nodiscard]] int source_sample_rate() const noexcept { return source_rate_; }
  [[nodiscard]] int target_sample_rate() const noexcept { return target_rate_; }
  [[nodiscard]] int channels() const noexcept { return channels_; }
  [[nodiscard]] const std::string& format() const noexcept { return format_; }

  // Takes the next chunk of the utterance and returns the output samples that have become
  // computable (at rate T, mono "pcm_s16le"), or nothing when there are none. At equal rates the
  // pushed chunk itself comes back. A refused chunk changes nothing: ValueError for a chunk whose
  // rate, channels or format differ from the converter's or whose data holds a partial sample;
  // StateError once finished.
  std::optional<AudioChunk> push(const AudioChunk& chunk);
  // Ends the utterance and returns the remaining output samples, or nothing (always nothing at
  // equal rates). StateError when already finished; the converter is finished even if this fails.
  std::optional<AudioChunk> finish();

 private:
  friend struct PcmS16leResamplerTestAccess;

  void validate_chunk(const AudioChunk& chunk) const;
  // The sample-level core: little-endian samples in, unrounded output values out (valid until the
  // next call).
  std::span<const double> push_samples(std::span<const std::byte> data);
  [[nodiscard]] std::optional<AudioChunk> to_chunk(std::span<const double> values) const;

  [[nodiscard]] bool filtered() const noexcept { return target_rate_ < source_rate_; }
  void require_open() const;
  void emit(bool final);
  void emit_ready(std::int64_t count);
  void emit_final(std::int64_t count);
  void interpolate(const double* samples, double* out, std::size_t count) noexcept;
  [[nodiscard]] double fraction() const noexcept;
  void check_continuity(std::int64_t first_left, std::int64_t last_left, std::int64_t last_right) const;
  void advance_output() noexcept;
  void trim_buffer() noexcept;
  [[nodiscard]] double source_value(std::int64_t position) const noexcept;

  int source_rate_;
  int target_rate_;
  int channels_;
  std::string format_;
  bool finished_ = false;
  std::int64_t source_count_ = 0;       // N: source samples accepted so far
  std::int64_t next_output_index_ = 0;  // j of the next output sample
  std::int64_t next_left_ = 0;          // (j * S) div T for that j
  std::int64_t next_remainder_ = 0;     // (j * S) mod T
  std::int64_t buffer_start_ = 0;       // first source index still needed
  std::int64_t step_whole_ = 0;         // S div T: how far one output step moves in the source
  std::int64_t step_remainder_ = 0;     // S mod T
  std::int64_t remainder_unit_ = 1;     // gcd(S, T)
  std::vector<double> fractions_;       // remainder / T by remainder / gcd(S, T), when few
  std::array<double, 95> taps_{};       // anti-alias kernel, used only when downsampling
  // Raw source samples at positions [window_start_, source_count_): the filter history (or the
  // last sample when upsampling) followed, during a push, by the chunk's samples. Contiguous, so
  // every filtered value is one dot product in fixed tap order, whatever the chunk split.
  std::vector<double> window_;
  std::int64_t window_start_ = 0;
  std::vector<double> filtered_;  // scratch: filtered values of one emission
  std::vector<double> phases_;    // scratch: the window split into decimation phases
  std::vector<double> values_;    // the values returned by the last call
};

// Converts a whole utterance through one converter built from the first chunk's rate, channels and
// format: the outputs of every push, then of finish, leaving out empty results (at equal rates, the
// input chunks themselves). An empty input gives an empty result without checking the rate. Fails
// like the converter's construction and pushes.
std::vector<AudioChunk> resample_pcm_s16le(std::span<const AudioChunk> chunks, int target_sample_rate);

// The sample rates an audio device can have. The converter takes any positive rate, but the places
// that take host audio refuse a chunk outside these before converting it: a rate declared far too
// low (a unit slip such as 16 for 16 kHz) multiplies the work and the output of a conversion by the
// ratio, without bound.
inline constexpr int MIN_DEVICE_SAMPLE_RATE = 4000;
inline constexpr int MAX_DEVICE_SAMPLE_RATE = 768000;
[[nodiscard]] constexpr bool is_device_sample_rate(int rate) noexcept {
  return rate >= MIN_DEVICE_SAMPLE_RATE && rate <= MAX_DEVICE_SAMPLE_RATE;
}

}  // namespace kelmo::core::audio
