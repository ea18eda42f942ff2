#pragma once
// ManagedDialogueRuntime: the operational runtime behind the public agent. One instance serves one
// agent session from construction to stop: it owns every long-lived component of the conversation
// (identities, sequences, event sink, ledger, history, camera keeper, media switch, turn gate,
// continuous intake and its microphone control), admits text and voice turns through the turn gate,
// publishes the ordered public events and starts and stops the agent within bounded deadlines.
//
// All mutable state lives in one `detail::ManagedRuntimeState` held by shared_ptr; the runtime object
// is a handle on it. Every task the runtime starts, and every coroutine its operations return, holds
// that pointer, so dropping the handle (or a stop that timed out) never leaves a task on freed memory.
// Components that call back into the runtime (the intake pipeline's sink, the camera keeper's fault
// callback) hold it weakly and do nothing once it is gone.
//
// Used from the one event loop only.

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/command/contract.hpp"
#include "core/command/runtime.hpp"
#include "core/controls/mic_input.hpp"
#include "core/conversation/greeting.hpp"
#include "core/conversation/history.hpp"
#include "core/conversation/messages.hpp"
#include "core/frames/identity.hpp"
#include "core/media/playback_tracker.hpp"
#include "core/platform/clock.hpp"
#include "core/protocols/configuration.hpp"
#include "core/protocols/stages.hpp"
#include "core/runtime/camera_keeper.hpp"
#include "core/runtime/intake_pipeline.hpp"
#include "core/runtime/media_switch.hpp"
#include "core/runtime/sequenced_events.hpp"
#include "core/runtime/turn_gate.hpp"
#include "core/synthesis/synth_control.hpp"
#include "core/telemetry/timing.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/loop.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/agent.hpp"
#include "kelmo/error.hpp"
#include "kelmo/contracts/command.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/events.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"
#include "kelmo/contracts/messages.hpp"

namespace kelmo::core::runtime {

inline constexpr double DEFAULT_SETTLEMENT_SECONDS = 1.5;
// The stream of every voice turn; also the stream of voice-input error events.
inline constexpr std::string_view VOICE_STREAM_ID = "voice-input";

class ManagedDialogueRuntime;
struct ManagedDialogueRuntimeTestAccess;

// The passkey of the runtime's constructor: only the internal construction function and the tests'
// access can make one, so no other code can build a runtime.
class ConstructionKey {
 private:
  ConstructionKey() = default;
  friend std::shared_ptr<ManagedDialogueRuntime> create_managed_runtime(protocols::DerivedAgentConfig derived);
  friend struct ManagedDialogueRuntimeTestAccess;
};

// The runtime's settings, built with designated initialisers; the fields without a default are required.
struct ManagedRuntimeOptions {
  protocols::StageSet stages;
  // Absent: a text-only agent (no voice input, a no-op playback route). Given: input, output and aec
  // are required; the camera is optional.
  std::optional<MediaTransports> transports;
  std::string system_prompt;
  GreetingConfig greeting;
  std::optional<HistoryConfig> history;
  CameraConfig camera;
  JsonObject metadata;
  std::optional<CommandsConfig> commands = std::nullopt;
  std::optional<protocols::RuntimeEmotionConfig> emotion = std::nullopt;
  std::shared_ptr<media::PlaybackTracker> playback_tracker = nullptr;
  std::shared_ptr<protocols::InitialPlaybackGuardControl> initial_playback_guard = nullptr;
  // Called once, last but for the camera, at stop.
  protocols::GatewayClose gateway_close = nullptr;
  // Bound of every settlement and cleanup wait and of stop.
  double settlement_seconds = DEFAULT_SETTLEMENT_SECONDS;
  platform::MonotonicClock emotion_clock = platform::monotonic_seconds;
  // Absent: the camera keeper's own default.
  std::optional<double> camera_settlement_seconds = std::nullopt;
};

// The playback route of a runtime without media endpoints: every operation completes at once.
class NullPlaybackRoute final : public synthesis::PlaybackRoute {
 public:
  aio::Coro<void> route_tts(AudioChunk chunk) override;
  aio::Coro<void> drain() override;
  aio::Coro<void> flush() override;
};

// The playback route over the media switch: far-end reference and output sink. Once audio is refused
// (a stop began), routed audio is dropped while flush and drain still reach the sink, so a host that
// let go hears nothing more. Once closed, every call completes at once without reaching the switch,
// so nothing calls a sink that was stopped or an echo canceller that was released.
class MediaSwitchRoute final : public synthesis::PlaybackRoute {
 public:
  explicit MediaSwitchRoute(std::shared_ptr<MediaSwitch> media);

