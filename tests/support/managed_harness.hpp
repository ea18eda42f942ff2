#pragma once
// ManagedHarness: a managed runtime built through the test access, text-only or over recording media
// (echo canceller, output sink, microphone, camera, initial playback guard and gateway close all write
// into one CallLog, so a teardown's order is one list), with one settlement time for the runtime and
// the camera keeper (see SETTLEMENT_SECONDS), and an EventRecorder subscribed before anything else.
// Scripted stages fill the stage set; with media, each `vad_runs` entry is one VAD run that waits for
// microphone audio.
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
  // Admits `scope` at the turn gate (with `reason` when it replaces a running turn), settles the
  // admission and runs the turn through the runtime's activation, as the turn kinds do.
  static aio::Coro<void> run_turn(detail::StatePtr self, frames::WorkScope scope, detail::TurnValues turn,
                                  std::optional<std::string> reason = std::nullopt) {
    auto admission = self->arbiter->admit(scope, std::move(reason));
    co_await self->arbiter->settle(admission);
    co_await ManagedDialogueRuntime::activate_and_wait(std::move(self), std::move(admission), std::move(turn));
  }
  // Activates a settled admission and waits for its turn.
  static aio::Coro<void> activate(detail::StatePtr self, IncomingAdmissionPtr admission, detail::TurnValues turn) {
    return ManagedDialogueRuntime::activate_and_wait(std::move(self), std::move(admission), std::move(turn));
  }
  // Tracks `task` as the runtime's own background task.
  static void track(const ManagedDialogueRuntime& runtime, const aio::TaskRef& task) {
    runtime.state_->track(task, runtime.state_);
  }

  // Camera capture work and the emotion side job, as turn admission and the turn body call them.
  static void schedule_camera_capture(const ManagedDialogueRuntime& runtime, const frames::WorkScope& scope) {
    ManagedDialogueRuntime::schedule_camera_capture(runtime.state_, scope);
  }
  static aio::Coro<std::optional<CameraSnapshot>> camera_snapshot_for_turn(
      const ManagedDialogueRuntime& runtime, TurnLeasePtr lease, std::optional<std::string> user_text,
      bool manual_text = false, std::optional<conversation::GreetingPlan> greeting = std::nullopt) {
    return ManagedDialogueRuntime::camera_snapshot_for_turn(runtime.state_, std::move(lease), std::move(user_text),
                                                            manual_text, std::move(greeting));
  }
  static void cancel_camera_capture_work(const ManagedDialogueRuntime& runtime,
                                         const std::optional<frames::WorkScope>& scope, bool preserve_completed) {
    ManagedDialogueRuntime::cancel_camera_capture_work(runtime.state_, scope, preserve_completed);
  }
  static void on_camera_fault(const ManagedDialogueRuntime& runtime, const MediaError& fault,
                              const std::string& turn_id, std::int64_t generation) {
    ManagedDialogueRuntime::on_camera_fault(runtime.state_, fault, turn_id, generation);
  }
  static void maybe_start_emotion_job(const ManagedDialogueRuntime& runtime, const TurnLeasePtr& lease,
                                      std::optional<std::string> utterance, JsonObject metadata, bool manual_text) {
    ManagedDialogueRuntime::maybe_start_emotion_job(runtime.state_, lease, std::move(utterance), std::move(metadata),
                                                    manual_text);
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

// A test that means to overrun nothing uses SETTLEMENT_SECONDS: far above any scheduling delay on a
// busy machine, and never waited for, since nothing in such a test hangs. A test of an overrun
// provokes it with a step that never ends and uses OVERRUN_SETTLEMENT_SECONDS; every step of a stop
// shares the one bound, so it stays far above what the steps that do end take under load.
inline constexpr double SETTLEMENT_SECONDS = 5.0;
inline constexpr double OVERRUN_SETTLEMENT_SECONDS = 0.5;

struct ManagedHarnessConfig {
  bool media = false;
  // VAD runs queued with media: each an empty script, so the run waits for audio until it ends.
  std::size_t vad_runs = 2;
  // The runtime's and the camera keeper's settlement time.
  double settlement = SETTLEMENT_SECONDS;
  // Last word on the options before the runtime is built.
  std::function<void(core::runtime::ManagedRuntimeOptions&)> adjust = nullptr;
};

// Emotion classification on, with two labels.
inline void enable_emotion(core::runtime::ManagedRuntimeOptions& options) {
  options.emotion = core::protocols::RuntimeEmotionConfig{
      .instructions = "Be brief.", .labels = {"calm", "upset"}, .max_input_chars = 200};
}

// Queues `answers` classification answers, each given once `gate` is set when there is one.
inline void queue_classifications(ScriptedLlmStage& llm, int answers, std::shared_ptr<aio::Event> gate = nullptr) {
  for (int i = 0; i < answers; ++i) {
    LlmScript script;
    if (gate) script.push_back(ScriptedLlmStage::gate(gate));
    script.push_back(ScriptedLlmStage::partial(R"({"emotionCode":"calm","confidence":0.9})"));
    script.push_back(ScriptedLlmStage::final());
    llm.add_classification(std::move(script));
  }
}

class ManagedHarness {
 public:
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
        .settlement_seconds = config.settlement,
        .camera_settlement_seconds = config.settlement,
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

  // A fresh manual-text scope of this runtime.
  [[nodiscard]] core::frames::WorkScope text_scope(std::string turn_id) const {
    return state().identities->manual_turn(std::move(turn_id));
  }
  // Runs one text turn through the activation helper.
  [[nodiscard]] aio::Coro<void> text_turn(std::string turn_id, std::string text,
                                          std::optional<std::string> reason = std::nullopt) const {
    return ManagedAccess::run_turn(ManagedAccess::state(*runtime), text_scope(std::move(turn_id)),
                                   {.user_text = std::move(text), .metadata = {}, .manual_text = true},
                                   std::move(reason));
  }

  // Completes once `done` holds; fails the test after five seconds.
  static aio::Coro<void> until(std::function<bool()> done, std::string what = "the condition") {
    const double limit = aio::get_running_loop().time() + 5.0;
    while (!done()) {
      if (aio::get_running_loop().time() > limit) {
        ADD_FAILURE() << "timed out waiting for " << what;
        co_return;
      }
      co_await aio::sleep(0.001);
    }
  }
  // Completes once an event of `type` has arrived (on `turn_id`, when given).
  [[nodiscard]] aio::Coro<void> until_event(std::string type, std::optional<std::string> turn_id = std::nullopt) const {
    return until(
        [recorder = recorder, type, turn_id] {
          for (const auto& event : recorder.events()) {
            if (event_type(event) == type && (!turn_id || event_turn_id(event) == turn_id)) return true;
          }
          return false;
        },
        type);
  }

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
