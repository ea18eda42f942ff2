#pragma once
// Recording media endpoints: an echo canceller, an output sink and a microphone that write every call
// into one shared log, so tests can check the order in which audio reaches them and the order of a
// teardown. Chunks made by `chunk("A")` are logged by their text ("near:A", "far:A", "enqueue:A").
// Log lines: "near:<chunk>", "far:<chunk>", "reset:<reason>", "release" (echo canceller);
// "enqueue:<chunk>", "drain", "flush", "stop" (sink); "mic:start", "mic:stop" (microphone);
// "guard:arm:<n>", "guard:playback_started", "guard:clear_generation:<n>", "guard:clear" (initial
// playback guard). A call that is told to fail is logged first, then raises an EndpointFailure naming
// it ("flush failed"); a call with a gate is logged first, then waits until the gate is set.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/media/fakes.hpp"
#include "core/protocols/configuration.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

inline AudioChunk chunk(std::string_view text, int sample_rate = 16000) {
  return AudioChunk{.data = Bytes::from_text(text), .sample_rate = sample_rate};
}

inline std::string text_of(const AudioChunk& c) {
  return {reinterpret_cast<const char*>(c.data.data()), c.data.size()};
}

// The failure the recording endpoints raise when told to fail.
class EndpointFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CallLog = std::shared_ptr<std::vector<std::string>>;

class RecordingAec final : public AecProcessor {
 public:
  explicit RecordingAec(CallLog log = std::make_shared<std::vector<std::string>>()) : log(std::move(log)) {}

  AudioChunk process_near_end(const AudioChunk& c) override {
    log->push_back("near:" + text_of(c));
    near_end.push_back(c);
    if (fail) throw EndpointFailure("near end failed");
    return near_end_result ? near_end_result(c) : c;
  }
  void push_far_end(const AudioChunk& c) override {
    log->push_back("far:" + text_of(c));
    if (fail) throw EndpointFailure("far end failed");
    far_end.push_back(c);
  }
  void reset(const std::string& reason) override {
    log->push_back("reset:" + reason);
    if (fail_reset) throw EndpointFailure("reset failed");
  }
  void release() override {
    log->push_back("release");
    if (fail_release) throw EndpointFailure("release failed");
  }

  CallLog log;
  std::vector<AudioChunk> near_end;
  std::vector<AudioChunk> far_end;  // pushes that succeeded
  std::function<AudioChunk(const AudioChunk&)> near_end_result;  // empty: the chunk itself
  bool fail = false;          // near and far end
  bool fail_reset = false;
  bool fail_release = false;
};

class RecordingSink final : public AudioOutputSink {
 public:
  explicit RecordingSink(CallLog log = std::make_shared<std::vector<std::string>>()) : log(std::move(log)) {}

  // With a gate, enqueue waits for it to be set before it completes.
  aio::Coro<void> enqueue(AudioChunk c) override {
    log->push_back("enqueue:" + text_of(c));
    if (fail) throw EndpointFailure("enqueue failed");
    if (gate) co_await gate->wait();
    enqueued.push_back(std::move(c));
  }
  aio::Coro<void> drain() override {
    log->push_back("drain");
    if (drain_gate) co_await drain_gate->wait();
    if (fail_drain) throw EndpointFailure("drain failed");
  }
  aio::Coro<void> flush() override {
    log->push_back("flush");
    if (flush_gate && free_flushes-- <= 0) co_await flush_gate->wait();
    if (fail_flush) throw EndpointFailure("flush failed");
    if (cancel_flush) co_await end_cancelled();
  }
  aio::Coro<void> stop() override {
    log->push_back("stop");
    if (stop_gate) co_await stop_gate->wait();
    if (fail_stop) throw EndpointFailure("stop failed");
    if (cancel_stop) co_await end_cancelled();
  }

