#pragma once
// ManagedHarness: a managed runtime built through the test access, text-only or over recording media
// (echo canceller, output sink, microphone, camera, initial playback guard and gateway close all write
// into one CallLog, so a teardown's order is one list), with a short settlement time for the runtime
// and the camera keeper alike, and an EventRecorder subscribed before anything else. Scripted stages
// fill the stage set; with media, each `vad_runs` entry is one VAD run that waits for microphone audio.
//
// GatewayCloseFake: a gateway close operation that logs "gateway:close", counts its calls and can
// fail or hang (until released or cancelled).
//
// Event loop only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_camera.hpp"
#include "support/recording_media.hpp"
#include "support/scripted_stages.hpp"

namespace kelmo::core::runtime {

struct ManagedDialogueRuntimeTestAccess {
  static std::shared_ptr<ManagedDialogueRuntime> create(ManagedRuntimeOptions options) {
    return std::make_shared<ManagedDialogueRuntime>(ConstructionKey(), std::move(options));
  }
  static const detail::StatePtr& state(const ManagedDialogueRuntime& runtime) { return runtime.state_; }
  // Tracks `task` as the runtime's own background task.
  static void track(const ManagedDialogueRuntime& runtime, const aio::TaskRef& task) {
    runtime.state_->track(task, runtime.state_);
  }
};

}  // namespace kelmo::core::runtime

namespace kelmo::testing {

using core::runtime::ManagedDialogueRuntime;
using ManagedAccess = core::runtime::ManagedDialogueRuntimeTestAccess;

class GatewayCloseFake {
 public:
  explicit GatewayCloseFake(CallLog log) : shared_(std::make_shared<Shared>()) { shared_->log = std::move(log); }

  // The close operation to hand to the runtime; it shares the fake's state.
  [[nodiscard]] core::protocols::GatewayClose operation() const {
    return [shared = shared_]() { return run(shared); };
  }
  void fail_with(std::exception_ptr failure) { shared_->failure = std::move(failure); }
  void hang() { shared_->gate = std::make_shared<aio::Event>(); }
  void release() {
    if (shared_->gate) shared_->gate->set();
  }
  [[nodiscard]] int calls() const { return shared_->calls; }

 private:
  struct Shared {
    CallLog log;
    int calls = 0;
    std::exception_ptr failure;
    std::shared_ptr<aio::Event> gate;
  };

  static aio::Coro<void> run(std::shared_ptr<Shared> shared) {
    ++shared->calls;
    shared->log->push_back("gateway:close");
    if (auto gate = shared->gate) co_await gate->wait();
    if (shared->failure) std::rethrow_exception(shared->failure);
  }

  std::shared_ptr<Shared> shared_;
};

struct ManagedHarnessConfig {
  bool media = false;
  // VAD runs queued with media: each an empty script, so the run waits for audio until it ends.
  std::size_t vad_runs = 2;
  // Last word on the options before the runtime is built.
  std::function<void(core::runtime::ManagedRuntimeOptions&)> adjust = nullptr;
};

class ManagedHarness {
 public:
  static constexpr double SETTLEMENT = 0.05;

  using Config = ManagedHarnessConfig;

  explicit ManagedHarness(Config config = {}) {
    for (std::size_t i = 0; i < config.vad_runs; ++i) vad->add({});
    core::runtime::ManagedRuntimeOptions options{
        .stages = {.vad = vad, .asr = asr, .llm = llm, .tts = tts},
        .transports = std::nullopt,
        .system_prompt = "You are terse.",
        .greeting = DisabledGreeting{},
        .history = HistoryConfig{},
        .camera = CameraConfig{},
        .metadata = {},
        .initial_playback_guard = guard,
        .gateway_close = gateway.operation(),
        .settlement_seconds = SETTLEMENT,
        .camera_settlement_seconds = SETTLEMENT,
    };
    if (config.media) {
      MediaTransports transports = endpoints.transports();
      transports.camera = camera;
      options.transports = std::move(transports);
    }
    if (config.adjust) config.adjust(options);
    runtime = ManagedAccess::create(std::move(options));
    state().events.subscribe(recorder.listener());
  }

  [[nodiscard]] core::runtime::detail::ManagedRuntimeState& state() const { return *ManagedAccess::state(*runtime); }
  // The teardown task of the first stop; empty before it.
  [[nodiscard]] aio::Task<void> teardown() const { return state().stop_task; }
  [[nodiscard]] const std::vector<std::string>& log() const { return *endpoints.log; }

  RecordingEndpoints endpoints;
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>(endpoints.log);
  std::shared_ptr<RecordingPlaybackGuard> guard = std::make_shared<RecordingPlaybackGuard>(endpoints.log);
  GatewayCloseFake gateway{endpoints.log};
  std::shared_ptr<ScriptedVadStage> vad = std::make_shared<ScriptedVadStage>();
  std::shared_ptr<ScriptedAsrStage> asr = std::make_shared<ScriptedAsrStage>();
  std::shared_ptr<ScriptedLlmStage> llm = std::make_shared<ScriptedLlmStage>();
  std::shared_ptr<ScriptedTtsStage> tts = std::make_shared<ScriptedTtsStage>();
  EventRecorder recorder;
  std::shared_ptr<ManagedDialogueRuntime> runtime;
};

}  // namespace kelmo::testing