  aio::Coro<void> route_tts(AudioChunk chunk) override;
  aio::Coro<void> drain() override;
  aio::Coro<void> flush() override;
  // Both also hold for calls made before and not yet run.
  void refuse_audio() noexcept;
  void close() noexcept;

  struct Target {
    std::shared_ptr<MediaSwitch> media;
    bool audio_refused = false;
    bool closed = false;
  };

 private:
  std::shared_ptr<Target> target_;
};

namespace detail {

enum class LifecycleState { created, running, stopped };

// The values of one assistant turn, as its kind of turn (text, voice, greeting) passes them.
struct TurnValues {
  std::optional<std::string> user_text;
  JsonObject metadata;
  bool manual_text = false;
  std::optional<conversation::GreetingPlan> greeting = std::nullopt;
  // The static greeting's text: the reply without a model request.
  std::optional<std::string> fixed_reply = std::nullopt;
  // A voice turn's timing from the intake pipeline; absent: the turn makes its own.
  std::shared_ptr<telemetry::TurnTiming> timing = nullptr;
};

// The settled result of one tool-call id within one turn.
struct CommandLedgerEntry {
  std::string name;
  std::string arguments_json;
  std::string result_content;
};
using CommandLedger = std::unordered_map<std::string, CommandLedgerEntry>;

// One capture scheduled for a voice turn: the turn's scope and the task that takes its snapshot.
struct CameraCaptureWork {
  frames::WorkScope scope;
  aio::Task<std::optional<CameraSnapshot>> task;
};

// What one emotion job classifies and where it reports: copies, so the job outlives its turn.
struct EmotionJob {
  std::int64_t generation;
  protocols::RuntimeEmotionConfig emotion;
  frames::WorkScope scope;
  std::shared_ptr<CancellationSignal> signal;
  std::string utterance;
  std::string source;  // "text" or "speech"
  JsonObject metadata;
};

// The pending admission of the latest voice turn.
struct SpeechAdmission {
  frames::WorkScope scope;
  IncomingAdmissionPtr admission;
};

// Everything the runtime changes after construction, shared with its tasks.
struct ManagedRuntimeState {
  // Handed in; the stages, tracker, guard and close operation stay the caller's.
  protocols::StageSet stages;
  std::shared_ptr<const MediaTransports> transports;
  std::string system_prompt;
  JsonObject metadata;
  std::optional<command::CommandRuntime> command_runtime;
  std::optional<protocols::RuntimeEmotionConfig> emotion;
  platform::MonotonicClock emotion_clock;
  std::shared_ptr<media::PlaybackTracker> playback_tracker;
  std::shared_ptr<protocols::InitialPlaybackGuardControl> initial_playback_guard;
  protocols::GatewayClose gateway_close;
  double settlement_seconds = DEFAULT_SETTLEMENT_SECONDS;

  // Owned for life.
  std::shared_ptr<frames::IdentitySource> identities;
  std::shared_ptr<frames::StreamSequence> sequences;
  SequencedEventSink events;
  conversation::ConversationMessageLedger ledger;
  std::optional<conversation::BoundedConversationHistory> history;
  CameraConfig camera_config;
  std::optional<conversation::GreetingPlan> greeting;

  // Lifecycle and turns.
  LifecycleState state = LifecycleState::created;
  aio::Lock admission_lock;
  aio::Task<void> start_task;  // empty: none
  bool start_begun = false;    // a start step ran or runs: components may be running
  aio::Task<void> stop_task;   // empty: no stop has begun
  std::optional<double> stop_deadline;
  // Set when the first stop begins: public calls then wait no longer than `stop_deadline`.
  aio::Event stop_begun;
  aio::Task<void> camera_stop_task;
  std::exception_ptr stop_error;
  bool session_valid = true;
  bool mic_input_enabled = true;
  bool tts_enabled = true;
  std::unordered_set<aio::TaskRef> background;
  std::unordered_set<std::string> recorded_users;
  std::optional<SpeechAdmission> speech_admission;
  bool user_input_seen = false;
  std::shared_ptr<synthesis::SentenceSynthController> active_tts;
  std::int64_t emotion_generation = 0;
  aio::Task<void> active_emotion;
  bool camera_fault_reported = false;
  // The current voice turn's capture; compared by identity, so a turn never clears a newer one.
  std::shared_ptr<const CameraCaptureWork> camera_capture_work;

