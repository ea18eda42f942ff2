// The reply loop: model requests, their messages, the frame checks and the recording of the reply.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform/text.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

using protocols::StageMessage;
using protocols::TextStageFrame;

namespace {

// Shared by both empty checks: a blank fixed reply and a blank joined model reply raise the same
// TypeError.
constexpr std::string_view EMPTY_REPLY = "LLM stage produced an empty final reply";

// Concatenates with no separator, so ["Hel", "lo"] gives "Hello". An empty vector gives an empty
// string.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += part;
  return text;
}

// Each call takes a fresh sequence number for the lease's scope. run_reply calls this once per
// model request, so a reply with one command call publishes two started events.
void publish_started(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease, const JsonObject& metadata) {
  const auto& scope = lease->scope();
  self.publish_event(ReplyStartedEvent{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .sequence = self.sequence(scope), .metadata = metadata});
}

// A reply-partial or reply-final event.
template <class Event>
void publish_text(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease, const JsonObject& metadata,
                  std::string text) {
  const auto& scope = lease->scope();
  self.publish_event(Event{.stream_id = scope.stream_id(),
                           .turn_id = scope.turn_id(),
                           .sequence = self.sequence(scope),
                           .metadata = metadata,
                           .text = std::move(text)});
}

}  // namespace

namespace detail {

// Checks only the envelope. The kind must be "llm", and the partial and final flags must differ,
// so a frame with both flags or neither fails. run_reply checks frame order itself.
void require_llm_frame(const TextStageFrame& frame) {
  if (frame.envelope().kind() != "llm") throw TypeError("LLM stage emitted the wrong frame kind");
  if (frame.envelope().partial() == frame.envelope().final()) {
    throw TypeError("LLM frame must have exactly one terminal flag");
  }
}

}  // namespace detail