  CallLog log;
  std::vector<AudioChunk> enqueued;  // enqueues that completed
  std::shared_ptr<aio::Event> gate;  // set: enqueue waits for it after logging
  std::shared_ptr<aio::Event> drain_gate;  // likewise for drain, flush and stop
  std::shared_ptr<aio::Event> flush_gate;
  std::shared_ptr<aio::Event> stop_gate;
  int free_flushes = 0;              // flushes that pass before the flush gate holds them
  bool fail = false;                 // enqueue
  bool fail_drain = false;
  bool fail_flush = false;
  bool fail_stop = false;
  // The call ends cancelled on its own: it cancels a playback pump of its own and awaits it.
  bool cancel_flush = false;
  bool cancel_stop = false;

 private:
  static aio::Coro<void> pump_audio() { co_await aio::sleep(60); }
  static aio::Coro<void> end_cancelled() {
    auto pump = aio::create_task(pump_audio());
    pump.cancel();
    co_await pump;
  }
};

// What one stream of ScriptedMicSource's `frames` went through.
struct MicStreamRecord {
  std::shared_ptr<CancellationSignal> signal;
  std::size_t yielded = 0;
  bool closed = false;    // its clean-up ran: it ended, failed or was closed (aclose)
  bool released = false;  // its frame is gone (also when dropped without aclose)
};

// A microphone: a landed FakeMicInputSource (seed chunks, `feed`, `finish`) whose start and stop are
// logged as "mic:start" and "mic:stop". With `fail_start` (`fail_stop`), the call logs, then raises
// "mic start failed" ("mic stop failed") and leaves the source as it was. With `hang_start`
// (`hang_stop`) the call logs, then waits until its task is cancelled; with a `start_gate` the start
// logs, then waits until the gate is set (ignoring its cancellation with `start_ignores_cancel`, as
// a blocking device open may); with a `stop_gate` the stop logs, then waits until that gate is set.
// A gated start that is cancelled first waits `release_seconds` to release what it half-opened,
// logging "mic:released" (or "mic:release interrupted" when that wait is itself cancelled), then ends
// cancelled, or raises "mic start failed when cancelled" with `fail_when_cancelled`. With
// `fail_frames` every stream raises "mic frames failed" at its first step. Every `frames` stream is
// recorded in `streams`: its signal, how many chunks it gave, and whether it was closed or dropped.
// `on_call`, when set, is called with "start" or "stop" as the call is logged.
class ScriptedMicSource final : public MicInputSource {
 public:
  explicit ScriptedMicSource(CallLog log = std::make_shared<std::vector<std::string>>(),
                             std::vector<AudioChunk> seed = {})
      : log(std::move(log)), source(std::make_shared<core::media::FakeMicInputSource>(std::move(seed))) {}