  // Components.
  std::shared_ptr<CameraKeeperController> camera;
  std::shared_ptr<MediaSwitch> media;
  std::shared_ptr<synthesis::PlaybackRoute> route;
  std::shared_ptr<MediaSwitchRoute> media_route;  // `route` with media endpoints; closed by the teardown
  std::shared_ptr<TurnGateArbiter> arbiter;
  std::shared_ptr<ContinuousIntakePipeline> intake_pipeline;
  std::shared_ptr<controls::MicInputController> input_control;

  // Publication (gated by `session_valid`).
  // The single exit of every public event; an error event is logged before it is delivered.
  void publish_event(const AgentEvent& event);
  // One error event on the scope's stream: with a provider, normalised with source "provider".
  void publish_error(const frames::WorkScope& scope, const std::exception_ptr& failure,
                     std::optional<std::string> provider = std::nullopt);
  // Records a turn's user message once; a failed record leaves the turn unmarked.
  void record_user(const frames::WorkScope& scope, std::string text, JsonObject metadata);
  std::int64_t sequence(const frames::WorkScope& scope);
  [[nodiscard]] bool accepts(const TurnLeasePtr& lease) const;

  // Background tasks: in the set until their done callback has run.
  void track(const aio::TaskRef& task, const std::shared_ptr<ManagedRuntimeState>& self);

  // State guards: KelmoSdkError "agent is stopped" / "agent is not running".
  void require_running() const;
  void require_not_stopped() const;
};

using StatePtr = std::shared_ptr<ManagedRuntimeState>;

// A non-fatal KelmoSdkError with a fixed safe message.
KelmoSdkError lifecycle_error(std::string message);
// A non-fatal KelmoSdkError: the operation label followed by " did not settle", built by the caller.
KelmoSdkError settlement_error(std::string message);
// The structured, non-fatal form of any failure; a cancellation passes unchanged.
StructuredErrorPtr structured(const std::exception_ptr& failure);

// Runs `work` as a task of its own and waits for it for at most `seconds`, cancelling nothing: its
// result or failure; on overrun the settlement error of `operation` while the task goes on. Only the
// caller's own cancellation leaves as a cancellation, and it ends only the wait: a work that ended
// cancelled although nobody cancelled the caller failed, with the StateError "<operation> was
// cancelled" whose cause is that cancellation.
template <class T>
aio::Coro<T> with_deadline(aio::Task<T> task, double seconds, std::string operation) {
  const bool settled = co_await aio::wait_settled(task.ref(), seconds);
  if (!settled) throw settlement_error(operation + " did not settle");
  if (task.cancelled()) throw StateError(operation + " was cancelled", task.state()->failure());
  co_return task.result();
}
template <class T>
aio::Coro<T> with_deadline(aio::Coro<T> work, double seconds, std::string operation) {
  auto task = aio::create_task(std::move(work));
  co_return co_await with_deadline(std::move(task), seconds, std::move(operation));
}

// `with_deadline` that hands back its failure (null on success); only the caller's cancellation
// leaves it.
aio::Coro<std::exception_ptr> capture_bounded(aio::Coro<void> work, double seconds, std::string operation);
// Switches the synthesis controller off; holds it until the switch has ended.
aio::Coro<void> disable_synthesis(std::shared_ptr<synthesis::SentenceSynthController> controller);

// The checks of every language-model frame: TypeError "LLM stage emitted the wrong frame kind", then
// "LLM frame must have exactly one terminal flag".
void require_llm_frame(const protocols::TextStageFrame& frame);
// The message the model receives for a refused tool call.
std::string_view command_rejection_message(command::CommandRejectionReason reason);
// The tool-result texts: {"ok":..,"message":..,"data":..} (message and data only when present) and
// {"ok":false,"message":..}, compact, non-ASCII as itself. ValueError "command result data must not
// contain non-finite numbers" for a NaN or an infinity anywhere in the data.
std::string command_result_json(const CommandResult& result);
std::string command_failure_json(std::string_view message);
// Whole milliseconds between two readings, ties to even; 0 for a negative or non-finite span, the
// largest int64 beyond its range.
std::int64_t emotion_latency_ms(double started_at, double finished_at) noexcept;

// How a public call hands on its task's failure.
enum class TaskFailure { structured, unchanged };
// The one wait of every public call over a task of the runtime's (`label` names the call: "start",
// "camera control", ...). Only the caller's own cancellation leaves as a cancellation, and it never
// reaches the task. Once a stop has begun it waits no longer than the stop's deadline, leaving the
// task running, and raises "agent stopped during <label>" whatever the task's outcome. Before a stop,
// a task that ended cancelled although nobody cancelled the caller (a later switch aborted its work)
// raises "<label> was cancelled", and a failure is raised as `failure` says.
aio::Coro<void> await_public_task(StatePtr self, aio::Task<void> task, std::string label,
                                  TaskFailure failure = TaskFailure::structured);
// Completes once the background set is empty; each pass waits for a snapshot, then yields once so
// the done callbacks run. An empty set returns without yielding.
aio::Coro<void> wait_idle(StatePtr self);

}  // namespace detail

// The public agent itself: the facade's operations are this runtime's private overrides.
class ManagedDialogueRuntime : public VoiceDialogueAgent {
 public:
  // Builds the runtime; checks, in this order: TypeError "media transports need input, output and aec";
  // ValueError "settlement_seconds must be positive and finite"; TypeError "emotion clock must be
  // callable"; the owned components' own checks; ValueError "voice media requires a VAD stage" (after
  // the camera keeper, the switch and the turn gate exist). Starts nothing; needs no running loop.
  ManagedDialogueRuntime(ConstructionKey key, ManagedRuntimeOptions options);
  // An agent that was not stopped is stopped here, without waiting and without raising. Before any
  // start it is only marked stopped, so a start still pending is refused. A started one, on a running
  // loop, runs its teardown as a task whose failure goes to the error log; without one (the loop has
  // ended and cancelled its tasks) it is only marked stopped.
  ~ManagedDialogueRuntime() override;
  ManagedDialogueRuntime(const ManagedDialogueRuntime&) = delete;
  ManagedDialogueRuntime& operator=(const ManagedDialogueRuntime&) = delete;

