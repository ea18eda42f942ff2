/*
 * Constructors of the checked frame and message records run their rules in a fixed order and throw
 * ValueError with a fixed message at the first failure, so no object ever holds unchecked fields.
 * The envelope also takes a private deep copy of its metadata. Each stream operator lists a
 * record's fields through RecordPrinter.
 */
#include "core/protocols/frames.hpp"

#include <utility>

#include "contracts/print.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::protocols {

using kelmo::detail::RecordPrinter;

// id is checked before name, so a call lacking both reports the id; arguments_json is not checked
// and may be empty.
LlmToolCallRef::LlmToolCallRef(Fields fields) : fields_(std::move(fields)) {
  if (fields_.id.empty()) throw ValueError("tool call id must not be empty");
  if (fields_.name.empty()) throw ValueError("tool call name must not be empty");
}

std::ostream& operator<<(std::ostream& os, const LlmToolCallRef& call) {
  RecordPrinter(os, "LlmToolCallRef")("id", call.id())("name", call.name())("arguments_json", call.arguments_json());
  return os;
}

std::ostream& operator<<(std::ostream& os, const StageTextPart& part) {
  RecordPrinter(os, "StageTextPart")("type", part.type)("text", part.text);
  return os;
}

// data is checked first, so a part lacking both reports the empty data; only emptiness is tested.
StageImagePart::StageImagePart(Fields fields) : fields_(std::move(fields)) {
  if (fields_.data.empty()) throw ValueError("stage image part data must not be empty");
  if (fields_.mime_type.empty()) throw ValueError("stage image part mime_type must not be empty");
}

std::ostream& operator<<(std::ostream& os, const StageImagePart& part) {
  RecordPrinter(os, "StageImagePart")("type", part.type)("data", part.data())("mime_type", part.mime_type());
  return os;
}

namespace {

// Accepts exactly [text] or [text, image]. An empty list, an image first, two text parts or three
// parts are refused.
bool is_text_then_optional_image(const StageContentParts& parts) {
  if (parts.empty() || parts.size() > 2) return false;
  if (!std::holds_alternative<StageTextPart>(parts[0])) return false;
  return parts.size() == 1 || std::holds_alternative<StageImagePart>(parts[1]);
}

}  // namespace

StageMessage::StageMessage(Fields fields) : fields_(std::move(fields)) {
  // Content parts are checked first, then tool_call, then tool_call_id, and the first broken rule
  // decides the message. Example: an assistant message with both tool_call and tool_call_id fails
  // on the tool-call check, and a "tool" message with content parts fails on the content check. A
  // role outside STAGE_MESSAGE_ROLES, with plain text and neither optional, passes.
  if (const auto* parts = std::get_if<StageContentParts>(&fields_.content)) {
    if (fields_.role != "user") throw ValueError("only current user messages may carry content parts");
    if (!is_text_then_optional_image(*parts)) {
      throw ValueError("content parts require one text part followed by at most one image part");
    }
  }
  if (fields_.tool_call) {
    if (fields_.role != "assistant") throw ValueError("only assistant messages may carry a tool_call");
    if (fields_.tool_call_id) throw ValueError("tool-call message must not carry a tool_call_id");
  }
  if (fields_.role == "tool") {
    // An id that is present but empty counts as missing.
    if (!fields_.tool_call_id || fields_.tool_call_id->empty()) {
      throw ValueError("tool result message requires a tool_call_id");
    }
  } else if (fields_.tool_call_id) {
    throw ValueError("only tool result messages may carry a tool_call_id");
  }
}

std::ostream& operator<<(std::ostream& os, const StageMessage& message) {
  RecordPrinter(os, "StageMessage")("role", message.role())("content", message.content())(
      "tool_call", message.tool_call())("tool_call_id", message.tool_call_id());
  return os;
}

namespace {

// Checks in order, then rebuilds the fields around a fresh copy of the metadata. Built in place:
// assigning a Boost.JSON object would keep the memory resource of the caller's object.
FrameEnvelope::Fields checked_envelope(FrameEnvelope::Fields&& fields) {
  // stream_id is checked before turn_id. An absent turn_id is allowed, but a present empty one is
  // not.
  if (fields.stream_id.empty()) throw ValueError("frame stream_id must not be empty");
  if (fields.turn_id && fields.turn_id->empty()) throw ValueError("frame turn_id must not be empty");
  return {.kind = std::move(fields.kind),
          .stream_id = std::move(fields.stream_id),
          .turn_id = std::move(fields.turn_id),
          .partial = fields.partial,
          .final = fields.final,
          .sequence = fields.sequence,
          .timestamp = fields.timestamp,
          .metadata = clone_json_object(fields.metadata),
          .frame_id = std::move(fields.frame_id)};
}

}  // namespace

// Because the checks run inside the member initialiser, fields_ is never built from unchecked
// input.
FrameEnvelope::FrameEnvelope(Fields fields) : fields_(checked_envelope(std::move(fields))) {}

std::ostream& operator<<(std::ostream& os, const FrameEnvelope& envelope) {
  RecordPrinter(os, "FrameEnvelope")("kind", envelope.kind())("stream_id", envelope.stream_id())(
      "turn_id", envelope.turn_id())("partial", envelope.partial())("final", envelope.final())(
      "sequence", envelope.sequence())("timestamp", envelope.timestamp())("metadata", envelope.metadata())(
      "frame_id", envelope.frame_id());
  return os;
}

std::ostream& operator<<(std::ostream& os, const AudioStageFrame& frame) {
  RecordPrinter(os, "AudioStageFrame")("envelope", frame.envelope)("chunk", frame.chunk);
  return os;
}

std::ostream& operator<<(std::ostream& os, const VadStageFrame& frame) {
  RecordPrinter(os, "VadStageFrame")("envelope", frame.envelope)("state", frame.state);
  return os;
}

TextStageFrame::TextStageFrame(Fields fields) : fields_(std::move(fields)) {
  // The envelope was already checked by its own constructor. Only the exact kind "llm" may carry a
  // tool call, so "LLM" or any other kind with one throws.
  if (fields_.tool_call && fields_.envelope.kind() != "llm") {
    throw ValueError("only llm frames may carry a tool_call");
  }
}

std::ostream& operator<<(std::ostream& os, const TextStageFrame& frame) {
  RecordPrinter(os, "TextStageFrame")("envelope", frame.envelope())("text", frame.text())(
      "tool_call", frame.tool_call());
  return os;
}

std::ostream& operator<<(std::ostream& os, const ErrorStageFrame& frame) {
  RecordPrinter(os, "ErrorStageFrame")("envelope", frame.envelope)("error", frame.error);
  return os;
}

}  // namespace kelmo::core::protocols