  aio::Coro<void> start() override {
    log->push_back("mic:start");
    if (on_call) on_call("start");
    if (fail_start) throw EndpointFailure("mic start failed");
    if (hang_start) co_await never_->wait();
    if (start_gate) co_await gated_start();
    co_await source->start();
  }
  aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) override {
    auto record = std::make_shared<MicStreamRecord>();
    record->signal = signal;
    streams.push_back(record);
    if (fail_frames) return failing(std::move(record));
    return relay(source->frames(std::move(signal)), std::move(record));
  }
  aio::Coro<void> stop() override {
    log->push_back("mic:stop");
    if (on_call) on_call("stop");
    if (fail_stop) throw EndpointFailure("mic stop failed");
    if (hang_stop) co_await never_->wait();
    if (stop_gate) co_await stop_gate->wait();
    co_await source->stop();
  }

  // Queue a chunk, or the end of input, on the running source.
  aio::Coro<void> feed(AudioChunk c) { return source->feed(std::move(c)); }
  void finish() { source->finish(); }

  CallLog log;
  std::shared_ptr<core::media::FakeMicInputSource> source;
  std::vector<std::shared_ptr<MicStreamRecord>> streams;
  bool fail_start = false;
  bool fail_stop = false;
  bool hang_start = false;
  bool hang_stop = false;
  std::shared_ptr<aio::Event> start_gate;
  bool start_ignores_cancel = false;
  std::shared_ptr<aio::Event> stop_gate;
  bool fail_frames = false;
  double release_seconds = 0;
  bool fail_when_cancelled = false;
  std::function<void(const std::string&)> on_call;

 private:
  aio::Coro<void> gated_start() {
    std::exception_ptr cancelled;
    try {
      co_await wait_for_gate(start_gate, start_ignores_cancel);
    } catch (const aio::Cancelled&) {
      cancelled = std::current_exception();
    }
    if (!cancelled) co_return;
    if (release_seconds > 0) {
      bool interrupted = false;
      try {
        co_await aio::sleep(release_seconds);
      } catch (const aio::Cancelled&) {
        interrupted = true;
      }
      log->push_back(interrupted ? "mic:release interrupted" : "mic:released");
    }
    if (fail_when_cancelled) throw EndpointFailure("mic start failed when cancelled");
    std::rethrow_exception(cancelled);
  }

  static aio::Coro<void> wait_for_gate(std::shared_ptr<aio::Event> gate, bool ignore_cancel) {
    while (!gate->is_set()) {
      try {
        co_await gate->wait();
      } catch (const aio::Cancelled&) {
        if (!ignore_cancel) throw;
      }
    }
  }

  struct Released {
    explicit Released(MicStreamRecord& r) noexcept : record(r) {}
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() { record.released = true; }
    MicStreamRecord& record;
  };

  static aio::AsyncGenerator<AudioChunk> relay(aio::AsyncGenerator<AudioChunk> inner,
                                               std::shared_ptr<MicStreamRecord> record) {
    Released released(*record);
    std::exception_ptr failure;
    try {
      while (auto item = co_await inner.next()) {
        ++record->yielded;
        co_yield std::move(*item);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await inner.aclose();
    record->closed = true;
    if (failure) std::rethrow_exception(failure);
  }

  static aio::AsyncGenerator<AudioChunk> failing(std::shared_ptr<MicStreamRecord> record) {
    Released released(*record);
    record->closed = true;
    throw EndpointFailure("mic frames failed");
    co_return;
  }

  std::shared_ptr<aio::Event> never_ = std::make_shared<aio::Event>();
};

// An initial playback guard that only logs; it never guards.
class RecordingPlaybackGuard final : public core::protocols::InitialPlaybackGuardControl {
 public:
  explicit RecordingPlaybackGuard(CallLog log = std::make_shared<std::vector<std::string>>()) : log(std::move(log)) {}

  void arm(std::int64_t generation) override { log->push_back("guard:arm:" + std::to_string(generation)); }
  void playback_started() override { log->push_back("guard:playback_started"); }
  void clear_generation(std::int64_t generation) override {
    log->push_back("guard:clear_generation:" + std::to_string(generation));
  }
  bool guarded() override { return false; }
  void clear() override { log->push_back("guard:clear"); }

  CallLog log;
};

// An echo canceller, a sink and a microphone writing to one log.
struct RecordingEndpoints {
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingAec> aec = std::make_shared<RecordingAec>(log);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(log);
  std::shared_ptr<ScriptedMicSource> mic = std::make_shared<ScriptedMicSource>(log);

  [[nodiscard]] MediaTransports transports() const { return MediaTransports{.input = mic, .output = sink, .aec = aec}; }
};

// Routing chunk "A" to far end and playback (through `route`) when either endpoint fails: the
// failure reaches the caller unchanged; a failed push enqueues nothing, a failed enqueue keeps the push.
inline void expect_route_failures_pass_unchanged(const std::function<void(RecordingEndpoints&)>& route) {
  struct Case {
    const char* name;
    bool aec_fails;
    std::vector<std::string> log;
    std::size_t far_end_received;
  };
  const Case cases[] = {
      {"far-end push fails: nothing is enqueued", true, {"far:A"}, 0},
      {"enqueue fails: the push stays", false, {"far:A", "enqueue:A"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEndpoints e;
    e.aec->fail = c.aec_fails;
    e.sink->fail = !c.aec_fails;
    EXPECT_THROW(route(e), EndpointFailure);
    EXPECT_EQ(*e.log, c.log);
    EXPECT_EQ(e.aec->far_end.size(), c.far_end_received);
    EXPECT_TRUE(e.sink->enqueued.empty());
  }
}

}  // namespace kelmo::testing
