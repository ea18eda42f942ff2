/*
 * Pairs a test accessor that reads a converter's private filter taps and scratch buffers with a
 * reference that reuses those taps, so both apply the same coefficients. Each push filters every
 * new sample when downsampling (upsampling keeps samples as they are) and appends it to one
 * buffer. emit then linearly interpolates output positions from that buffer. Calls run push any
 * number of times, then finish to flush the tail up to the rounded target count.
 */
#pragma once
// A literal, unoptimised rendering of the resampling algorithm: every source sample filtered by a
// plain loop, the whole filtered chunk buffered, every output position found with a division.
// The converter must match it bit for bit; the benchmark measures both.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/audio/resampling.hpp"

namespace kelmo::core::audio {

struct PcmS16leResamplerTestAccess {
  static const std::array<double, 95>& taps(const PcmS16leResampler& resampler) {
    return resampler.taps_;
  }
  // Doubles held by the per-push scratch buffers.
  static std::size_t scratch_capacity(const PcmS16leResampler& resampler) {
    return resampler.filtered_.capacity() + resampler.phases_.capacity();
  }
};

class ReferenceResampler {
 public:
  ReferenceResampler(int source_rate, int target_rate) : s_(source_rate), t_(target_rate) {
    const PcmS16leResampler designer({.source_sample_rate = source_rate, .target_sample_rate = target_rate});
    taps_ = PcmS16leResamplerTestAccess::taps(designer);
    // Downsampling seeds 94 zero samples of history, so the first sample's 95-tap sum reads zeros
    // before the stream starts.
    if (t_ < s_) history_.assign(94, 0.0);
  }

  std::vector<std::int16_t> push(std::span<const std::int16_t> samples) {
    n_ += static_cast<std::int64_t>(samples.size());
    std::vector<double> x = history_;
    for (const std::int16_t sample : samples) x.push_back(sample);
    for (std::size_t i = history_.size(); i < x.size(); ++i) {
      if (t_ >= s_) {
        buffer_.push_back(x[i]);
        continue;
      }
      double acc = 0.0;
      for (std::size_t k = 0; k < 95; ++k) acc += taps_[k] * x[i - k];
      buffer_.push_back(acc);
    }
    // Keeps the last 94 inputs so the next push's filter continues across the chunk boundary.
    if (t_ < s_) history_.assign(x.end() - 94, x.end());
    return emit(false);
  }

  std::vector<std::int16_t> finish() { return emit(true); }

 private:
  std::vector<std::int16_t> emit(bool final) {
    std::vector<std::int16_t> out;
    if (n_ == 0) return out;
    // Rounds to the nearest count: 3 samples at 48000 to 16000 gives (3*16000+24000)/48000 = 1.
    const std::int64_t target_count = (n_ * t_ + s_ / 2) / s_;
    for (;; ++j_) {
      if (final && j_ >= target_count) break;
      const std::int64_t left = j_ * s_ / t_;
      const std::int64_t remainder = j_ * s_ % t_;
      // Before finish, stops while the right neighbour has not arrived yet; finish instead clamps
      // right to the last sample.
      if (!final && left + 1 >= n_) break;
      const std::int64_t right = std::min(left + 1, n_ - 1);
      const double l = buffer_.at(static_cast<std::size_t>(left - start_));
      const double r = buffer_.at(static_cast<std::size_t>(right - start_));
      const double value = l + (r - l) * (static_cast<double>(remainder) / static_cast<double>(t_));
      out.push_back(static_cast<std::int16_t>(std::clamp(std::nearbyint(value), -32768.0, 32767.0)));
    }
    // Drops buffered samples before the next output's left position; start_ keeps buffer indices
    // absolute.
    const std::int64_t discard = std::min<std::int64_t>(std::max<std::int64_t>(0, j_ * s_ / t_ - start_),
                                                        static_cast<std::int64_t>(buffer_.size()));
    buffer_.erase(buffer_.begin(), buffer_.begin() + discard);
    start_ += discard;
    return out;
  }

  std::int64_t s_;
  std::int64_t t_;
  std::array<double, 95> taps_{};
  std::vector<double> history_;
  std::vector<double> buffer_;
  std::int64_t start_ = 0;
  // n_ counts input samples, j_ is the next output index, and start_ is the absolute index of
  // buffer_[0].
  std::int64_t n_ = 0;
  std::int64_t j_ = 0;
};

}  // namespace kelmo::core::audio
