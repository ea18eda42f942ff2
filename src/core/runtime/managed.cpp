// Construction, the playback routes, event publication and error surfacing.

#include "core/runtime/managed.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "core/platform/text.hpp"
#include "core/runtime/observability.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

using frames::WorkScope;

namespace {

// Milliseconds of audio held before a speech start, handed to recognition with the utterance.
constexpr int LEAD_IN_WINDOW_MS = 200;

using RouteTarget = std::shared_ptr<MediaSwitchRoute::Target>;

// The flags are read when this body runs, not when route_tts was called, so a chunk routed earlier
// but run after refuse_audio or close is dropped without reaching the switch.
aio::Coro<void> route_through(RouteTarget target, AudioChunk chunk) {
  if (!target->closed && !target->audio_refused) co_await target->media->route_tts(std::move(chunk));
}
// Only close stops a drain: after refuse_audio, drain and flush still reach the sink, so audio
// already queued can be finished or cut.
aio::Coro<void> drain_through(RouteTarget target) {
  if (!target->closed) co_await target->media->drain();
}
// The turn gate's flush_output ends here through the route, so after close a turn flush completes
// at once.
aio::Coro<void> flush_through(RouteTarget target) {
  if (!target->closed) co_await target->media->flush();
}

}  // namespace

// Completes without any effect: the chunk is discarded, and there is nothing to drain or flush.
aio::Coro<void> NullPlaybackRoute::route_tts(AudioChunk /*chunk*/) { co_return; }
aio::Coro<void> NullPlaybackRoute::drain() { co_return; }
aio::Coro<void> NullPlaybackRoute::flush() { co_return; }

// The Target starts with both flags false and is shared with every coroutine the route returns, so
// a later refuse_audio or close is seen by coroutines already handed out.
MediaSwitchRoute::MediaSwitchRoute(std::shared_ptr<MediaSwitch> media)
    : target_(std::make_shared<Target>(Target{.media = std::move(media)})) {}

// Each coroutine holds the switch, so it may outlive the route.
aio::Coro<void> MediaSwitchRoute::route_tts(AudioChunk chunk) { return route_through(target_, std::move(chunk)); }
aio::Coro<void> MediaSwitchRoute::drain() { return drain_through(target_); }
aio::Coro<void> MediaSwitchRoute::flush() { return flush_through(target_); }
// One-way: nothing clears the flag. Only route_tts consults it.
void MediaSwitchRoute::refuse_audio() noexcept { target_->audio_refused = true; }
// One-way as well; route_through also checks it, so closing alone is enough to drop routed audio.
void MediaSwitchRoute::close() noexcept { target_->closed = true; }

// The intake pipeline's owner: the runtime, held weakly so that the pipeline (which the runtime owns)
// does not keep it alive. Once the runtime is gone it admits, publishes and accepts nothing.
class IntakeSinkAdaptor final : public IntakePipelineSink {
 public:
  explicit IntakeSinkAdaptor(std::weak_ptr<detail::ManagedRuntimeState> state) : state_(std::move(state)) {}

  // The lock happens on each call. The strong pointer is moved into the runtime's coroutine and
  // keeps the state alive until that coroutine ends. Once the state is gone, the pipeline gets a
  // coroutine that completes at once.
  aio::Coro<void> admit_speech(WorkScope scope) override {
    auto self = state_.lock();
    if (!self) return nothing();
    return ManagedDialogueRuntime::admit_speech(std::move(self), std::move(scope));
  }
  // Events that arrive after the runtime is gone are dropped without a log.
  void publish(IntakePipelineEvent event) override {
    if (auto self = state_.lock()) ManagedDialogueRuntime::publish_from_intake(self, std::move(event));
  }
  // With the runtime gone, the recognised text and its timing are discarded and no turn starts.
  void accept_assistant(WorkScope scope, std::string text, std::shared_ptr<telemetry::TurnTiming> timing) override {
    if (auto self = state_.lock()) {
      ManagedDialogueRuntime::accept_assistant(self, std::move(scope), std::move(text), std::move(timing));
    }
  }

