#include "core/audio/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <string_view>

#include "kelmo/error.hpp"

namespace kelmo::core::audio {
namespace {

constexpr std::string_view PCM_S16LE = "pcm_s16le";
constexpr std::size_t TAPS = 95;
constexpr std::size_t CENTRE = TAPS / 2;  // 47: the kernel's group delay in source samples
// Outputs filtered together: their accumulators stay in registers while the taps stream past.
constexpr std::size_t BLOCK = 16;
constexpr double ROUNDING_SHIFT = 6755399441055744.0;  // 1.5 * 2^52
// Interpolation fractions are looked up when the output phase takes at most this many values.
constexpr std::int64_t MAX_FRACTIONS = 4096;

void require_positive(int value, const char* name) {
  if (value <= 0) throw ValueError(std::string(name) + " must be a positive integer");
}

// Windowed-sinc low-pass at 90 % of the target Nyquist frequency, unit gain at 0 Hz.
std::array<double, TAPS> design_low_pass(int source_rate, int target_rate) {
  constexpr double pi = std::numbers::pi;
  const double cutoff = 0.9 * static_cast<double>(target_rate) / static_cast<double>(source_rate);
  std::array<double, TAPS> taps{};
  double sum = 0.0;
  for (std::size_t k = 0; k < TAPS; ++k) {
    const double x = cutoff * (static_cast<double>(k) - static_cast<double>(CENTRE));
    const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
    const double window =
        0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(k) / static_cast<double>(TAPS - 1));
    taps[k] = cutoff * sinc * window;
    sum += taps[k];
  }
  for (double& tap : taps) tap /= sum;
  return taps;
}

// out[m] = sum over k = 0 .. 94, in that order, of taps[k] * src[k][m]. Each output is summed in
// the fixed tap order, so the result is bit-identical to a plain per-sample loop; the speed comes
// from running BLOCK independent sums side by side (vectorised across outputs, never across taps).
// Lanes is a g++ vector of doubles; BLOCK / lanes accumulators stay in registers.
template <typename Lanes>
[[gnu::always_inline]] inline void filter_blocks(const double* taps, const double* const* src,
                                                 std::size_t count, double* out) {
  constexpr std::size_t lanes = sizeof(Lanes) / sizeof(double);
  constexpr std::size_t groups = BLOCK / lanes;
  std::size_t m = 0;
  for (; m + BLOCK <= count; m += BLOCK) {
    Lanes acc[groups] = {};
    for (std::size_t k = 0; k < TAPS; ++k) {
      const double h = taps[k];
      const double* s = src[k] + m;
      for (std::size_t g = 0; g < groups; ++g) {
        Lanes x;
        std::memcpy(&x, s + g * lanes, sizeof x);
        acc[g] += h * x;
      }
    }
    // Element stores keep the accumulators in registers (copying the array out would not).
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t l = 0; l < lanes; ++l) out[m + g * lanes + l] = acc[g][l];
    }
  }
  for (; m < count; ++m) {
    double acc = 0.0;
    for (std::size_t k = 0; k < TAPS; ++k) acc += taps[k] * src[k][m];
    out[m] = acc;
  }
}

using Lanes2 = double __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
using Lanes4 = double __attribute__((vector_size(32)));

// The same arithmetic in 256-bit registers where the processor has them (no FMA: products and
// sums stay separately rounded, as everywhere else).
[[gnu::target("avx2")]] void filter_outputs_avx2(const double* taps, const double* const* src,
                                                 std::size_t count, double* out) {
  filter_blocks<Lanes4>(taps, src, count, out);
}

void filter_outputs(const double* taps, const double* const* src, std::size_t count, double* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    filter_outputs_avx2(taps, src, count, out);
  } else {
    filter_blocks<Lanes2>(taps, src, count, out);
  }
}
#else
void filter_outputs(const double* taps, const double* const* src, std::size_t count, double* out) {
  filter_blocks<Lanes2>(taps, src, count, out);
}
#endif

// Rounds each value half to even, clips it to the 16-bit range and writes it little-endian.
void encode_s16le(std::span<const double> values, std::byte* out) noexcept {
  for (const double value : values) {
    // Round half to even, then clip. Clipping first gives the same result (the bounds are
    // integers), and in that range adding and removing 1.5 * 2^52 rounds in the current mode
    // (to nearest, ties to even) exactly like std::nearbyint, without a library call. This holds
    // because the build never lets the compiler reassociate floating-point arithmetic.
    const double clipped = std::clamp(value, -32768.0, 32767.0);
    const double rounded = (clipped + ROUNDING_SHIFT) - ROUNDING_SHIFT;
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(rounded));
    *out++ = static_cast<std::byte>(sample & 0xFFU);
    *out++ = static_cast<std::byte>(sample >> 8U);
  }
}

}  // namespace

