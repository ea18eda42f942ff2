#pragma once
// DialogueRuntime: a minimal explicit-control walking skeleton for validating stages and media
// endpoints with fakes. It runs text turns (the latest wins) and one finite pass over the microphone,
// over any stage implementations, and publishes the public events with per-stream sequence numbers.
// It publishes no error events and logs nothing: a failure inside a turn reaches whoever opened it.
//
// For finite sources only: the voice pass holds all microphone audio until it ends, and a turn holds
// its whole reply and all of its audio before playback starts. Nothing in the library creates it.
//
// Used from the event loop only. It is shared_ptr-owned because its tasks (the voice-input task, the
// turn task, the teardown task) hold it.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames/identity.hpp"
#include "core/protocols/stages.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/media_switch.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/events.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"
#include "kelmo/contracts/messages.hpp"

namespace kelmo::core::runtime {

struct DialogueRuntimeTestAccess;

class DialogueRuntime : public std::enable_shared_from_this<DialogueRuntime> {
 public:
  struct Options {
    protocols::StageSet stages;
    // Absent: a text-only runtime. Given: the stage set needs a VAD stage.
    std::optional<MediaTransports> transports = std::nullopt;
    // Absent: a new source with a fresh session id.
    std::shared_ptr<frames::IdentitySource> identity_source = nullptr;
    std::string voice_stream_id = "voice-input";
  };

  // Refuses, in this order: an empty voice stream id ("voice_stream_id must not be empty"),
  // transports without a VAD stage ("voice media requires a VAD stage"), both ValueErrors; transports
  // missing an endpoint (TypeError "media transports need input, output and aec"). The stages, the
  // transports and a given identity source are borrowed and never closed; only the media endpoints
  // are stopped and released at stop. Needs no running loop.
  static std::shared_ptr<DialogueRuntime> create(Options options);

  DialogueRuntime(const DialogueRuntime&) = delete;
  DialogueRuntime& operator=(const DialogueRuntime&) = delete;

  // Starts the microphone source (when there are transports), then runs. With microphone input
  // enabled it also begins an input generation and starts the one finite voice pass as a task of its
  // own. Nothing while running; after stop, KelmoSdkError "stopped agent cannot be restarted". A
  // failed microphone start leaves the runtime "created", and the next start tries again.
  aio::Coro<void> start();
  // Marks the runtime stopped and runs one teardown task: ends the voice pass, cancels the turn,
  // flushes and stops the media endpoints, empties the listeners. Every call waits for that task
  // without being able to cancel it and raises its failure (the same object for every call).
  aio::Coro<void> stop();
  // Returns once there is neither an unfinished voice pass nor an unfinished turn. Raises the first
  // failure of either (a turn cancelled before its first step counts as a cancellation); cancelling
  // the caller cancels them.
  aio::Coro<void> wait_idle();

  // Opens a text turn on "manual-text" that replaces the running turn, and returns once it has ended
  // (a turn replaced or stopped ends normally). Blank text does nothing. Refuses, in this order: a
  // runtime not running (KelmoSdkError "agent must be running"), text that is not valid UTF-8
  // (TypeError "text must be a string"). The turn's failure reaches the caller unchanged.
  aio::Coro<void> submit_text(std::string text, SubmitTextOptions options = {});
  // The switches complete without suspending; after stop, KelmoSdkError "agent is stopped". The
  // microphone flag is read only by start; the synthesis flag by each turn once its reply is complete.
  aio::Coro<void> set_mic_input_enabled(bool enabled);
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_mic_input_enabled(T enabled) = delete;
  aio::Coro<void> set_tts_enabled(bool enabled);
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_tts_enabled(T enabled) = delete;
  // There is no camera: enabling it raises the MediaError (camera, start, not_configured).
  aio::Coro<void> set_camera_enabled(bool enabled);
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_camera_enabled(T enabled) = delete;
  // Always empty: the skeleton keeps no ledger.
  [[nodiscard]] std::vector<ConversationMessage> get_messages() const;
  // Registers a listener (ids from 0, never reused); an empty one is a TypeError "listener must be
  // callable", and after stop the runtime refuses with "agent is stopped". Listeners are called
  // synchronously, in registration order; what they throw, other than a cancellation, is dropped.
  // The returned operation removes this registration; it never fails and works after stop and after
  // the runtime is gone.
  Unsubscribe on_event(AgentEventListener listener);

