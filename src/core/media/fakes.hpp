#pragma once
// Deterministic doubles for the host's media endpoints, so the voice and playback paths run without
// devices. Loop thread only; nothing in the library builds them.

#include <memory>
#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::media {

// A microphone fed by the code that drives it: restartable, with one consumer at a time.
//
// Every start opens a new generation with a fresh queue that holds the seed chunks (given at
// construction and replayed at every start); `feed` adds chunks behind them and `finish` ends the
// current stream. A stream belongs to the generation in which it took its first step and never
// delivers a chunk of another; it ends without error at an end of input (finish or stop), when the
// source is stopped or restarted, or when its signal reads cancelled. Chunks left unread at stop
// are never delivered. Misuse raises the media error of role "mic-input" with reason
// "operation_failed": operation "start" for a start while running, "frames" for a feed, a finish
// or a stream's first step while not running, and for a stream's first step while another stream
// is open.
//
// A stream reads in its consumer's own task: a consumer cancelled while it waits takes no chunk
// off the queue, and the next stream of the generation gets it.
class FakeMicInputSource final : public MicInputSource {
 public:
  explicit FakeMicInputSource(std::vector<AudioChunk> chunks = {});

  aio::Coro<void> start() override;
  // Lazy: nothing happens until the stream's first step. A null signal is never cancelled.
  aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) override;
  aio::AsyncGenerator<AudioChunk> frames() { return frames(nullptr); }
  // Ends the running generation; does nothing when not running.
  aio::Coro<void> stop() override;

  // Queues one chunk. Completes without suspending.
  aio::Coro<void> feed(AudioChunk chunk);
  // Queues an end of input: the stream reading it ends; later feeds queue behind it for the next
  // stream of the same generation.
  void finish();

  // Successful starts.
  [[nodiscard]] int start_count() const noexcept;
  // Stops that found the source running.
  [[nodiscard]] int stop_count() const noexcept;

  struct State;

 private:
  // Shared with open streams, so a stream may outlive the source.
  std::shared_ptr<State> state_;
};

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