PcmS16leResampler::PcmS16leResampler(Options options)
    : source_rate_(options.source_sample_rate),
      target_rate_(options.target_sample_rate),
      channels_(options.channels),
      format_(std::move(options.format)) {
  require_positive(source_rate_, "source_sample_rate");
  require_positive(target_rate_, "target_sample_rate");
  if (channels_ != 1) throw ValueError("PCM resampling requires mono audio");
  if (format_ != PCM_S16LE) throw ValueError("PCM resampling requires pcm_s16le audio");
  step_whole_ = source_rate_ / target_rate_;
  step_remainder_ = source_rate_ % target_rate_;
  if (filtered()) taps_ = design_low_pass(source_rate_, target_rate_);
  remainder_unit_ = std::gcd(source_rate_, target_rate_);
  if (target_rate_ / remainder_unit_ <= MAX_FRACTIONS) {
    for (std::int64_t remainder = 0; remainder < target_rate_; remainder += remainder_unit_) {
      fractions_.push_back(static_cast<double>(remainder) / static_cast<double>(target_rate_));
    }
  }
  // Silence before the first sample: the filter ramps in from it, and interpolation never reads it.
  const std::size_t history = filtered() ? TAPS : 1;
  window_.assign(history, 0.0);
  window_start_ = -static_cast<std::int64_t>(history);
}

void PcmS16leResampler::require_open() const {
  if (finished_) throw StateError("resampler is already finished");
}

std::span<const double> PcmS16leResampler::push_samples(std::span<const std::byte> data) {
  values_.clear();
  const std::size_t count = data.size() / 2;
  source_count_ += static_cast<std::int64_t>(count);
  if (source_rate_ == target_rate_ || count == 0) return values_;

  const std::size_t history = window_.size();
  window_.resize(history + count);
  double* dst = window_.data() + history;
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = std::to_integer<std::uint16_t>(data[2 * i]);
    const auto hi = std::to_integer<std::uint16_t>(data[2 * i + 1]);
    dst[i] = static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  emit(false);
  // Keep only the history the next chunk needs, at the front of the same storage.
  std::copy(window_.end() - static_cast<std::ptrdiff_t>(history), window_.end(), window_.begin());
  window_.resize(history);
  window_start_ = source_count_ - static_cast<std::int64_t>(history);
  return values_;
}

void PcmS16leResampler::validate_chunk(const AudioChunk& chunk) const {
  if (chunk.sample_rate != source_rate_) throw ValueError("audio sample_rate changed within one utterance");
  if (chunk.channels != channels_) throw ValueError("audio channels changed within one utterance");
  if (chunk.format != format_) throw ValueError("audio format changed within one utterance");
  if (chunk.data.size() % 2 != 0) throw ValueError("pcm_s16le audio must contain complete samples");
}

std::optional<AudioChunk> PcmS16leResampler::push(const AudioChunk& chunk) {
  require_open();
  validate_chunk(chunk);
  const auto values = push_samples(chunk.data.span());
  if (source_rate_ == target_rate_) return chunk;
  return to_chunk(values);
}

std::optional<AudioChunk> PcmS16leResampler::finish() {
  require_open();
  finished_ = true;
  values_.clear();
  if (source_rate_ == target_rate_) return std::nullopt;
  emit(true);
  return to_chunk(values_);
}

std::optional<AudioChunk> PcmS16leResampler::to_chunk(std::span<const double> values) const {
  if (values.empty()) return std::nullopt;
  std::vector<std::byte> data(2 * values.size());
  encode_s16le(values, data.data());
  return AudioChunk{.data = Bytes(std::move(data)), .sample_rate = target_rate_, .channels = channels_, .format = format_};
}

void PcmS16leResampler::emit(bool final) {
  const std::int64_t n = source_count_;
  if (n == 0) return;
  const std::int64_t s = source_rate_;
  const std::int64_t t = target_rate_;
  const std::int64_t j = next_output_index_;
  if (final) {
    // Up to the exact length ratio rounded half up, clamping the right neighbour at the end.
    const std::int64_t target_count = (n * t + s / 2) / s;
    if (target_count > j) emit_final(target_count - j);
  } else {
    // Every output whose two source neighbours have arrived: (j * S) div T + 1 < N.
    const std::int64_t end = ((n - 1) * t + s - 1) / s;
    if (end > j) emit_ready(end - j);
  }
  trim_buffer();
}