 private:
  friend struct DialogueRuntimeTestAccess;

  enum class State { created, running, stopped };

  // The assistant turn in progress; "still the same record" compares pointers.
  struct ActiveTurn {
    frames::WorkScope scope;
    std::shared_ptr<CancellationScope> cancellation;
    aio::Task<void> task;
  };

  using ListenerTable = std::map<std::int64_t, std::shared_ptr<const AgentEventListener>>;

  explicit DialogueRuntime(Options options);

  // Turns.
  static aio::Coro<void> replace_turn(std::shared_ptr<DialogueRuntime> self, frames::WorkScope scope, std::string text,
                                      JsonObject metadata, std::string_view source);
  static aio::Coro<void> cancel_active_turn(std::shared_ptr<DialogueRuntime> self);
  static aio::Coro<void> run_assistant(std::shared_ptr<DialogueRuntime> self, frames::WorkScope scope,
                                       std::string text, JsonObject metadata,
                                       std::shared_ptr<CancellationScope> cancellation);
  aio::Coro<void> reply(const frames::WorkScope& scope, const std::string& text, const JsonObject& metadata,
                        const std::shared_ptr<CancellationScope>& cancellation);
  aio::Coro<void> run_tts(const frames::WorkScope& scope, const std::string& reply, const JsonObject& metadata,
                          const std::shared_ptr<CancellationScope>& cancellation);
  [[nodiscard]] bool turn_accepts(const frames::WorkScope& scope,
                                  const std::shared_ptr<CancellationScope>& cancellation) const;

  // The voice pass.
  static aio::Coro<void> run_finite_voice_input(std::shared_ptr<DialogueRuntime> self);
  static aio::Coro<void> voice_pass(std::shared_ptr<DialogueRuntime> self);
  static aio::Coro<void> run_voice_asr(std::shared_ptr<DialogueRuntime> self, frames::WorkScope scope,
                                       std::shared_ptr<const std::vector<AudioChunk>> chunks);

  // Stop.
  static aio::Coro<void> finish_stop(std::shared_ptr<DialogueRuntime> self, aio::Task<void> input_task);
  aio::Coro<void> stop_media_once();

  // Controls and events.
  void require_running() const;
  void require_not_stopped() const;
  [[nodiscard]] bool session_accepts_input() const;
  [[nodiscard]] bool session_accepts_scope(const frames::WorkScope& scope) const;
  std::int64_t sequence(const frames::WorkScope& scope);
  void emit(const AgentEvent& event);

  protocols::StageSet stages_;
  std::shared_ptr<const MediaTransports> transports_;
  std::optional<MediaSwitch> media_;
  std::shared_ptr<frames::IdentitySource> identities_;
  std::string voice_stream_id_;
  frames::StreamSequence sequences_;
  State state_ = State::created;
  aio::Lock state_lock_;
  aio::Lock turn_lock_;
  std::shared_ptr<CancellationScope> session_cancellation_;
  aio::Task<void> input_task_;
  std::shared_ptr<ActiveTurn> active_turn_;
  aio::Task<void> stop_task_;
  // Shared with the unsubscribe operations, which hold it weakly.
  std::shared_ptr<ListenerTable> listeners_;
  std::int64_t next_listener_id_ = 0;
  bool input_started_ = false;
  bool media_stopped_ = false;
  bool mic_input_enabled_ = true;
  bool tts_enabled_ = true;
};

}  // namespace kelmo::core::runtime