  // The facade's operations, also where a private helper below shares one of their names.
  using VoiceDialogueAgent::get_messages;
  using VoiceDialogueAgent::on_event;
  using VoiceDialogueAgent::set_camera_enabled;
  using VoiceDialogueAgent::set_mic_input_enabled;
  using VoiceDialogueAgent::set_tts_enabled;
  using VoiceDialogueAgent::start;
  using VoiceDialogueAgent::stop;
  using VoiceDialogueAgent::submit_text;

  // Tracked background tasks whose end has not been processed yet (for soak measurements).
  [[nodiscard]] std::size_t background_task_count() const noexcept;

  // The intake pipeline's sink operations.
  aio::Coro<void> admit_speech(frames::WorkScope scope);
  // Speech and transcript events: a final transcript's user message is recorded before it is published.
  void publish(IntakePipelineEvent event);
  void accept_assistant(frames::WorkScope scope, std::string text, std::shared_ptr<telemetry::TurnTiming> timing);

 private:
  friend struct ManagedDialogueRuntimeTestAccess;
  friend class IntakeSinkAdaptor;

  // Runs the one shared start step (camera keeper's runtime, microphone input when wanted, then
  // "running" with the intake failure watch and the greeting). A failed step leaves the agent
  // "created" for a retry, as does a step that ended cancelled. KelmoSdkError "stopped
  // agent cannot be restarted" after stop, "agent stopped during start" when a stop overtook it. The
  // step follows the host's switches made meanwhile: a camera start the host's own switch aborted is
  // no failure, and the microphone ends as last switched, unless voice input ended meanwhile (a
  // failed switch-off): that ends voice input, not the start.
  aio::Coro<void> do_start() override;
  // Marks the agent stopped and runs the one teardown; waits for it until the deadline fixed by the
  // first stop. Raises the camera keeper's stop fault or "agent stop did not settle" at the deadline,
  // or the structured failure of the teardown; every later call raises that same object.
  aio::Coro<void> do_stop() override;
  // Runs one text turn on "manual-text": records and publishes the transcript, replaces a running
  // turn, and returns once the turn has ended (its failures become error events). Blank text on a
  // running agent does nothing. Raises, unchanged: TypeError "text must be a string" for text that is
  // not valid UTF-8; "agent is stopped" / "agent is not running"; "turn_id has already been
  // submitted"; the turn gate's refusals; "turn replacement did not settle"; a replaced turn's
  // teardown failure.
  aio::Coro<void> do_submit_text(std::string text, SubmitTextOptions options) override;
  // The switches record the wish under the admission lock and, while running, apply it through the
  // owning component in a task of its own, calling the component's switch under the lock so that a
  // switch-off ends an open in progress at once; before start the start step applies the
  // microphone's, and a microphone switch-off still ends the open the start step has in progress.
  // "agent is stopped" after stop; "agent stopped during <mic input|synth|camera> control" when a
  // stop began while the change was applied, "<label> was cancelled" when a later switch aborted it;
  // a component's failure in structured form (the camera keeper's unchanged before start). Only the
  // caller's own cancellation leaves as a cancellation.
  // Without media endpoints the synthesis switch only records the wish: nothing is ever spoken.
  aio::Coro<void> do_set_mic_input_enabled(bool enabled) override;
  aio::Coro<void> do_set_tts_enabled(bool enabled) override;
  aio::Coro<void> do_set_camera_enabled(bool enabled) override;
  // The ledger's snapshot, in any state.
  [[nodiscard]] std::vector<ConversationMessage> do_get_messages() const override;
  // Subscribes to the event sink; KelmoSdkError "agent is stopped" once stopped.
  Unsubscribe do_on_event(AgentEventListener listener) override;

