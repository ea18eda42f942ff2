/*
 * Runs one dialogue agent with a lifecycle under a state lock: start, one stop, and no restart. A
 * finite voice pass collects microphone audio, then runs VAD and ASR over it; typed or spoken text
 * opens an assistant turn. At most one turn is active, because replace_turn cancels and awaits the
 * previous one under the turn lock before starting run_assistant. That turn streams the LLM reply
 * and, with TTS on, synthesises and plays it. Stage frames are checked for kind and partial/final
 * shape, and each step rechecks turn_accepts or session_accepts_scope, so stopped, replaced or
 * stale work emits nothing more.
 */
#include "core/runtime/dialogue.hpp"

#include <cctype>
#include <exception>
#include <utility>

#include "core/platform/text.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/sleep.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

namespace {

using frames::WorkScope;
using protocols::AudioStageFrame;
using protocols::StageMessage;
using protocols::TextStageFrame;
using protocols::VadStageFrame;

constexpr std::string_view RUNNING_REQUIRED = "agent must be running";
constexpr std::string_view STOPPED = "agent is stopped";

KelmoSdkError runtime_error(std::string_view message) {
  return KelmoSdkError::from_safe_message(std::string(message));
}

// Wraps one string as a one-item stream, the input shape the TTS stage's synthesize takes.
aio::AsyncGenerator<std::string> single_text(std::string text) { co_yield std::move(text); }

// The chunks are held by shared pointer so VAD and ASR can each iterate the same collected audio
// while the generator runs.
aio::AsyncGenerator<AudioChunk> iterate_chunks(std::shared_ptr<const std::vector<AudioChunk>> chunks) {
  for (const auto& chunk : *chunks) co_yield chunk;
}

// The error names the stage in capitals: kind "asr" gives "ASR stage must emit asr frames".
void require_text_frame(const TextStageFrame& frame, std::string_view kind) {
  if (frame.envelope().kind() == kind) return;
  std::string upper(kind);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  throw TypeError(upper + " stage must emit " + std::string(kind) + " frames");
}

void require_audio_frame(const AudioStageFrame& frame) {
  if (frame.envelope.kind() != "tts.audio") throw TypeError("TTS stage must emit tts.audio frames");
}

void require_vad_frame(const VadStageFrame& frame) {
  if (frame.envelope.kind() != "vad") throw TypeError("VAD stage must emit vad frames");
}

// The new saw-final flag of a stage stream after one more frame.
bool validate_stream_terminal(bool partial, bool final, bool saw_final, std::string_view stage) {
  // A frame after the final one is rejected first; then exactly one of partial and final must be
  // set. For frames partial, partial, final the flag goes false, false, true, and any further
  // frame throws.
  if (saw_final) throw TypeError(std::string(stage) + " stage emitted a frame after final");
  if (partial == final) throw TypeError(std::string(stage) + " stage frames must be either partial or final");
  return final;
}

// A stage slot that the caller left empty fails the work that needs it, as a missing operation would.
template <class Stage>
Stage& require_stage(const std::shared_ptr<Stage>& stage, std::string_view name) {
  if (!stage) throw TypeError("stage set has no " + std::string(name) + " stage");
  return *stage;
}

// Reads `stream` until its end (true) or until `on_item` returns false (false). The stream is closed
// on every way out, so a stage releases what it holds at once rather than when its frame is freed.
// The first failure wins: the reading's, then the close's.
template <class T, class OnItem>
aio::Coro<bool> read_stream(aio::AsyncGenerator<T> stream, OnItem& on_item) {
  std::exception_ptr failure;
  bool ended = false;
  try {
    while (true) {
      // An empty optional marks the stream's end.
      auto item = co_await stream.next();
      if (!item) {
        ended = true;
        break;
      }
      // A false from on_item stops reading early and leaves ended false.
      if (!on_item(*item)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr close_failure;
  try {
    co_await stream.aclose();
  } catch (...) {
    close_failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (close_failure) std::rethrow_exception(close_failure);
  // False tells the caller the read was abandoned, so it returns without checking for a final
  // frame or emitting more.
  co_return ended;
}

}  // namespace

// ---- construction, start, wait_idle ----

std::shared_ptr<DialogueRuntime> DialogueRuntime::create(Options options) {
  // Built only behind a shared pointer, because the coroutines take shared_from_this() to keep the
  // runtime alive while they run.
  return std::shared_ptr<DialogueRuntime>(new DialogueRuntime(std::move(options)));
}

DialogueRuntime::DialogueRuntime(Options options) {
  if (options.voice_stream_id.empty()) throw ValueError("voice_stream_id must not be empty");
  // Voice media needs VAD because the voice pass detects speech before it recognises it;
  // run_finite_voice_input returns at once without it.
  if (options.transports && !options.stages.vad) throw ValueError("voice media requires a VAD stage");
  // A missing endpoint would only be found when start or the teardown calls it.
  if (options.transports && (!options.transports->input || !options.transports->output || !options.transports->aec))
    throw TypeError("media transports need input, output and aec");

  stages_ = std::move(options.stages);
  if (options.transports) {
    // The transports become one shared const object that media_ is built over, so media_ is
    // present exactly when transports are.
    transports_ = std::make_shared<const MediaTransports>(std::move(*options.transports));
    media_.emplace(transports_);
  }
  // Without a given source a fresh one is made; it hands out the session, generation and turn
  // identities that the scope checks compare against.
  identities_ = options.identity_source ? std::move(options.identity_source)
                                        : std::make_shared<frames::IdentitySource>();
  voice_stream_id_ = std::move(options.voice_stream_id);
  // Cancelled once, at stop; the microphone, VAD and ASR streams take it as their cancellation.
  session_cancellation_ = std::make_shared<CancellationScope>();
  listeners_ = std::make_shared<ListenerTable>();
}

aio::Coro<void> DialogueRuntime::start() {
  // The state lock serialises start with stop, so a stop cannot interleave with starting the
  // input.
  auto guard = co_await state_lock_.scoped();
  if (state_ == State::stopped) throw runtime_error("stopped agent cannot be restarted");
  if (state_ == State::running) co_return;
  if (transports_) {
    // The input starts before the state becomes running; if it throws, the state and
    // input_started_ stay unchanged, so stop_media_once will not stop an input that never started.
    co_await transports_->input->start();
    input_started_ = true;
  }
  state_ = State::running;
  if (transports_ && mic_input_enabled_) {
    // A new input generation makes scopes from earlier passes fail session_accepts_scope.
    identities_->begin_input_generation();
    // Only start launches the voice pass, so each start runs at most one finite pass.
    input_task_ = aio::create_task(run_finite_voice_input(shared_from_this()));
  }
}

aio::Coro<void> DialogueRuntime::wait_idle() {
  while (true) {
    std::vector<aio::Task<void>> pending;
    if (input_task_) pending.push_back(input_task_);
    // The turn task is added unless it is already first in the list, so no task is gathered twice.
    if (active_turn_ && (pending.empty() || pending.front() != active_turn_->task)) {
      pending.push_back(active_turn_->task);
    }
    if (!pending.empty()) co_await aio::gather(std::move(pending));
    // Yielding once lets a turn that the finishing input task just opened register in active_turn_
    // before the checks below.
    co_await aio::sleep(0);
    // A turn still running, possibly one opened during the gather, means another round. The loop
    // ends once no unfinished turn remains and the input task is absent or done.
    if (active_turn_ && !active_turn_->task.done()) continue;
    if (!input_task_ || input_task_.done()) co_return;
  }
}

// ---- stop ----

aio::Coro<void> DialogueRuntime::stop() {
  aio::Task<void> teardown;
  {
    auto guard = co_await state_lock_.scoped();
    // Only the first call records stopped, cancels the session and starts the teardown; every
    // later call waits on the same stop task.
    if (!stop_task_) {
      state_ = State::stopped;
      session_cancellation_->cancel();
      // The input task is taken out so wait_idle no longer sees it and the teardown alone owns its
      // cancellation and wait.
      auto input_task = std::exchange(input_task_, aio::Task<void>());
      stop_task_ = aio::create_task(finish_stop(shared_from_this(), std::move(input_task)));
    }
    teardown = stop_task_;
  }
  // Shielded: a cancelled caller stops waiting, the teardown goes on.
  co_await aio::shield(teardown);
}

aio::Coro<void> DialogueRuntime::finish_stop(std::shared_ptr<DialogueRuntime> self, aio::Task<void> input_task) {
  // Each step below runs even when an earlier one failed; the first failure is raised only after
  // the listeners are cleared.
  std::vector<std::exception_ptr> failures;
  if (input_task) {
    // The input pass is cancelled and awaited before the turn, so a pass finishing now cannot
    // leave a turn behind the cancellation below.
    input_task.cancel();
    try {
      co_await input_task;
    } catch (const aio::Cancelled&) {
      // The cancellation asked for above.
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  try {
    co_await cancel_active_turn(self);
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  try {
    co_await self->stop_media_once();
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  // Cleared whatever failed, so no listener is called by anything that still runs after the
  // teardown.
  self->listeners_->clear();
  if (!failures.empty()) std::rethrow_exception(failures.front());
}

aio::Coro<void> DialogueRuntime::stop_media_once() {
  // The flag is set before the first await, so a second call made during the teardown does
  // nothing.
  if (media_stopped_ || !transports_) co_return;
  media_stopped_ = true;
  // Every step runs whatever failed before it; the first failure is raised at the end.
  std::vector<std::exception_ptr> failures;
  try {
    co_await media_->flush();
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  // The input is stopped only when start got it started.
  if (input_started_) {
    try {
      co_await transports_->input->stop();
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  try {
    co_await transports_->output->stop();
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  try {
    // The AEC is reset before it is released; both are plain calls, unlike the awaited stops
    // above.
    transports_->aec->reset("agent.stop");
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  try {
    transports_->aec->release();
  } catch (...) {
    failures.push_back(std::current_exception());
  }
  if (!failures.empty()) std::rethrow_exception(failures.front());
}

// ---- the assistant turn ----

bool DialogueRuntime::turn_accepts(const WorkScope& scope, const std::shared_ptr<CancellationScope>& cancellation) const {
  // A turn may act only while the runtime runs, the session and its own scope are uncancelled, and
  // it is still the active turn. A replaced turn fails the last checks even before its
  // cancellation lands.
  return state_ == State::running && !session_cancellation_->cancelled() && !cancellation->cancelled() &&
         active_turn_ && active_turn_->scope == scope && active_turn_->cancellation == cancellation;
}

aio::Coro<void> DialogueRuntime::replace_turn(std::shared_ptr<DialogueRuntime> self, WorkScope scope, std::string text,
                                              JsonObject metadata, std::string_view source) {
  // The turn lock serialises replacements, so two callers cannot both open a turn.
  auto guard = co_await self->turn_lock_.scoped();
  // The previous turn is cancelled and awaited before the new transcript event, so none of its
  // events follow the new turn's.
  co_await cancel_active_turn(self);
  // A stop during that wait drops the new text without an event.
  if (self->state_ != State::running) co_return;
  TranscriptFinalEvent opened{.stream_id = scope.stream_id(),
                              .turn_id = scope.turn_id(),
                              .sequence = self->sequence(scope),
                              .metadata = metadata,
                              .text = text,
                              .source = std::string(source)};
  self->emit(opened);
  auto cancellation = std::make_shared<CancellationScope>();
  // The task's first step runs only after this coroutine next suspends, so its record exists by then.
  auto task = aio::create_task(run_assistant(self, scope, std::move(text), std::move(metadata), cancellation));
  auto record = std::make_shared<ActiveTurn>(ActiveTurn{.scope = std::move(scope), .cancellation = cancellation, .task = task});
  self->active_turn_ = record;
  // Released before the wait, so a later replacement can cancel this turn while this caller still
  // waits on it.
  guard.release();

  // Forwarding wait: a cancelled caller cancels its turn, which ends quietly; the caller then returns.
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (const aio::Cancelled&) {
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared only if the slot still holds this turn; a newer turn may already have replaced it.
  if (self->active_turn_ == record) self->active_turn_.reset();
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> DialogueRuntime::cancel_active_turn(std::shared_ptr<DialogueRuntime> self) {
  auto record = self->active_turn_;
  if (!record) co_return;
  // The scope is cancelled before the task, so turn_accepts fails at the turn's next check even
  // before the task's cancellation takes effect.
  record->cancellation->cancel();
  record->task.cancel();
  std::exception_ptr failure;
  const auto current = aio::current_task();
  // When the caller is the turn's own task, the wait is skipped, since a task cannot await its own
  // end.
  if (!current || *current != record->task.ref()) {
    try {
      co_await record->task;
    } catch (const aio::Cancelled&) {
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (self->active_turn_ == record) self->active_turn_.reset();
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> DialogueRuntime::run_assistant(std::shared_ptr<DialogueRuntime> self, WorkScope scope, std::string text,
                                               JsonObject metadata, std::shared_ptr<CancellationScope> cancellation) {
  try {
    co_await self->reply(scope, text, metadata, cancellation);
  } catch (const aio::Cancelled&) {
    // Replaced, stopped or its caller cancelled: the turn ends quietly.
  }
}

aio::Coro<void> DialogueRuntime::reply(const WorkScope& scope, const std::string& text, const JsonObject& metadata,
                                       const std::shared_ptr<CancellationScope>& cancellation) {
  // The turn may have been replaced or stopped before its first step ran.
  if (!turn_accepts(scope, cancellation)) co_return;
  ReplyStartedEvent started{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = sequence(scope), .metadata = metadata};
  emit(started);

  std::vector<std::string> parts;
  bool saw_final = false;
  std::vector<StageMessage> messages;
  // The LLM receives only this turn's user text as a single message; no earlier conversation is
  // sent.
  messages.emplace_back(StageMessage::Fields{.role = "user", .content = text});
  auto on_frame = [&](const TextStageFrame& frame) {
    // A false return ends the read early; the turn then returns without a final reply.
    if (!turn_accepts(scope, cancellation)) return false;
    require_text_frame(frame, "llm");
    saw_final = validate_stream_terminal(frame.envelope().partial(), frame.envelope().final(), saw_final, "LLM");
    // An empty frame still counts toward the partial/final check but produces no event and adds
    // nothing to the reply.
    if (frame.text().empty()) return true;
    parts.push_back(frame.text());
    ReplyPartialEvent partial{.stream_id = scope.stream_id(),
                              .turn_id = scope.turn_id(),
                              .sequence = sequence(scope),
                              .metadata = metadata,
                              .text = frame.text()};
    emit(partial);
    return true;
  };
  auto stream = require_stage(stages_.llm, "LLM").generate(std::move(messages), cancellation, std::nullopt);
  const bool ended = co_await read_stream(std::move(stream), on_frame);
  if (!ended) co_return;
  // Checked only after a full read: a stream cut short for a turn that lost acceptance need not
  // have sent its final frame.
  if (!saw_final) throw TypeError("LLM stage ended without a final frame");
  if (!turn_accepts(scope, cancellation)) co_return;

  std::string whole;
  // The final reply joins all non-empty frame texts in order, so "Hel" then "lo" give "Hello".
  for (const auto& part : parts) whole += part;
  ReplyFinalEvent final_event{.stream_id = scope.stream_id(),
                              .turn_id = scope.turn_id(),
                              .sequence = sequence(scope),
                              .metadata = metadata,
                              .text = whole};
  emit(final_event);
  // Speech is skipped for a blank reply, with TTS off or without media; the final reply event has
  // already gone out.
  if (platform::is_blank(whole) || !tts_enabled_ || !media_) co_return;
  co_await run_tts(scope, whole, metadata, cancellation);
}

aio::Coro<void> DialogueRuntime::run_tts(const WorkScope& scope, const std::string& reply, const JsonObject& metadata,
                                         const std::shared_ptr<CancellationScope>& cancellation) {
  if (!media_) co_return;
  // All audio is gathered before playback, so a synthesis that fails midway throws before any
  // playback event.
  std::vector<AudioChunk> chunks;
  bool saw_final = false;
  auto on_frame = [&](const AudioStageFrame& frame) {
    if (!turn_accepts(scope, cancellation)) return false;
    require_audio_frame(frame);
    saw_final = validate_stream_terminal(frame.envelope.partial(), frame.envelope.final(), saw_final, "TTS");
    chunks.push_back(frame.chunk);
    return true;
  };
  auto stream = require_stage(stages_.tts, "TTS").synthesize(single_text(reply), cancellation);
  const bool ended = co_await read_stream(std::move(stream), on_frame);
  if (!ended) co_return;
  if (!saw_final) throw TypeError("TTS stage ended without a final frame");
  if (!turn_accepts(scope, cancellation)) co_return;

  PlaybackStartedEvent playback_started{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = sequence(scope), .metadata = metadata};
  emit(playback_started);
  for (auto& chunk : chunks) {
    // Acceptance is rechecked after each chunk, so a cancelled or replaced turn stops feeding the
    // output between chunks.
    co_await media_->route_tts(std::move(chunk));
    if (!turn_accepts(scope, cancellation)) co_return;
  }
  // Waits for the routed audio to drain; the stopped event is skipped if the turn lost acceptance
  // meanwhile.
  co_await media_->drain();
  if (!turn_accepts(scope, cancellation)) co_return;
  PlaybackStoppedEvent playback_stopped{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = sequence(scope), .metadata = metadata};
  emit(playback_stopped);
}

// ---- the finite voice pass ----

aio::Coro<void> DialogueRuntime::run_finite_voice_input(std::shared_ptr<DialogueRuntime> self) {
  if (!self->transports_ || !self->media_ || !self->stages_.vad) co_return;
  try {
    co_await voice_pass(self);
  } catch (const aio::Cancelled&) {
    // Stopped: the pass ends quietly wherever it was.
  }
}

aio::Coro<void> DialogueRuntime::voice_pass(std::shared_ptr<DialogueRuntime> self) {
  // Collect until the microphone stream ends.
  std::vector<AudioChunk> clean;
  auto collect = [&](const AudioChunk& chunk) {
    // Collection stops once the runtime leaves running or the session is cancelled.
    if (!self->session_accepts_input()) return false;
    // Each chunk passes through the media's near-end processing before VAD and ASR see it.
    clean.push_back(self->media_->process_near_end(chunk));
    return true;
  };
  auto microphone = self->transports_->input->frames(self->session_cancellation_);
  const bool collected = co_await read_stream(std::move(microphone), collect);
  // Nothing follows an abandoned read, an empty collection or a session that stopped meanwhile.
  if (!collected || clean.empty() || !self->session_accepts_input()) co_return;

  // The scope is made after collection, so it carries the input generation that start set for this
  // pass.
  const WorkScope scope = self->identities_->voice_turn(self->voice_stream_id_);
  const auto chunks = std::make_shared<const std::vector<AudioChunk>>(std::move(clean));

  // Detect over the whole collected audio.
  bool saw_started = false;
  bool saw_stopped = false;
  auto detect = [&](const VadStageFrame& frame) {
    if (!self->session_accepts_scope(scope)) return false;
    require_vad_frame(frame);
    // Only the first started and the first stopped after it emit events; a stopped before any
    // started is ignored.
    if (frame.state == "started" && !saw_started) {
      saw_started = true;
      SpeechStartedEvent event{.stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = self->sequence(scope)};
      self->emit(event);
    } else if (frame.state == "stopped" && saw_started && !saw_stopped) {
      saw_stopped = true;
      SpeechStoppedEvent event{.stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = self->sequence(scope)};
      self->emit(event);
    }
    return true;
  };
  auto detection = self->stages_.vad->detect(iterate_chunks(chunks), self->session_cancellation_);
  const bool detected = co_await read_stream(std::move(detection), detect);
  // Recognition runs only when speech both started and stopped within the collected audio and the
  // scope is still current.
  if (!detected || !saw_started || !saw_stopped || !self->session_accepts_scope(scope)) co_return;
  co_await run_voice_asr(self, scope, chunks);
}

aio::Coro<void> DialogueRuntime::run_voice_asr(std::shared_ptr<DialogueRuntime> self, WorkScope scope,
                                               std::shared_ptr<const std::vector<AudioChunk>> chunks) {
  std::string final_text;
  bool saw_final = false;
  auto recognise = [&](const TextStageFrame& frame) {
    if (!self->session_accepts_scope(scope)) return false;
    require_text_frame(frame, "asr");
    saw_final = validate_stream_terminal(frame.envelope().partial(), frame.envelope().final(), saw_final, "ASR");
    // Partial frames emit partial transcripts; only the final frame's text becomes the turn's
    // text.
    if (frame.envelope().partial()) {
      TranscriptPartialEvent event{.stream_id = scope.stream_id(),
                                   .turn_id = scope.turn_id(),
                                   .sequence = self->sequence(scope),
                                   .text = frame.text()};
      self->emit(event);
    }
    if (frame.envelope().final()) final_text = frame.text();
    return true;
  };
  auto stream = require_stage(self->stages_.asr, "ASR").transcribe(iterate_chunks(std::move(chunks)), self->session_cancellation_);
  const bool ended = co_await read_stream(std::move(stream), recognise);
  if (!ended) co_return;
  if (!saw_final) throw TypeError("ASR stage ended without a final frame");
  if (!self->session_accepts_scope(scope)) co_return;
  // A blank final transcript is still reported as a final event, but no assistant turn is opened.
  if (platform::is_blank(final_text)) {
    TranscriptFinalEvent event{.stream_id = scope.stream_id(),
                               .turn_id = scope.turn_id(),
                               .sequence = self->sequence(scope),
                               .text = final_text,
                               .source = "speech"};
    self->emit(event);
    co_return;
  }
  JsonObject no_metadata;
  // A spoken turn replaces any running turn, as typed text does, with empty metadata.
  co_await replace_turn(self, std::move(scope), std::move(final_text), std::move(no_metadata), "speech");
}

// ---- controls and events ----

aio::Coro<void> DialogueRuntime::submit_text(std::string text, SubmitTextOptions options) {
  // Typed text needs a running runtime at the call; invalid UTF-8 is refused, and blank text does
  // nothing.
  require_running();
  if (!platform::is_valid_utf8(text)) throw TypeError("text must be a string");
  if (platform::is_blank(text)) co_return;
  auto scope = identities_->manual_turn(options.turn_id);
  auto self = shared_from_this();
  co_await replace_turn(std::move(self), std::move(scope), std::move(text), std::move(options.metadata), "text");
}

aio::Coro<void> DialogueRuntime::set_mic_input_enabled(bool enabled) {
  require_not_stopped();
  // Only recorded: start reads the flag when it decides whether to launch the voice pass.
  mic_input_enabled_ = enabled;
  co_return;
}

aio::Coro<void> DialogueRuntime::set_tts_enabled(bool enabled) {
  require_not_stopped();
  // Read by each reply after its final event, so a change affects every turn that reaches that
  // point afterwards.
  tts_enabled_ = enabled;
  co_return;
}

aio::Coro<void> DialogueRuntime::set_camera_enabled(bool enabled) {
  require_not_stopped();
  // Enabling is always refused as not configured while the runtime is not stopped; disabling just
  // returns.
  if (enabled) throw media_error({.role = "camera", .operation = "start", .reason = "not_configured", .fatal = false});
  co_return;
}

// No history is kept: replies record no messages, so this is always empty.
std::vector<ConversationMessage> DialogueRuntime::get_messages() const { return {}; }

Unsubscribe DialogueRuntime::on_event(AgentEventListener listener) {
  require_not_stopped();
  if (!listener) throw TypeError("listener must be callable");
  // Ids only grow, so an unsubscribe never removes a listener registered later.
  const std::int64_t id = next_listener_id_++;
  listeners_->emplace(id, std::make_shared<const AgentEventListener>(std::move(listener)));
  // The unsubscribe holds the table weakly and does nothing once the runtime's table is gone.
  return [table = std::weak_ptr<ListenerTable>(listeners_), id]() noexcept {
    if (auto listeners = table.lock()) listeners->erase(id);
  };
}

void DialogueRuntime::require_running() const {
  if (state_ != State::running) throw runtime_error(RUNNING_REQUIRED);
}

void DialogueRuntime::require_not_stopped() const {
  if (state_ == State::stopped) throw runtime_error(STOPPED);
}

bool DialogueRuntime::session_accepts_input() const {
  return state_ == State::running && !session_cancellation_->cancelled();
}

// A scope from another session or an older input generation is refused even while the runtime
// runs.
bool DialogueRuntime::session_accepts_scope(const WorkScope& scope) const {
  return session_accepts_input() && scope.session_id() == identities_->session_id() &&
         scope.input_generation() == identities_->input_generation();
}

// Numbers count per stream id across all event kinds, so one turn's transcript, reply and playback
// events on a stream get consecutive numbers.
std::int64_t DialogueRuntime::sequence(const WorkScope& scope) { return sequences_.next(scope.stream_id()); }

void DialogueRuntime::emit(const AgentEvent& event) {
  // A snapshot: listeners (un)registered during the delivery do not change who receives this event.
  std::vector<std::shared_ptr<const AgentEventListener>> snapshot;
  snapshot.reserve(listeners_->size());
  for (const auto& [id, listener] : *listeners_) snapshot.push_back(listener);
  for (const auto& listener : snapshot) {
    try {
      (*listener)(event);
    } catch (const aio::Cancelled&) {
      // Cancellation of the emitting task is rethrown and ends delivery to the remaining
      // listeners; other failures do not.
      throw;
    } catch (...) {
      // A failing listener is skipped without a trace: the skeleton has no error log.
    }
  }
}

}  // namespace kelmo::core::runtime
