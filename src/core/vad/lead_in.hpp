#pragma once
// The most recent audio of one input stream, bounded by duration, so that an utterance handed to
// speech recognition also carries what was heard just before speech was detected.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "kelmo/contracts/media.hpp"

namespace kelmo::core::vad {

// One owner, one event loop; not for use from several threads.
class LeadInBuffer {
 public:
  struct Options {
    int window_ms;
  };

  // ValueError "window_ms must be a non-negative integer" for a negative window.
  explicit LeadInBuffer(Options options);

  [[nodiscard]] int window_ms() const noexcept { return window_ms_; }

  // Keeps the chunk (mono "pcm_s16le"; the first one accepted fixes the sample rate until the next
  // reset), then drops the oldest samples beyond the window: whole chunks first, cutting at most
  // the oldest kept one on a sample boundary. A refused chunk raises ValueError and changes nothing.
  void append(const AudioChunk& chunk);
  // The held chunks, oldest first, then a reset.
  std::vector<AudioChunk> start_utterance();
  void reset() noexcept;

 private:
  void validate(const AudioChunk& chunk);
  void trim();

  int window_ms_;
  std::deque<AudioChunk> chunks_;
  std::optional<int> sample_rate_;
  std::int64_t frames_ = 0;  // samples held
};

}  // namespace kelmo::core::vad
