#pragma once
// Frames that stages yield and runtimes consume, and the messages of a language-model conversation.
//
// How records are written in this code base (later records follow the same pattern):
// - A record whose fields are checked is a class built from its nested aggregate `Fields`, by keyword:
//   `FrameEnvelope({.kind = "vad", .stream_id = "mic", .turn_id = std::nullopt, .partial = true,
//   .final = false})`. A required field has no default member initialiser, so leaving it out fails the
//   build; an optional one defaults to absent.
// - The constructor runs the checks in a fixed order, each with its fixed message; the first failing
//   check decides, and no record exists after a failure. Nothing is checked later: records are
//   immutable.
// - The record keeps its fields in one `Fields` member, moved in from the argument, and hands them out
//   through const accessors named like the fields (references, no copies). Equality is defaulted over
//   all fields. Copies and comparisons are member-wise, with no indirection and no shared state;
//   byte data is shared by its own buffer type, so large payloads are never copied.
// - The text form (operator<<) shows every field as `Name(field=value, ...)`; byte data shows only
//   its length.
// - A record without checks is a plain aggregate with the same equality and text form.
// - Vocabularies (kinds, states, roles) are strings: records carry unknown values unchanged so that
//   their readers can see and refuse them.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::protocols {

// What a frame carries. Stages write "vad", "asr", "llm" and "tts.audio".
using FrameKind = std::string;
inline constexpr std::array<std::string_view, 11> FRAME_KINDS = {
    "mic.input", "text", "vad", "asr", "llm", "tts.audio", "event", "interruption.requested", "interruption",
    "error", "video.input"};

// What a voice-activity observation reports.
using VadState = std::string;
inline constexpr std::array<std::string_view, 4> VAD_STATES = {"started", "stopped", "speaking", "quiet"};

using StageMessageRole = std::string;
inline constexpr std::array<std::string_view, 4> STAGE_MESSAGE_ROLES = {"system", "user", "assistant", "tool"};
using TextRole = std::string;
inline constexpr std::array<std::string_view, 3> TEXT_ROLES = {"system", "user", "assistant"};

// A tool call produced by the language model: on the final "llm" frame, and on the assistant message
// that records it.
class LlmToolCallRef {
 public:
  struct Fields {
    std::string id;
    std::string name;
    std::string arguments_json;  // JSON text, not parsed here; may be empty

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit LlmToolCallRef(Fields fields);

  [[nodiscard]] const std::string& id() const noexcept { return fields_.id; }
  [[nodiscard]] const std::string& name() const noexcept { return fields_.name; }
  [[nodiscard]] const std::string& arguments_json() const noexcept { return fields_.arguments_json; }

  friend bool operator==(const LlmToolCallRef&, const LlmToolCallRef&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const LlmToolCallRef& call);

// Provider-neutral text part for a current user message. The text may be empty.
struct StageTextPart {
  static constexpr std::string_view type = "text";
  std::string text;

  friend bool operator==(const StageTextPart&, const StageTextPart&) = default;
};
std::ostream& operator<<(std::ostream& os, const StageTextPart& part);

// Provider-neutral encoded image part for a current user message. The mime type's form is checked
// where the image is sent.
class StageImagePart {
 public:
  static constexpr std::string_view type = "image";

  struct Fields {
    Bytes data;
    std::string mime_type;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit StageImagePart(Fields fields);

  [[nodiscard]] const Bytes& data() const noexcept { return fields_.data; }
  [[nodiscard]] const std::string& mime_type() const noexcept { return fields_.mime_type; }

  friend bool operator==(const StageImagePart&, const StageImagePart&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const StageImagePart& part);

using StageContentPart = std::variant<StageTextPart, StageImagePart>;
using StageContentParts = std::vector<StageContentPart>;
// A message's text, or, on the current user message only, one text part and at most one image part.
using StageMessageContent = std::variant<std::string, StageContentParts>;

// One message of the conversation handed to the language-model stage. Three shapes are legal: a plain
// "system", "user" or "assistant" message; an assistant message recording a tool call; and a "tool"
// message answering the call whose id it carries. Any other combination fails to construct.
class StageMessage {
 public:
  struct Fields {
    StageMessageRole role;
    StageMessageContent content;
    std::optional<LlmToolCallRef> tool_call = std::nullopt;
    std::optional<std::string> tool_call_id = std::nullopt;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit StageMessage(Fields fields);

