// Activation, the owned assistant turn and its playback observers.

#include <utility>

#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::core::runtime {

namespace {

// Clears `_active_tts` when the turn body ends, also when a second cancellation hits its cleanup; a
// newer turn's controller is left in place.
class ActiveTtsRelease {
 public:
  ActiveTtsRelease(detail::ManagedRuntimeState& state, std::shared_ptr<synthesis::SentenceSynthController> controller)
      : state_(state), controller_(std::move(controller)) {}
  ActiveTtsRelease(const ActiveTtsRelease&) = delete;
  ActiveTtsRelease& operator=(const ActiveTtsRelease&) = delete;
  ~ActiveTtsRelease() {
    if (state_.active_tts == controller_) state_.active_tts.reset();
  }

 private:
  detail::ManagedRuntimeState& state_;
  std::shared_ptr<synthesis::SentenceSynthController> controller_;
};

}  // namespace

aio::Coro<void> ManagedDialogueRuntime::activate_and_wait(StatePtr self, IncomingAdmissionPtr admission,
                                                          detail::TurnValues turn) {
  // Built before the co_await: g++ 12 mishandles a capturing lambda made inside it.
  TurnRunner runner = [self, turn](TurnLeasePtr lease) { return run_turn(self, std::move(lease), turn); };
  auto activation = co_await self->arbiter->activate(std::move(admission), std::move(runner));
  // Ends with the runner task, also when the gate cancelled it before its first step; a cancelled
  // caller ends only its own wait.
  co_await activation.runner_task().wait_done();
}

aio::Coro<void> ManagedDialogueRuntime::run_turn(StatePtr self, TurnLeasePtr lease, detail::TurnValues turn) {
  co_await run_owned_assistant(std::move(self), std::move(lease), std::move(turn));
}

aio::Coro<void> ManagedDialogueRuntime::run_owned_assistant(StatePtr self, TurnLeasePtr lease,
                                                            detail::TurnValues turn) {
  maybe_start_emotion_job(self, lease, turn.user_text, turn.metadata, turn.manual_text);
  const auto camera_snapshot = co_await camera_snapshot_for_turn(self, lease, turn.user_text, turn.manual_text, turn.greeting);

  // From here to the guarded steps nothing suspends, so the new controller is never left unguarded.
  auto controller = std::make_shared<synthesis::SentenceSynthController>(synthesis::SentenceSynthController::Options{
      .stage = self->stages.tts, .route = self->route, .enabled = self->tts_enabled && self->media != nullptr});
  self->active_tts = controller;
  const ActiveTtsRelease release(*self, controller);
  auto timing = turn.timing;
  if (!timing) {
    timing = std::make_shared<telemetry::TurnTiming>(
        telemetry::TurnTimingOptions{.turn_id = lease->scope().turn_id(), .manual_text = turn.manual_text});
  }
  timing->mark("turn_started");
  if (turn.manual_text || turn.greeting) timing->mark("asr_final");

  // The observers run in the synthesis worker's task, or in a disable's, possibly after the body ended.
  const std::weak_ptr<detail::ManagedRuntimeState> weak = self;
  synthesis::TtsPlaybackCallbacks callbacks({
      .on_first_audio = [timing] { timing->mark("tts_first_audio"); },
      .on_playback_started =
          [weak, lease, timing, metadata = turn.metadata] {
            if (auto state = weak.lock()) playback_started(*state, lease, *timing, metadata);
          },
      .on_playback_stopped =
          [weak, lease, metadata = turn.metadata] {
            if (auto state = weak.lock()) playback_stopped(*state, lease, metadata);
          },
  });
  auto session = controller->begin_reply(std::move(callbacks));

  std::string provider = "llm";
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await run_reply(self, lease, turn, camera_snapshot, timing, session);
    provider = "tts";
    co_await session->wait();
    // A switch-off that ended the worker resumes only after this wait: its flush and the end of the
    // turn's playback, reported while the turn is still accepted, come before the latency.
    co_await controller->wait_transitions();
    if (self->accepts(lease)) {
      const auto& scope = lease->scope();
      TurnLatencyEvent event{.stream_id = scope.stream_id(),
                             .turn_id = scope.turn_id(),
                             .sequence = self->sequence(scope),
                             .metadata = turn.metadata,
                             .latency = timing->snapshot()};
      self->publish_event(event);
    }
  } catch (const aio::Cancelled&) {
    failure = std::current_exception();
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto cleanup_failure = co_await cleanup_tts(self, controller);
  // A replaced or stopped turn ends quietly; only an accepted turn reports its failure.
  if (cancelled || !self->accepts(lease)) co_return;
  self->publish_error(lease->scope(), failure, provider);
  if (cleanup_failure) self->publish_error(lease->scope(), cleanup_failure);
}

aio::Coro<std::exception_ptr> ManagedDialogueRuntime::cleanup_tts(
    StatePtr self, std::shared_ptr<synthesis::SentenceSynthController> controller) {
  co_return co_await detail::capture_bounded(detail::disable_synthesis(std::move(controller)),
                                             self->settlement_seconds, "TTS cleanup");
}

void ManagedDialogueRuntime::playback_started(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease,
                                              telemetry::TurnTiming& timing, const JsonObject& metadata) {
  if (!self.accepts(lease)) return;
  const auto& scope = lease->scope();
  if (self.playback_tracker) self.playback_tracker->start(scope.turn_id());
  if (self.initial_playback_guard) self.initial_playback_guard->playback_started();
  timing.mark("playback_started");
  self.publish_event(PlaybackStartedEvent{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = self.sequence(scope), .metadata = metadata});
}

void ManagedDialogueRuntime::playback_stopped(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease,
                                              const JsonObject& metadata) {
  const auto& scope = lease->scope();
  // The tracker's tail starts whether or not the turn is still accepted.
  if (self.playback_tracker) self.playback_tracker->stop(scope.turn_id());
  if (!self.accepts(lease)) return;
  self.publish_event(PlaybackStoppedEvent{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = self.sequence(scope), .metadata = metadata});
}

}  // namespace kelmo::core::runtime
