/*
 * Plays an agent's audio output into memory and, at stop, into a WAV file. Without realtime,
 * enqueue appends samples straight to the played buffer. With realtime, samples wait in pending
 * until advance moves them to played at the pace of the loop's clock, so drain takes as long as a
 * device would. flush and stop drop what has not played and release any waiting drain. stop then
 * writes the played samples on a worker thread and records the outcome for written and
 * write_error.
 */
#include "voice_demo/wav_file_sink.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <kelmo/aio/errors.hpp>
#include <kelmo/aio/event.hpp>
#include <kelmo/aio/loop.hpp>
#include <kelmo/aio/thread.hpp>
#include <kelmo/aio/wait.hpp>
#include <kelmo/error.hpp>

#include "voice_demo/wav.hpp"

namespace voice_demo {

namespace aio = kelmo::aio;

struct WavFileSink::State {
  WavFileSinkOptions options;
  std::vector<std::byte> played;
  // Enqueued and not played yet; the device plays it from `playing_since` on.
  std::vector<std::byte> pending;
  double playing_since = 0.0;
  // Set to release waiting drains at a flush or stop; replaced after each.
  std::shared_ptr<aio::Event> released = std::make_shared<aio::Event>();
  bool written = false;
  std::optional<std::string> write_error;

  // Moves what the device has played by now from `pending` to `played`, in whole samples.
  void advance(double now) {
    if (pending.empty()) return;
    const double elapsed = std::max(0.0, now - playing_since);
    const auto samples = static_cast<std::size_t>(std::floor(elapsed * options.sample_rate));
    // Example at 16000 Hz: 0.1 s elapsed gives 1600 samples, or 3200 bytes, capped at the even
    // part of pending. playing_since moves only by the bytes actually taken, so a partial sample
    // carries over to the next call.
    const std::size_t bytes = std::min(2 * samples, pending.size() & ~std::size_t{1});
    played.insert(played.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(bytes));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(bytes));
    playing_since += static_cast<double>(bytes / 2) / options.sample_rate;
  }

  // Seconds until what is pending has played.
  [[nodiscard]] double remaining() const { return static_cast<double>(pending.size() / 2) / options.sample_rate; }

  void drop_pending() {
    pending.clear();
    // Setting the old event wakes the drains waiting on it; the fresh event makes later drains
    // wait again.
    released->set();
    released = std::make_shared<aio::Event>();
  }
};

WavFileSink::WavFileSink(WavFileSinkOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

aio::Coro<void> WavFileSink::enqueue(kelmo::AudioChunk chunk) {
  const std::shared_ptr<State> state = state_;
  if (chunk.format != "pcm_s16le" || chunk.channels != 1 || chunk.sample_rate != state->options.sample_rate) {
    throw kelmo::ValueError("the output plays mono pcm_s16le at " + std::to_string(state->options.sample_rate) +
                            " Hz; got " + chunk.format + " with " + std::to_string(chunk.channels) +
                            " channel(s) at " + std::to_string(chunk.sample_rate) + " Hz");
  }
  if (!state->options.realtime) {
    state->played.insert(state->played.end(), chunk.data.begin(), chunk.data.end());
    co_return;
  }
  const double now = aio::get_running_loop().time();
  state->advance(now);
  // An idle device starts playing at once.
  if (state->pending.empty()) state->playing_since = now;
  state->pending.insert(state->pending.end(), chunk.data.begin(), chunk.data.end());
}

aio::Coro<void> WavFileSink::drain() {
  const std::shared_ptr<State> state = state_;
  aio::EventLoop& loop = aio::get_running_loop();
  for (;;) {
    state->advance(loop.time());
    // A trailing odd byte never plays.
    if (state->pending.size() < 2) co_return;
    // The pointer is copied first because drop_pending swaps in a new event, and the waiter must
    // keep the one that will wake it.
    const std::shared_ptr<aio::Event> released = state->released;
    bool timed_out = false;
    try {
      // Waits as long as the pending samples take to play, e.g. 0.25 s for 8000 bytes at 16000 Hz.
      // A timeout loops back to move those samples into played.
      co_await aio::wait_for(aio::as_coro(released->wait()), state->remaining());
    } catch (const aio::TimeoutError&) {
      timed_out = true;
    }
    if (!timed_out) co_return;  // flushed or stopped
  }
}

aio::Coro<void> WavFileSink::flush() {
  const std::shared_ptr<State> state = state_;
  // Advancing first keeps what has already played in the output before the rest is discarded.
  if (state->options.realtime) state->advance(aio::get_running_loop().time());
  state->drop_pending();
  co_return;
}

aio::Coro<void> WavFileSink::stop() {
  const std::shared_ptr<State> state = state_;
  if (state->options.realtime) state->advance(aio::get_running_loop().time());
  state->drop_pending();
  // The lambda captures copies of the path, samples and rate, so the worker thread never touches
  // State.
  auto write = [path = state->options.out, pcm = state->played, rate = state->options.sample_rate] {
    write_mono_wav_file(path, pcm, rate);
  };
  try {
    co_await aio::to_thread(std::move(write));
    state->written = true;
    state->write_error.reset();
  } catch (const WavError& error) {
    // A failed write is recorded and rethrown; a later successful stop clears it.
    state->write_error = error.what();
    throw;
  }
}

kelmo::Bytes WavFileSink::played() const { return kelmo::Bytes(std::span<const std::byte>(state_->played)); }

double WavFileSink::played_seconds() const noexcept {
  // Example: 32000 bytes at 16000 Hz are 1.0 s.
  return static_cast<double>(state_->played.size() / 2) / state_->options.sample_rate;
}

bool WavFileSink::written() const noexcept { return state_->written; }

const std::optional<std::string>& WavFileSink::write_error() const noexcept { return state_->write_error; }

}  // namespace voice_demo