 private:
  // Gives admit_speech a coroutine to return when there is no runtime to admit into.
  static aio::Coro<void> nothing() { co_return; }

  std::weak_ptr<detail::ManagedRuntimeState> state_;
};

ManagedDialogueRuntime::ManagedDialogueRuntime(ConstructionKey /*key*/, ManagedRuntimeOptions options)
    : state_(std::make_shared<detail::ManagedRuntimeState>()) {
  // A null endpoint would only fail later, inside a task; the camera stays optional.
  if (options.transports &&
      (!options.transports->input || !options.transports->output || !options.transports->aec)) {
    throw TypeError("media transports need input, output and aec");
  }
  // NaN and infinity fail isfinite, and zero or negative values fail the second test. For example,
  // 0.0, -1.0 and NaN all raise.
  if (!std::isfinite(options.settlement_seconds) || options.settlement_seconds <= 0) {
    throw ValueError("settlement_seconds must be positive and finite");
  }
  // Checked for every runtime, including one without an emotion configuration.
  if (!options.emotion_clock) throw TypeError("emotion clock must be callable");

  auto& s = *state_;
  s.stages = std::move(options.stages);
  if (options.transports) s.transports = std::make_shared<const MediaTransports>(std::move(*options.transports));
  s.system_prompt = std::move(options.system_prompt);
  s.metadata = std::move(options.metadata);
  s.command_runtime = command::CommandRuntime::from_commands(options.commands);
  s.emotion = std::move(options.emotion);
  s.emotion_clock = std::move(options.emotion_clock);
  s.playback_tracker = std::move(options.playback_tracker);
  s.initial_playback_guard = std::move(options.initial_playback_guard);
  s.gateway_close = std::move(options.gateway_close);
  s.settlement_seconds = options.settlement_seconds;

  // Identities must exist before the greeting plan and the turn gate, because both read from them.
  s.identities = std::make_shared<frames::IdentitySource>();
  s.sequences = std::make_shared<frames::StreamSequence>();
  // Always engaged: an absent options.history is passed as nullopt to the history's own
  // constructor rather than leaving s.history empty.
  s.history.emplace(options.history);
  s.camera_config = options.camera;
  s.greeting = conversation::plan_greeting(options.greeting, *s.identities);

  // Callbacks hold the state weakly. A strong capture would make the state own, through the camera
  // keeper, a pointer to itself.
  std::weak_ptr<detail::ManagedRuntimeState> weak = state_;
  CameraKeeperOptions camera_options;
  // Unset leaves camera_options at the keeper's own default.
  if (options.camera_settlement_seconds) camera_options.settlement_seconds = *options.camera_settlement_seconds;
  // A fault reported after the runtime is gone is ignored.
  camera_options.on_fault = [weak](const MediaError& fault, const std::string& turn_id, std::int64_t generation) {
    if (auto self = weak.lock()) on_camera_fault(self, fault, turn_id, generation);
  };
  // The keeper is built in every case, with a null camera for a text-only agent or one whose
  // transports carry no camera.
  s.camera = std::make_shared<CameraKeeperController>(s.transports ? s.transports->camera : nullptr,
                                                      std::move(camera_options));

  // media_route is kept beside route so that the teardown can refuse and close it; route is the
  // type the synthesis side sees.
  if (s.transports) {
    s.media = std::make_shared<MediaSwitch>(s.transports);
    s.media_route = std::make_shared<MediaSwitchRoute>(s.media);
    s.route = s.media_route;
  } else {
    s.route = std::make_shared<NullPlaybackRoute>();
  }
  // The flush closure holds its own copy of the route, so the gate can flush without going through
  // the state.
  s.arbiter = std::make_shared<TurnGateArbiter>(TurnGateArbiter::Options{
      .session_id = s.identities->session_id(),
      .flush_output = [route = s.route]() { return route->flush(); },
  });

  // A text-only runtime stops here, and intake_pipeline and input_control stay null. The VAD check
  // below applies only to voice media.
  if (!s.transports) return;
  if (!s.stages.vad) throw ValueError("voice media requires a VAD stage");
  // process_near_end holds the media switch strongly, while the sink reaches the runtime only
  // through the weak pointer.
  s.intake_pipeline = std::make_shared<ContinuousIntakePipeline>(ContinuousIntakePipeline::Options{
      .input_source = s.transports->input,
      .process_near_end = [media = s.media](const AudioChunk& chunk) { return media->process_near_end(chunk); },
      .vad = s.stages.vad,
      .asr = s.stages.asr,
      .sink = std::make_shared<IntakeSinkAdaptor>(weak),
      .identities = s.identities,
      .sequences = s.sequences,
      .voice_stream_id = std::string(VOICE_STREAM_ID),
      .lead_in_window_ms = LEAD_IN_WINDOW_MS,
      .initial_playback_guard = s.initial_playback_guard,
  });
  // The microphone controller drives the pipeline built just above, so it must come after it.
  s.input_control = std::make_shared<controls::MicInputController>(s.intake_pipeline);
}

