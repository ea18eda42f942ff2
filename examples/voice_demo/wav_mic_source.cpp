/*
 * Replays prepared recordings as a live microphone stream. The constructor cuts each recording,
 * and then its trailing silence, into fixed-length chunks kept in a shared State. Every stream
 * returned by frames reads from State's one cursor, so a later stream continues where an earlier
 * one stopped. Once the last chunk has been taken, the stream sets all_delivered and runs the
 * callback, then waits until its cancellation signal or a stop wakes it. start gives each run a
 * fresh stopped event, and stop sets that event.
 */
#include "voice_demo/wav_mic_source.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include <kelmo/aio/event.hpp>
#include <kelmo/aio/loop.hpp>
#include <kelmo/aio/sleep.hpp>
#include <kelmo/aio/task.hpp>

namespace voice_demo {

namespace aio = kelmo::aio;

struct WavMicSource::State {
  std::vector<kelmo::AudioChunk> chunks;
  std::size_t next = 0;  // the next chunk to deliver
  double delivered_seconds = 0.0;
  bool realtime = false;
  bool running = false;
  aio::Event all_delivered;
  std::function<void()> on_delivered;
  // Wakes the streams waiting after the last chunk; replaced at every start.
  std::shared_ptr<aio::Event> stopped = std::make_shared<aio::Event>();
};

namespace {

// Each mono 16-bit sample is two bytes, so 640 bytes at 16000 Hz give 320/16000 = 0.02 s.
double seconds_of(const kelmo::AudioChunk& chunk) {
  return static_cast<double>(chunk.data.size() / 2) / chunk.sample_rate;
}

void append_chunks(std::vector<kelmo::AudioChunk>& chunks, std::span<const std::byte> pcm, int sample_rate,
                   int chunk_ms) {
  // At 16000 Hz and 20 ms this is 320 samples, or 640 bytes. The max keeps at least one sample so
  // the loop always advances, and the last piece may be shorter.
  const std::size_t chunk_bytes = 2 * static_cast<std::size_t>(std::max(1, sample_rate * chunk_ms / 1000));
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    const auto piece = pcm.subspan(at, std::min(chunk_bytes, pcm.size() - at));
    chunks.push_back({.data = kelmo::Bytes(piece), .sample_rate = sample_rate});
  }
}

// Sets `wake` once the signal reads cancelled.
aio::Coro<void> watch_signal(std::shared_ptr<kelmo::CancellationSignal> signal, std::shared_ptr<aio::Event> wake) {
  co_await signal->wait();
  wake->set();
}

// Sets `wake` once `event` is set.
aio::Coro<void> watch_event(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> wake) {
  co_await event->wait();
  wake->set();
}

// Cancels a watch however the stream ends, its frame destroyed unfinished included.
struct WatchGuard {
  aio::Task<void> task;
  WatchGuard() = default;
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;
  ~WatchGuard() {
    if (task && !task.done()) task.cancel();
  }
};

aio::AsyncGenerator<kelmo::AudioChunk> stream(std::shared_ptr<WavMicSource::State> state,
                                               std::shared_ptr<kelmo::CancellationSignal> signal) {
  // A stream opened before start or after stop ends at once.
  if (!state->running) co_return;
  // Held locally so that a later start, which replaces state->stopped, does not change which stop
  // ends this stream.
  const std::shared_ptr<aio::Event> stopped = state->stopped;
  const auto ended = [&] { return stopped->is_set() || (signal && signal->cancelled()); };
  aio::EventLoop& loop = aio::get_running_loop();
  // Each chunk falls due at begun plus the audio this stream has delivered, so late wake-ups do
  // not accumulate drift.
  const double begun = loop.time();
  double due = 0.0;  // seconds of audio this stream has delivered
  while (state->next < state->chunks.size() && !ended()) {
    const kelmo::AudioChunk& chunk = state->chunks[state->next];
    due += seconds_of(chunk);
    if (state->realtime) {
      // A real microphone hands over a chunk once it has been recorded.
      const double wait = begun + due - loop.time();
      if (wait > 0) co_await aio::sleep(wait);
      // A stop or cancellation may have come during the sleep.
      if (ended()) break;
    }
    // The cursor moves before the yield, so a stream destroyed at the yield does not hand the same
    // chunk to the next stream.
    ++state->next;
    state->delivered_seconds += seconds_of(chunk);
    co_yield chunk;
    // This fires at most once, because next never moves back.
    if (state->next == state->chunks.size()) {
      state->all_delivered.set();
      if (state->on_delivered) state->on_delivered();
    }
  }
  // Everything delivered: stay open like a live microphone until the signal or a stop ends it.
  auto wake = std::make_shared<aio::Event>();
  // The guards cancel the watcher tasks however the generator ends, including when it is destroyed
  // while suspended.
  WatchGuard signal_watch;
  WatchGuard stop_watch;
  if (signal) signal_watch.task = aio::create_task(watch_signal(signal, wake), "wav mic signal watch");
  stop_watch.task = aio::create_task(watch_event(stopped, wake), "wav mic stop watch");
  while (!ended()) {
    co_await wake->wait();
  }
}

}  // namespace

WavMicSource::WavMicSource(const std::vector<WavAudio>& recordings, WavMicSourceOptions options)
    : state_(std::make_shared<State>()) {
  state_->realtime = options.realtime;
  state_->on_delivered = std::move(options.on_delivered);
  for (const WavAudio& recording : recordings) {
    append_chunks(state_->chunks, recording.pcm.span(), recording.sample_rate, options.chunk_ms);
    // For example, 16000 Hz with 1000 ms gives 16000 samples, which is 32000 zero bytes.
    const auto gap_samples = static_cast<std::size_t>(recording.sample_rate) * options.gap_ms / 1000;
    const std::vector<std::byte> silence(2 * gap_samples);
    append_chunks(state_->chunks, silence, recording.sample_rate, options.chunk_ms);
  }
  // When there is nothing to deliver, no stream will reach a last chunk, so delivery counts as
  // done at once.
  if (state_->chunks.empty()) state_->all_delivered.set();
}

aio::Coro<void> WavMicSource::start() {
  if (!state_->running) {
    state_->running = true;
    // A fresh event is needed because the previous stop left the old one set.
    state_->stopped = std::make_shared<aio::Event>();
  }
  co_return;
}

aio::AsyncGenerator<kelmo::AudioChunk> WavMicSource::frames(std::shared_ptr<kelmo::CancellationSignal> signal) {
  return stream(state_, std::move(signal));
}

aio::Coro<void> WavMicSource::stop() {
  state_->running = false;
  state_->stopped->set();
  co_return;
}

bool WavMicSource::delivered() const noexcept { return state_->all_delivered.is_set(); }

aio::Coro<void> WavMicSource::wait_delivered() {
  // The copy keeps State alive during the wait, even if the source itself is destroyed.
  const std::shared_ptr<State> state = state_;
  co_await state->all_delivered.wait();
}

double WavMicSource::delivered_seconds() const noexcept { return state_->delivered_seconds; }

}  // namespace voice_demo