  using StatePtr = detail::StatePtr;

  // Publication.
  static void publish_from_intake(const StatePtr& self, IntakePipelineEvent event);
  static aio::Coro<void> watch_input_failure(StatePtr self, std::shared_ptr<ContinuousIntakePipeline> pipeline);

  // Lifecycle.
  static aio::Coro<void> start(StatePtr self);
  static aio::Coro<void> start_once(StatePtr self);
  // Brings the microphone to the host's current wish, following switches made meanwhile, until
  // voice input has ended; a switch that ends voice input, and an open that a host's switch-off
  // ended, are no failure of the start step.
  static aio::Coro<void> follow_mic_wish(StatePtr self);
  // The camera keeper's runtime start; a device start that the host's own later switch-off aborted
  // is no failure of the start step.
  static aio::Coro<void> start_camera_runtime(StatePtr self);
  static aio::Coro<void> stop(StatePtr self);
  // The first stop's part that does not wait: marks the agent stopped and starts the teardown.
  static void begin_stop(const StatePtr& self);
  // Marks the agent stopped: from now on nothing is admitted or published.
  static void mark_stopped(detail::ManagedRuntimeState& self) noexcept;
  static aio::Coro<void> stop_and_close(StatePtr self, aio::Task<void> camera_stop);
  static aio::Coro<void> stop_once(StatePtr self, aio::Task<void> camera_stop);

  // Turn admission.
  static aio::Coro<void> submit_text(StatePtr self, std::string text, SubmitTextOptions options);
  static aio::Coro<void> admit_speech(StatePtr self, frames::WorkScope scope);
  static void accept_assistant(const StatePtr& self, frames::WorkScope scope, std::string text,
                               std::shared_ptr<telemetry::TurnTiming> timing);
  static aio::Coro<void> accept_speech(StatePtr self, frames::WorkScope scope, std::string text,
                                       std::shared_ptr<telemetry::TurnTiming> timing);
  static aio::Coro<std::optional<InterruptionDecision>> settle_admission(StatePtr self, IncomingAdmissionPtr admission);
  static void publish_interruption(detail::ManagedRuntimeState& self, const std::optional<InterruptionDecision>& decision);
  static aio::Coro<void> run_greeting(StatePtr self, conversation::GreetingPlan plan);

  // Public controls.
  static aio::Coro<void> set_mic_input_enabled(StatePtr self, bool enabled);
  static aio::Coro<void> set_tts_enabled(StatePtr self, bool enabled);
  static aio::Coro<void> set_camera_enabled(StatePtr self, bool enabled);

  // Activation: the turn gate runs the turn in its runner task; the caller waits for that task's end.
  static aio::Coro<void> activate_and_wait(StatePtr self, IncomingAdmissionPtr admission, detail::TurnValues turn);
  static aio::Coro<void> run_turn(StatePtr self, TurnLeasePtr lease, detail::TurnValues turn);

