/*
 * Holds a rolling window of recent mono 16-bit PCM chunks, bounded by a duration converted to a
 * sample count. append validates each chunk, queues it, adds its samples to the running total and
 * then trims from the front until the total fits. start_utterance hands over the held chunks and
 * resets, so the next chunk fixes a new sample rate.
 */
#include "core/vad/lead_in.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::vad {
namespace {

constexpr std::string_view PCM_S16LE = "pcm_s16le";

// Two bytes per sample per channel; validate has already required one channel and an even byte
// count.
std::int64_t frame_count(const AudioChunk& chunk) {
  return static_cast<std::int64_t>(chunk.data.size()) / (2 * static_cast<std::int64_t>(chunk.channels));
}

}  // namespace

LeadInBuffer::LeadInBuffer(Options options) : window_ms_(options.window_ms) {
  if (window_ms_ < 0) throw ValueError("window_ms must be a non-negative integer");
}

void LeadInBuffer::append(const AudioChunk& chunk) {
  validate(chunk);
  chunks_.push_back(chunk);
  frames_ += frame_count(chunk);
  trim();
}

std::vector<AudioChunk> LeadInBuffer::start_utterance() {
  std::vector<AudioChunk> held(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  reset();
  return held;
}

void LeadInBuffer::reset() noexcept {
  chunks_.clear();
  sample_rate_.reset();
  frames_ = 0;
}

void LeadInBuffer::validate(const AudioChunk& chunk) {
  if (chunk.channels != 1 || chunk.format != PCM_S16LE) {
    throw ValueError("lead-in requires mono pcm_s16le audio");
  }
  if (chunk.data.size() % 2 != 0) throw ValueError("pcm_s16le audio must contain complete samples");
  if (!sample_rate_) {
    sample_rate_ = chunk.sample_rate;
    return;
  }
  if (chunk.sample_rate != *sample_rate_) throw ValueError("lead-in sample_rate changed within one session");
}

void LeadInBuffer::trim() {
  if (!sample_rate_) return;
  // Integer division truncates: 16000 Hz and a 300 ms window give 4800 samples, and a 0 ms window
  // gives 0, so each append empties the buffer.
  const std::int64_t capacity = static_cast<std::int64_t>(*sample_rate_) * window_ms_ / 1000;
  while (!chunks_.empty() && frames_ > capacity) {
    const std::int64_t overflow = frames_ - capacity;
    AudioChunk& oldest = chunks_.front();
    const std::int64_t frames = frame_count(oldest);
    // With 100 samples over and an 80-sample oldest chunk, that chunk is dropped; the remaining 20
    // samples (40 bytes) are then cut from the next one.
    if (frames <= overflow) {
      chunks_.pop_front();
      frames_ -= frames;
      continue;
    }
    // Cut on a sample boundary: only the kept tail of this one chunk is copied.
    oldest.data = Bytes(oldest.data.span().subspan(static_cast<std::size_t>(2 * overflow)));
    frames_ -= overflow;
  }
}

}  // namespace kelmo::core::vad
