#pragma once
// A recording playback route and playback observers that write into one shared log with the scripted
// synthesis stage, so tests can check the order in which a reply's audio and reports happen:
// "route:<chunk>", "drain", "flush" (route; logged when the call begins) and "first_audio",
// "started", "stopped" (observers). Chunks made by `chunk("1a")` are logged by their text.
//
// Each route call can be scripted by its index (0-based, per operation): `reached` is set when the
// call is there, then it waits for `gate`, then raises `failure`. A gated wait passes the caller's
// cancellation on, unless `ignore_cancellation` is set. Event loop only.

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/synthesis/synth_control.hpp"
#include "kelmo/aio.hpp"
#include "support/recording_media.hpp"

namespace kelmo::testing {

struct RouteStep {
  std::shared_ptr<aio::Event> gate = nullptr;
  std::shared_ptr<aio::Event> reached = nullptr;
  std::exception_ptr failure = nullptr;
  bool ignore_cancellation = false;
};

class RecordingPlaybackRoute final : public core::synthesis::PlaybackRoute {
 public:
  explicit RecordingPlaybackRoute(CallLog log = std::make_shared<std::vector<std::string>>()) : log(std::move(log)) {}

  aio::Coro<void> route_tts(AudioChunk c) override {
    log->push_back("route:" + text_of(c));
    co_await play(route_at, route_calls++);
    routed.push_back(std::move(c));
  }
  aio::Coro<void> drain() override {
    log->push_back("drain");
    co_await play(drain_at, drain_calls++);
  }
  aio::Coro<void> flush() override {
    log->push_back("flush");
    co_await play(flush_at, flush_calls++);
  }

  CallLog log;
  std::vector<AudioChunk> routed;  // route_tts calls that completed
  std::map<std::size_t, RouteStep> route_at, drain_at, flush_at;
  std::size_t route_calls = 0, drain_calls = 0, flush_calls = 0;

 private:
  static aio::Coro<void> play(const std::map<std::size_t, RouteStep>& steps, std::size_t index) {
    const auto found = steps.find(index);
    if (found == steps.end()) co_return;
    const RouteStep step = found->second;
    if (step.reached) step.reached->set();
    if (step.gate && step.ignore_cancellation) {
      try {
        co_await step.gate->wait();
      } catch (const aio::Cancelled&) {  // a route that ignores its cancellation completes
      }
    } else if (step.gate) {
      co_await step.gate->wait();
    }
    if (step.failure) std::rethrow_exception(step.failure);
  }
};

// Observers that log "first_audio", "started" and "stopped".
inline core::synthesis::TtsPlaybackCallbacks logging_callbacks(const CallLog& log) {
  return core::synthesis::TtsPlaybackCallbacks({.on_first_audio = [log] { log->push_back("first_audio"); },
                                                .on_playback_started = [log] { log->push_back("started"); },
                                                .on_playback_stopped = [log] { log->push_back("stopped"); }});
}

}  // namespace kelmo::testing