  [[nodiscard]] const StageMessageRole& role() const noexcept { return fields_.role; }
  [[nodiscard]] const StageMessageContent& content() const noexcept { return fields_.content; }
  [[nodiscard]] const std::optional<LlmToolCallRef>& tool_call() const noexcept { return fields_.tool_call; }
  [[nodiscard]] const std::optional<std::string>& tool_call_id() const noexcept { return fields_.tool_call_id; }

  friend bool operator==(const StageMessage&, const StageMessage&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const StageMessage& message);

// What every frame says about itself. `partial` and `final` are not checked against each other: the
// rules of a stage's stream are checked by its readers.
class FrameEnvelope {
 public:
  struct Fields {
    FrameKind kind;
    std::string stream_id;
    std::optional<std::string> turn_id;  // required: an absent turn is stated explicitly
    bool partial;
    bool final;
    std::optional<std::int64_t> sequence = std::nullopt;  // order within the stream, where a stage numbers it
    std::optional<std::int64_t> timestamp = std::nullopt;
    JsonObject metadata = {};
    std::optional<std::string> frame_id = std::nullopt;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // Keeps an independent deep copy of `metadata`: later changes to the caller's object never reach
  // the frame, and frames built from one object share nothing.
  explicit FrameEnvelope(Fields fields);

  [[nodiscard]] const FrameKind& kind() const noexcept { return fields_.kind; }
  [[nodiscard]] const std::string& stream_id() const noexcept { return fields_.stream_id; }
  [[nodiscard]] const std::optional<std::string>& turn_id() const noexcept { return fields_.turn_id; }
  [[nodiscard]] bool partial() const noexcept { return fields_.partial; }
  [[nodiscard]] bool final() const noexcept { return fields_.final; }
  [[nodiscard]] const std::optional<std::int64_t>& sequence() const noexcept { return fields_.sequence; }
  [[nodiscard]] const std::optional<std::int64_t>& timestamp() const noexcept { return fields_.timestamp; }
  [[nodiscard]] const JsonObject& metadata() const noexcept { return fields_.metadata; }
  [[nodiscard]] const std::optional<std::string>& frame_id() const noexcept { return fields_.frame_id; }

  friend bool operator==(const FrameEnvelope&, const FrameEnvelope&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const FrameEnvelope& envelope);

// The stage frames pair an envelope with one payload. The envelope's kind is not matched against the
// payload, nor a state against VAD_STATES: readers check both.

struct AudioStageFrame {
  FrameEnvelope envelope;
  AudioChunk chunk;

  friend bool operator==(const AudioStageFrame&, const AudioStageFrame&) = default;
};
std::ostream& operator<<(std::ostream& os, const AudioStageFrame& frame);

struct VadStageFrame {
  FrameEnvelope envelope;
  VadState state;

  friend bool operator==(const VadStageFrame&, const VadStageFrame&) = default;
};
std::ostream& operator<<(std::ostream& os, const VadStageFrame& frame);

// Only an "llm" frame may carry a tool call.
class TextStageFrame {
 public:
  struct Fields {
    FrameEnvelope envelope;
    std::string text;
    std::optional<LlmToolCallRef> tool_call = std::nullopt;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit TextStageFrame(Fields fields);

  [[nodiscard]] const FrameEnvelope& envelope() const noexcept { return fields_.envelope; }
  [[nodiscard]] const std::string& text() const noexcept { return fields_.text; }
  [[nodiscard]] const std::optional<LlmToolCallRef>& tool_call() const noexcept { return fields_.tool_call; }

  friend bool operator==(const TextStageFrame&, const TextStageFrame&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const TextStageFrame& frame);

// Equal only when both carry the very same error object.
struct ErrorStageFrame {
  FrameEnvelope envelope;
  StructuredErrorPtr error;

  friend bool operator==(const ErrorStageFrame&, const ErrorStageFrame&) = default;
};
std::ostream& operator<<(std::ostream& os, const ErrorStageFrame& frame);

using StageFrame = std::variant<AudioStageFrame, VadStageFrame, TextStageFrame, ErrorStageFrame>;

}  // namespace kelmo::core::protocols
