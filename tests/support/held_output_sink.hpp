#pragma once
// HeldOutputSink: an output device model for end-to-end tests. Enqueued chunks wait in `pending()`;
// a drain commits them to `played()`, a flush discards them, a stop flushes and closes (a later
// enqueue reopens). While the sink is held, a drain waits until `release()` or a flush; a flush
// releases every waiting drain, which then commits nothing the flush discarded. `drain_waiting` is
// set as a drain begins to wait, so a test knows that a reply has reached the end of its playback.
// `on_call`, when set, is told each operation's name ("enqueue", "drain", "flush", "stop") as it is
// entered. Event loop only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmo/aio.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

class HeldOutputSink final : public AudioOutputSink {
 public:
  aio::Coro<void> enqueue(AudioChunk chunk) override {
    notify("enqueue");
    stopped_ = false;
    pending_.push_back(std::move(chunk));
    co_return;
  }

  aio::Coro<void> drain() override {
    notify("drain");
    ++drain_count_;
    if (held_) {
      // The gate of this drain: set by a release or a flush.
      auto gate = release_;
      drain_waiting->set();
      co_await gate->wait();
    }
    for (auto& chunk : pending_) played_.push_back(std::move(chunk));
    pending_.clear();
  }

  aio::Coro<void> flush() override {
    notify("flush");
    flush_now();
    co_return;
  }

  aio::Coro<void> stop() override {
    notify("stop");
    ++stop_count_;
    if (stopped_) co_return;
    stopped_ = true;
    flush_now();
  }

  // Later drains wait; a drain that already waits keeps waiting.
  void hold() {
    held_ = true;
    drain_waiting->clear();
  }
  // Lets every waiting drain commit, and later drains pass at once.
  void release() {
    held_ = false;
    open_gate();
  }

  [[nodiscard]] const std::vector<AudioChunk>& pending() const noexcept { return pending_; }
  [[nodiscard]] const std::vector<AudioChunk>& played() const noexcept { return played_; }
  // Every flush, the one inside a stop of an open sink included.
  [[nodiscard]] int flush_count() const noexcept { return flush_count_; }
  [[nodiscard]] int drain_count() const noexcept { return drain_count_; }
  // Every stop call, also on a stopped sink.
  [[nodiscard]] int stop_count() const noexcept { return stop_count_; }

  // The PCM played so far, joined.
  [[nodiscard]] Bytes played_pcm() const {
    std::vector<std::byte> joined;
    for (const auto& chunk : played_) joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
    return Bytes(std::move(joined));
  }

  std::shared_ptr<aio::Event> drain_waiting = std::make_shared<aio::Event>();
  std::function<void(std::string_view operation)> on_call;

 private:
  void notify(std::string_view operation) {
    if (on_call) on_call(operation);
  }
  void flush_now() {
    ++flush_count_;
    pending_.clear();
    open_gate();
  }
  // Wakes the drains waiting now; a drain that starts later under the hold gets a new gate.
  void open_gate() {
    release_->set();
    release_ = std::make_shared<aio::Event>();
  }

  std::vector<AudioChunk> pending_;
  std::vector<AudioChunk> played_;
  std::shared_ptr<aio::Event> release_ = std::make_shared<aio::Event>();
  bool held_ = false;
  bool stopped_ = false;
  int flush_count_ = 0;
  int drain_count_ = 0;
  int stop_count_ = 0;
};

}  // namespace kelmo::testing