// Settings that DerivedAgentConfig does not carry keep ManagedRuntimeOptions' defaults: 1.5 s
// settlement, monotonic_seconds as the emotion clock, and no camera settlement override.
std::shared_ptr<ManagedDialogueRuntime> create_managed_runtime(protocols::DerivedAgentConfig derived) {
  return std::make_shared<ManagedDialogueRuntime>(ConstructionKey(), ManagedRuntimeOptions{
                                                                         .stages = std::move(derived.stages),
                                                                         .transports = std::move(derived.transports),
                                                                         .system_prompt = std::move(derived.system_prompt),
                                                                         .greeting = std::move(derived.greeting),
                                                                         .history = std::move(derived.history),
                                                                         .camera = derived.camera,
                                                                         .metadata = std::move(derived.metadata),
                                                                         .commands = std::move(derived.commands),
                                                                         .emotion = std::move(derived.emotion),
                                                                         .playback_tracker = std::move(derived.playback_tracker),
                                                                         .initial_playback_guard =
                                                                             std::move(derived.initial_playback_guard),
                                                                         .gateway_close = std::move(derived.gateway_close),
                                                                     });
}

// ---------------------------------------------------------------------------------------------------
// Publication.

namespace detail {

// The two builders make the same kind of error; the separate names only mark the failing
// operation's kind.
KelmoSdkError lifecycle_error(std::string message) { return KelmoSdkError::from_safe_message(std::move(message)); }

KelmoSdkError settlement_error(std::string message) { return KelmoSdkError::from_safe_message(std::move(message)); }

StructuredErrorPtr structured(const std::exception_ptr& failure) { return normalize_error(failure); }

// Once session_valid is false, every event is dropped, error events and their log line included.
void ManagedRuntimeState::publish_event(const AgentEvent& event) {
  if (!session_valid) return;
  // The log line comes first: a failing listener may consume the event.
  if (const auto* error = std::get_if<ErrorEvent>(&event)) {
    log_structured_error(*error->error, error->stream_id, error->turn_id);
  }
  events.publish(event);
}

// An empty provider optional selects the plain structured form. Each published error takes the
// next sequence number of the scope's stream.
void ManagedRuntimeState::publish_error(const WorkScope& scope, const std::exception_ptr& failure,
                                        std::optional<std::string> provider) {
  if (!session_valid) return;
  auto error = provider ? normalize_error(failure, {.source = "provider", .provider = std::move(provider), .fatal = false})
                        : structured(failure);
  publish_event(ErrorEvent{
      .stream_id = scope.stream_id(),
      .turn_id = scope.turn_id(),
      .sequence = sequence(scope),
      .error = std::move(error),
  });
}

// Duplicates are keyed by turn_id alone. For example, a second final transcript for turn "t1" adds
// no ledger entry, though publish_from_intake still publishes it. The insert follows the record,
// so a throwing record_final leaves the turn free to record again.
void ManagedRuntimeState::record_user(const WorkScope& scope, std::string text, JsonObject metadata) {
  if (recorded_users.contains(scope.turn_id())) return;
  ledger.record_final({.turn_id = scope.turn_id(), .role = "user", .content = std::move(text), .metadata = std::move(metadata)});
  recorded_users.insert(scope.turn_id());
}

// Each call advances the stream's counter, so it is called only for an event that is actually
// published.
std::int64_t ManagedRuntimeState::sequence(const WorkScope& scope) { return sequences->next(scope.stream_id()); }

bool ManagedRuntimeState::accepts(const TurnLeasePtr& lease) const { return session_valid && arbiter->accepts(lease); }

// "stopped" is tested first, so a stopped agent reports that. A created agent gets "not running".
void ManagedRuntimeState::require_running() const {
  if (state == LifecycleState::stopped) throw lifecycle_error("agent is stopped");
  if (state != LifecycleState::running) throw lifecycle_error("agent is not running");
}

void ManagedRuntimeState::require_not_stopped() const {
  if (state == LifecycleState::stopped) throw lifecycle_error("agent is stopped");
}

}  // namespace detail