  // The owned assistant turn.
  static aio::Coro<void> run_owned_assistant(StatePtr self, TurnLeasePtr lease, detail::TurnValues turn);
  // The bounded switch-off of the turn's synthesis: its failure or settlement error, else null.
  static aio::Coro<std::exception_ptr> cleanup_tts(StatePtr self,
                                                   std::shared_ptr<synthesis::SentenceSynthController> controller);
  static void playback_started(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease,
                               telemetry::TurnTiming& timing, const JsonObject& metadata);
  static void playback_stopped(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease,
                               const JsonObject& metadata);

  // The reply loop.
  static aio::Coro<void> run_reply(StatePtr self, TurnLeasePtr lease, const detail::TurnValues& turn,
                                   std::optional<CameraSnapshot> camera_snapshot,
                                   std::shared_ptr<telemetry::TurnTiming> timing,
                                   std::shared_ptr<synthesis::TtsReplySession> tts);
  static std::vector<protocols::StageMessage> messages_for_llm(const detail::ManagedRuntimeState& self,
                                                               const std::optional<std::string>& user_text,
                                                               const std::optional<conversation::GreetingPlan>& greeting,
                                                               const std::optional<CameraSnapshot>& camera_snapshot);
  static void finalize_reply(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease, const std::string& reply,
                             const detail::TurnValues& turn);

  // Tool calls: the tool-result content, or absent when the turn has gone.
  static aio::Coro<std::optional<std::string>> run_command(StatePtr self, TurnLeasePtr lease,
                                                           const command::CommandRuntime& command_runtime,
                                                           protocols::LlmToolCallRef tool_call,
                                                           detail::CommandLedger& ledger, const JsonObject& metadata);
  static aio::Coro<CommandResult> invoke_handler(CommandHandler handler, CommandCall call, CommandContext context);

  // Voice-turn camera capture. The schedule runs as a loop callback after a voice turn's admission.
  static void schedule_camera_capture(const StatePtr& self, const frames::WorkScope& scope);
  static aio::Coro<std::optional<CameraSnapshot>> capture_for_speech(StatePtr self, frames::WorkScope scope);
  // The turn's snapshot: only a voice turn (user text, not manual, no greeting) waits, shielded, for
  // its own capture; a failure of the capture task and the turn's cancellation propagate.
  static aio::Coro<std::optional<CameraSnapshot>> camera_snapshot_for_turn(
      StatePtr self, TurnLeasePtr lease, std::optional<std::string> user_text, bool manual_text,
      std::optional<conversation::GreetingPlan> greeting);
  // Without a scope: whatever work is current. Never waits for the camera.
  static void cancel_camera_capture_work(const StatePtr& self, const std::optional<frames::WorkScope>& scope,
                                         bool preserve_completed = false);
  static aio::Coro<void> cancel_camera_capture_without_blocking(StatePtr self, frames::WorkScope scope);
  static bool camera_scope_is_current(const detail::ManagedRuntimeState& self, const frames::WorkScope& scope);
  static void on_camera_fault(const StatePtr& self, const MediaError& fault, const std::string& turn_id,
                              std::int64_t generation);
  // At most one camera fault is published in the runtime's life, none after stop began.
  static void report_camera_fault(const StatePtr& self, StructuredErrorPtr error, const std::string& turn_id,
                                  std::int64_t generation);

  // The emotion side job: one classification per turn with user text; only the latest job publishes.
  static void maybe_start_emotion_job(const StatePtr& self, const TurnLeasePtr& lease,
                                      std::optional<std::string> utterance, JsonObject metadata, bool manual_text);
  static aio::Coro<void> run_emotion_job(StatePtr self, detail::EmotionJob job);
  static void cancel_emotion_job(detail::ManagedRuntimeState& self);
  static bool emotion_is_current(const detail::ManagedRuntimeState& self, std::int64_t generation);

  StatePtr state_;
};

// The internal construction function: the runtime over the derived configuration's twelve fields,
// with the default settlement time, the monotonic emotion clock and the camera keeper's own settlement.
std::shared_ptr<ManagedDialogueRuntime> create_managed_runtime(protocols::DerivedAgentConfig derived);

}  // namespace kelmo::core::runtime
