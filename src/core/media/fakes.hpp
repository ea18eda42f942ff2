#pragma once
// Deterministic doubles for the host's media endpoints, so the voice and playback paths run without
// devices. Loop thread only; nothing in the library builds them.

#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::media {

// An output sink that records instead of playing. Enqueued chunks wait in `pending()`; a drain
// commits them to `played()`, a flush discards them. Every operation completes without suspending
// and nothing ever fails.
class FakeAudioOutputSink final : public AudioOutputSink {
 public:
  FakeAudioOutputSink() = default;

  // Appends the chunk to `pending()`; reopens a stopped sink.
  aio::Coro<void> enqueue(AudioChunk chunk) override;
  // Discards `pending()`; counts, also on a stopped sink.
  aio::Coro<void> flush() override;
  // Moves `pending()` to the end of `played()`; counts, also on a stopped sink.
  aio::Coro<void> drain() override;
  // On an open sink: flushes (which counts as a flush), then stops. On a stopped sink: nothing.
  aio::Coro<void> stop() override;

  // Enqueued and neither drained nor flushed yet, in enqueue order.
  [[nodiscard]] const std::vector<AudioChunk>& pending() const noexcept { return pending_; }
  // Committed by drains, in enqueue order; never cleared.
  [[nodiscard]] const std::vector<AudioChunk>& played() const noexcept { return played_; }
  // Flushes, including the one inside every effective stop.
  [[nodiscard]] int flush_count() const noexcept { return flush_count_; }
  [[nodiscard]] int drain_count() const noexcept { return drain_count_; }
  // Stops that found the sink open.
  [[nodiscard]] int stop_count() const noexcept { return stop_count_; }

 private:
  void flush_now();

  std::vector<AudioChunk> pending_;
  std::vector<AudioChunk> played_;
  int flush_count_ = 0;
  int drain_count_ = 0;
  int stop_count_ = 0;
  bool stopped_ = false;
};

}  // namespace kelmo::core::media