// Not gated by lifecycle state: messages stay readable before start and after stop.
std::vector<ConversationMessage> ManagedDialogueRuntime::do_get_messages() const { return state_->ledger.snapshot(); }

Unsubscribe ManagedDialogueRuntime::do_on_event(AgentEventListener listener) {
  state_->require_not_stopped();
  return state_->events.subscribe(std::move(listener));
}

// The instance form of the sink operation, over this runtime's own state.
void ManagedDialogueRuntime::publish(IntakePipelineEvent event) { publish_from_intake(state_, std::move(event)); }

// The scope is built from the identities' current session and input generation, together with the
// transcript's own stream and turn ids.
void ManagedDialogueRuntime::publish_from_intake(const StatePtr& state, IntakePipelineEvent event) {
  auto& self = *state;
  if (!self.session_valid) return;
  if (auto* final = std::get_if<TranscriptFinalEvent>(&event)) {
    const WorkScope scope({
        .session_id = self.identities->session_id(),
        .input_generation = self.identities->input_generation(),
        .stream_id = final->stream_id,
        .turn_id = final->turn_id,
    });
    // Every final transcript is recorded, a blank one too, before any listener sees it.
    self.record_user(scope, final->text, final->metadata);
    // Only speech finals cancel capture work. A blank final from another source is recorded and
    // published, and its capture is left alone.
    if (final->source == "speech" && platform::is_blank(final->text)) {
      // No reply follows a blank utterance, so its snapshot is not needed.
      cancel_camera_capture_work(state, scope);
    }
  }
  // Every intake event, final or not, reaches listeners through publish_event, converted to the
  // matching AgentEvent alternative.
  std::visit([&self](auto&& e) { self.publish_event(AgentEvent(std::move(e))); }, std::move(event));
}

// Started once per pipeline. It publishes no more than one event, and only if the pipeline ever
// reports a failure.
aio::Coro<void> ManagedDialogueRuntime::watch_input_failure(StatePtr self,
                                                           std::shared_ptr<ContinuousIntakePipeline> pipeline) {
  auto failure = co_await pipeline->wait_failure();
  if (!self->session_valid) co_return;
  // The pipeline is faulted for good: this is its one error event, which belongs to no turn.
  ErrorEvent event{.stream_id = std::string(VOICE_STREAM_ID), .error = detail::structured(failure)};
  self->publish_event(event);
}

}  // namespace kelmo::core::runtime