// Runs one reply. A fixed reply is spoken and recorded directly. Otherwise the model is asked in a
// loop: each request streams partial text to the speech session and the event sink. A final frame
// that carries a command call runs the command, appends an assistant and a tool message, and asks
// again. A final frame without a call ends the reply.
aio::Coro<void> ManagedDialogueRuntime::run_reply(StatePtr self, TurnLeasePtr lease, const detail::TurnValues& turn,
                                                  std::optional<CameraSnapshot> camera_snapshot,
                                                  std::shared_ptr<telemetry::TurnTiming> timing,
                                                  std::shared_ptr<synthesis::TtsReplySession> tts) {
  // A lease that is no longer accepted ends the reply before anything is published.
  if (!self->accepts(lease)) co_return;
  const auto& metadata = turn.metadata;

  if (turn.fixed_reply) {
    const std::string& reply = *turn.fixed_reply;
    publish_started(*self, lease, metadata);
    timing->mark("llm_first_token");
    tts->push(reply);
    publish_text<ReplyPartialEvent>(*self, lease, metadata, reply);
    // The blank check runs after the push and the partial event, so a blank fixed reply is still
    // pushed and published before the TypeError, and finish_text is skipped.
    if (platform::is_blank(reply)) throw TypeError(std::string(EMPTY_REPLY));
    tts->finish_text();
    // Recording happens only while the lease is still accepted. Otherwise the text was spoken but
    // leaves no ledger or history entry.
    if (self->accepts(lease)) finalize_reply(*self, lease, reply, turn);
    co_return;
  }

  const auto& command_runtime = self->command_runtime;
  std::optional<std::vector<command::ProviderNeutralTool>> projected_tools;
  if (command_runtime) projected_tools = command_runtime->project_tools();
  auto messages = messages_for_llm(*self, turn.user_text, turn.greeting, camera_snapshot);
  detail::CommandLedger ledger;
  // Counts the command calls run in this turn. It is compared with max_calls_per_turn after each
  // call.
  int calls_used = 0;
  // A limit of 0 or less offers no tools at all, so no call can ever run.
  bool closing = command_runtime && command_runtime->max_calls_per_turn() <= 0;
  // Spans every request in the turn, unlike attempt_parts. If "Let me check" streams, a command
  // runs, and then "It is sunny" streams, the final reply is "Let me checkIt is sunny".
  std::vector<std::string> reply_parts;

  while (self->accepts(lease)) {
    publish_started(*self, lease, metadata);
    // Once closing is set, requests carry no tools. A tool call returned after that point is
    // rejected below.
    auto tools = closing ? std::nullopt : projected_tools;
    std::vector<std::string> attempt_parts;
    bool saw_final = false;
    std::optional<protocols::LlmToolCallRef> tool_call;

    auto stream = self->stages.llm->generate(messages, lease->signal(), std::move(tools));
    bool turn_gone = false;
    bool ended = false;
    // The failure is held rather than thrown, so the stream can be closed before the error leaves.
    std::exception_ptr failure;
    try {
      while (true) {
        auto frame = co_await stream.next();
        // An empty frame means the stream is exhausted. ended then skips the explicit close.
        if (!frame) {
          ended = true;
          break;
        }
        // Checked for every frame. A turn replaced mid-stream stops reading, the stream is closed,
        // and the reply ends unrecorded.
        if (!self->accepts(lease)) {
          turn_gone = true;
          break;
        }
        detail::require_llm_frame(*frame);
        // Any frame after the final one fails, even a well-formed one.
        if (saw_final) throw TypeError("LLM stage emitted a frame after final");
        if (frame->envelope().final()) {
          saw_final = true;
          // The final frame adds no text. Only its tool call, if any, is kept.
          tool_call = frame->tool_call();
          continue;
        }
        if (!frame->envelope().partial()) throw TypeError("LLM frame must be partial or final");
        // Marked only on the turn's first partial, because reply_parts is shared across requests.
        if (reply_parts.empty()) timing->mark("llm_first_token");
        attempt_parts.push_back(frame->text());
        reply_parts.push_back(frame->text());
        tts->push(frame->text());
        publish_text<ReplyPartialEvent>(*self, lease, metadata, frame->text());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A stream not read to its end is closed here, so the stage releases what it holds at once.
    if (!ended) {
      try {
        co_await stream.aclose();
      } catch (...) {
        // The first failure wins: a close failure is kept only when reading did not fail.
        if (!failure) failure = std::current_exception();
      }
    }
    // The failure is checked before turn_gone, so a read or close failure propagates even when the
    // turn is gone.
    if (failure) std::rethrow_exception(failure);
    if (turn_gone) co_return;
    if (!saw_final) throw TypeError("LLM stage ended without a final frame");

    if (tool_call) {
      // A call when no command runtime exists, or after the limit was reached, is an error and is
      // not ignored.
      if (!command_runtime || closing) throw TypeError("LLM returned an unavailable command call");
      // Counted before the command runs, so a failing command still uses up a call.
      ++calls_used;
      auto content = co_await run_command(self, lease, *command_runtime, *tool_call, ledger, metadata);
      // A command with no content, or a lost lease, ends the reply silently, with no final text or
      // recording.
      if (!content || !self->accepts(lease)) co_return;
      // The assistant message carries only this request's text plus the call. The tool message
      // links back through the call's id, and it must follow the assistant message.
      StageMessage assistant({.role = "assistant", .content = joined(attempt_parts), .tool_call = *tool_call});
      StageMessage tool({.role = "tool", .content = std::move(*content), .tool_call_id = tool_call->id()});
      messages.push_back(std::move(assistant));
      messages.push_back(std::move(tool));
      // With a limit of 2, the first call leaves closing false. After the second call, 2 >= 2 sets
      // it, and the next request goes out without tools.
      closing = calls_used >= command_runtime->max_calls_per_turn();
      continue;
    }

    const auto reply = joined(reply_parts);
    if (platform::is_blank(reply)) throw TypeError(std::string(EMPTY_REPLY));
    tts->finish_text();
    if (self->accepts(lease)) finalize_reply(*self, lease, reply, turn);
    co_return;
  }
}

// Starts with the system prompt if it is not blank. A normal turn then adds the history and the
// user message. A dynamic greeting adds only its prompt, as a user message, without history.
std::vector<StageMessage> ManagedDialogueRuntime::messages_for_llm(
    const detail::ManagedRuntimeState& self, const std::optional<std::string>& user_text,
    const std::optional<conversation::GreetingPlan>& greeting, const std::optional<CameraSnapshot>& camera_snapshot) {
  std::vector<StageMessage> messages;
  if (!platform::is_blank(self.system_prompt)) {
    messages.emplace_back(StageMessage::Fields{.role = "system", .content = self.system_prompt});
  }
  if (!greeting) {
    for (auto& message : self.history->snapshot()) messages.push_back(std::move(message));
    // A missing user text becomes an empty string. With a camera snapshot, the text and the image
    // go as two parts of one user message.
    const std::string text = user_text.value_or("");
    if (camera_snapshot) {
      protocols::StageContentParts parts;
      parts.emplace_back(protocols::StageTextPart{.text = text});
      parts.emplace_back(
          protocols::StageImagePart({.data = camera_snapshot->data, .mime_type = camera_snapshot->mime_type}));
      messages.emplace_back(StageMessage::Fields{.role = "user", .content = std::move(parts)});
    } else {
      messages.emplace_back(StageMessage::Fields{.role = "user", .content = text});
    }
    return messages;
  }
  const auto* dynamic = std::get_if<conversation::DynamicGreetingPlan>(&*greeting);
  // Any greeting that is not a DynamicGreetingPlan throws std::logic_error here.
  if (!dynamic) throw std::logic_error("static greeting bypasses LLM messages");
  messages.emplace_back(StageMessage::Fields{.role = "user", .content = dynamic->prompt()});
  return messages;
}

// A greeting reply goes to the ledger's greeting record and is not committed to history. An
// ordinary turn is recorded and committed as a user/assistant pair. The final event is published
// last in both cases.
void ManagedDialogueRuntime::finalize_reply(detail::ManagedRuntimeState& self, const TurnLeasePtr& lease,
                                            const std::string& reply, const detail::TurnValues& turn) {
  if (turn.greeting) {
    self.ledger.record_greeting_final(*turn.greeting, reply, turn.metadata);
  } else {
    const auto& turn_id = lease->scope().turn_id();
    self.ledger.record_final({.turn_id = turn_id, .role = "assistant", .content = reply, .metadata = turn.metadata});
    // A turn with no user text is committed with an empty user_text.
    self.history->commit_turn({.turn_id = turn_id, .user_text = turn.user_text.value_or(""), .assistant_text = reply});
  }
  publish_text<ReplyFinalEvent>(self, lease, turn.metadata, reply);
}

}  // namespace kelmo::core::runtime