void PcmS16leResampler::emit_ready(std::int64_t count) {
  const std::int64_t first_left = next_left_;
  const std::int64_t last_left = ((next_output_index_ + count - 1) * source_rate_) / target_rate_;
  check_continuity(first_left, last_left, last_left + 1);
  const auto n = static_cast<std::size_t>(count);
  values_.resize(n);
  if (!filtered()) {
    interpolate(window_.data() + (first_left - window_start_), values_.data(), n);
    return;
  }
  const auto first = static_cast<std::size_t>(first_left - window_start_);
  std::array<const double*, TAPS> src{};
  if (step_remainder_ != 0) {
    // Filter every source sample from the first left to the last right neighbour, then
    // interpolate between them.
    const auto filtered_count = static_cast<std::size_t>(last_left - first_left) + 2;
    for (std::size_t k = 0; k < TAPS; ++k) src[k] = window_.data() + first - k;
    filtered_.resize(filtered_count);
    filter_outputs(taps_.data(), src.data(), filtered_count, filtered_.data());
    interpolate(filtered_.data(), values_.data(), n);
    return;
  }
  // Integer ratio: every output sits exactly on a source sample (the fraction is 0, so the
  // interpolation yields the left neighbour itself), and only every step-th filtered value is
  // needed. Splitting the window into its phases keeps each tap's inputs contiguous. The taps read
  // only the first min(step, TAPS) phases, so the scratch never outgrows the window, whatever the
  // ratio.
  const auto step = static_cast<std::size_t>(step_whole_);
  const std::size_t base = first - (TAPS - 1);
  const std::size_t span = (TAPS - 1) + step * (n - 1) + 1;
  const std::size_t phase_len = (span + step - 1) / step;
  const std::size_t phase_count = std::min(step, TAPS);
  phases_.resize(phase_count * phase_len);
  for (std::size_t r = 0; r < phase_count; ++r) {
    double* phase = phases_.data() + r * phase_len;
    for (std::size_t u = 0, i = base + r; i < base + span; ++u, i += step) phase[u] = window_[i];
  }
  for (std::size_t k = 0; k < TAPS; ++k) {
    const std::size_t offset = TAPS - 1 - k;
    src[k] = phases_.data() + (offset % step) * phase_len + offset / step;
  }
  filter_outputs(taps_.data(), src.data(), n, values_.data());
  next_output_index_ += count;
  next_left_ += step_whole_ * count;
}

void PcmS16leResampler::interpolate(const double* samples, double* out, std::size_t count) noexcept {
  const std::int64_t origin = next_left_;
  for (std::size_t i = 0; i < count; ++i) {
    const double* at = samples + (next_left_ - origin);
    out[i] = at[0] + (at[1] - at[0]) * fraction();
    advance_output();
  }
}

void PcmS16leResampler::emit_final(std::int64_t count) {
  const std::int64_t last_left = ((next_output_index_ + count - 1) * source_rate_) / target_rate_;
  check_continuity(next_left_, last_left, std::min(last_left + 1, source_count_ - 1));
  for (std::int64_t i = 0; i < count; ++i) {
    const double left = source_value(next_left_);
    const double right = source_value(std::min(next_left_ + 1, source_count_ - 1));
    values_.push_back(left + (right - left) * fraction());
    advance_output();
  }
}

double PcmS16leResampler::fraction() const noexcept {
  // The remainder is a multiple of gcd(S, T); the table holds remainder / T for each of them.
  if (fractions_.empty()) return static_cast<double>(next_remainder_) / static_cast<double>(target_rate_);
  return fractions_[static_cast<std::size_t>(next_remainder_ / remainder_unit_)];
}

void PcmS16leResampler::check_continuity(std::int64_t first_left, std::int64_t last_left,
                                         std::int64_t last_right) const {
  // The window must still hold every sample that the filter reads for the first output.
  const std::int64_t oldest = window_start_ + (filtered() ? static_cast<std::int64_t>(TAPS) - 1 : 0);
  if (first_left < buffer_start_ || first_left < oldest || last_left >= source_count_ ||
      last_right >= source_count_) {
    throw StateError("resampler continuity state is inconsistent");
  }
}

void PcmS16leResampler::advance_output() noexcept {
  ++next_output_index_;
  next_left_ += step_whole_;
  next_remainder_ += step_remainder_;
  if (next_remainder_ >= target_rate_) {
    next_remainder_ -= target_rate_;
    ++next_left_;
  }
}

void PcmS16leResampler::trim_buffer() noexcept {
  const std::int64_t discard =
      std::min(std::max<std::int64_t>(0, next_left_ - buffer_start_), source_count_ - buffer_start_);
  buffer_start_ += discard;
}

double PcmS16leResampler::source_value(std::int64_t position) const noexcept {
  const double* at = window_.data() + (position - window_start_);
  if (!filtered()) return *at;
  double acc = 0.0;
  for (std::size_t k = 0; k < TAPS; ++k) acc += taps_[k] * at[-static_cast<std::ptrdiff_t>(k)];
  return acc;
}


std::vector<AudioChunk> resample_pcm_s16le(std::span<const AudioChunk> chunks, int target_sample_rate) {
  std::vector<AudioChunk> out;
  if (chunks.empty()) return out;
  const AudioChunk& first = chunks.front();
  PcmS16leResampler resampler({.source_sample_rate = first.sample_rate,
                               .target_sample_rate = target_sample_rate,
                               .channels = first.channels,
                               .format = first.format});
  for (const AudioChunk& chunk : chunks) {
    if (auto result = resampler.push(chunk)) out.push_back(std::move(*result));
  }
  if (auto tail = resampler.finish()) out.push_back(std::move(*tail));
  return out;
}

}  // namespace kelmo::core::audio
