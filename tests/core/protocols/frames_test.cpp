/*
 * Tests the frame and message records: FrameEnvelope, the stage frames built on it,
 * LlmToolCallRef, StageImagePart and StageMessage. Each case builds a record from a Fields struct
 * and checks the exception text through failure_of, where an empty string means construction
 * succeeded. It then checks equality and the exact operator<< text. The tests pin the order in
 * which constructors check their fields, which fields equality covers, which are copied deeply,
 * and that image bytes are printed only as a count.
 */
#include "core/protocols/frames.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::protocols {
namespace {

using kelmo::testing::failure_of;

// Records are moved through streams and containers: moving never copies or throws.
static_assert(std::is_nothrow_move_constructible_v<FrameEnvelope> &&
              std::is_nothrow_move_constructible_v<StageMessage> &&
              std::is_nothrow_move_constructible_v<TextStageFrame> &&
              std::is_nothrow_move_constructible_v<VadStageFrame> &&
              std::is_nothrow_move_constructible_v<AudioStageFrame> &&
              std::is_nothrow_move_constructible_v<ErrorStageFrame>);

// Renders a value through its operator<< so whole text forms can be compared as strings.
template <class T>
std::string text_of(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Valid baseline: kind llm, stream s1, no turn, partial and not final. Sequence, timestamp,
// metadata and frame_id keep their defaults.
FrameEnvelope::Fields envelope_fields(FrameKind kind = "llm") {
  return {.kind = std::move(kind), .stream_id = "s1", .turn_id = std::nullopt, .partial = true, .final = false};
}

FrameEnvelope envelope(FrameKind kind = "llm") { return FrameEnvelope(envelope_fields(std::move(kind))); }

LlmToolCallRef tool_call() { return LlmToolCallRef({.id = "c1", .name = "lookup", .arguments_json = "{}"}); }

StageImagePart image(std::string_view bytes = "png") {
  return StageImagePart({.data = Bytes::from_text(bytes), .mime_type = "image/png"});
}

// change edits a copy of the baseline fields. failure is the expected exception text, empty when
// construction must succeed.
struct EnvelopeCase {
  const char* name;
  std::function<void(FrameEnvelope::Fields&)> change;
  std::string failure;
};

// stream_id is checked before turn_id, so blanking both reports the stream. An absent turn is
// accepted but a blank one is not. The partial and final flags are not checked against each other.
// The kind is not checked against known kinds, and a blank frame_id is accepted.
TEST(FrameEnvelope, ChecksInOrder) {
  const std::vector<EnvelopeCase> cases = {
      {"empty stream", [](auto& f) { f.stream_id = ""; }, "ValueError: frame stream_id must not be empty"},
      {"stream before turn",
       [](auto& f) {
         f.stream_id = "";
         f.turn_id = "";
       },
       "ValueError: frame stream_id must not be empty"},
      {"empty turn", [](auto& f) { f.turn_id = ""; }, "ValueError: frame turn_id must not be empty"},
      {"absent turn", [](auto& f) { f.turn_id = std::nullopt; }, ""},
      {"given turn", [](auto& f) { f.turn_id = "t-1"; }, ""},
      {"partial and final", [](auto& f) { f.final = true; }, ""},
      {"neither partial nor final", [](auto& f) { f.partial = false; }, ""},
      {"unknown kind, blank frame id",
       [](auto& f) {
         f.kind = "no-such-kind";
         f.frame_id = "";
       },
       ""},
  };
  for (const auto& c : cases) {
    auto fields = envelope_fields();
    c.change(fields);
    EXPECT_EQ(failure_of([&] { (void)FrameEnvelope(fields); }), c.failure) << c.name;
  }
  const auto with_turn =
      FrameEnvelope({.kind = "asr", .stream_id = "s", .turn_id = "t-1", .partial = false, .final = true});
  EXPECT_EQ(with_turn.turn_id(), "t-1");
  EXPECT_EQ(with_turn.kind(), "asr");
  EXPECT_TRUE(with_turn.final());
  EXPECT_FALSE(with_turn.partial());
}

// The metadata lives in a monotonic_resource that is destroyed at the end of the block, after the
// caller has changed it. Both envelopes must still hold the original values, so each one
// deep-copies its metadata into memory of its own.
TEST(FrameEnvelope, KeepsAnIndependentCopyOfItsMetadata) {
  std::optional<FrameEnvelope> first;
  std::optional<FrameEnvelope> second;
  {
    boost::json::monotonic_resource resource;
    auto metadata =
        boost::json::parse(R"({"confidence": 0.5, "tags": ["a"], "nested": {"k": 1}})", &resource).as_object();
    auto fields = envelope_fields();
    fields.metadata = metadata;
    first.emplace(fields);
    second.emplace(fields);
    metadata["tags"].as_array().push_back("b");
    metadata["nested"].as_object()["k"] = 2;
    metadata["confidence"] = 0.9;
  }  // the caller's object and its memory are gone
  EXPECT_EQ(first->metadata(), boost::json::parse(R"({"confidence": 0.5, "tags": ["a"], "nested": {"k": 1}})"));
  EXPECT_EQ(*first, *second);
  // Different addresses show each envelope owns its own array, not one shared with the other.
  EXPECT_NE(&first->metadata().at("tags").as_array(), &second->metadata().at("tags").as_array());

  const auto bare = envelope();
  EXPECT_TRUE(bare.metadata().empty());
  // All optional members are absent when not given.
  EXPECT_FALSE(bare.sequence() || bare.timestamp() || bare.frame_id() || bare.turn_id());
}

// Changing any one field from the baseline makes envelopes unequal. This includes setting sequence
// or timestamp to 0, which differs from leaving them absent.
TEST(FrameEnvelope, EqualityCoversEveryField) {
  const std::vector<std::pair<const char*, std::function<void(FrameEnvelope::Fields&)>>> changes = {
      {"kind", [](auto& f) { f.kind = "asr"; }},
      {"stream_id", [](auto& f) { f.stream_id = "s2"; }},
      {"turn_id", [](auto& f) { f.turn_id = "t"; }},
      {"partial", [](auto& f) { f.partial = false; }},
      {"final", [](auto& f) { f.final = true; }},
      {"sequence", [](auto& f) { f.sequence = 0; }},
      {"timestamp", [](auto& f) { f.timestamp = 0; }},
      {"metadata", [](auto& f) { f.metadata = {{"confidence", 0.5}}; }},
      {"frame_id", [](auto& f) { f.frame_id = "f"; }},
  };
  EXPECT_EQ(envelope(), envelope());
  for (const auto& [field, change] : changes) {
    auto fields = envelope_fields();
    change(fields);
    EXPECT_NE(FrameEnvelope(fields), envelope()) << field;
  }
  // Number kinds are kept: an integer is not the float of the same value.
  auto as_int = envelope_fields();
  as_int.metadata = {{"n", 1}};
  auto as_float = envelope_fields();
  as_float.metadata = {{"n", 1.0}};
  EXPECT_NE(FrameEnvelope(as_int), FrameEnvelope(as_float));
}

// Strings are quoted, absent values print as null, and metadata prints as compact JSON. Fields
// appear in declaration order.
TEST(FrameEnvelope, TextFormShowsEveryField) {
  auto fields = envelope_fields("vad");
  fields.sequence = 3;
  fields.metadata = {{"confidence", 0.5}};
  EXPECT_EQ(text_of(FrameEnvelope(fields)),
            R"(FrameEnvelope(kind="vad", stream_id="s1", turn_id=null, partial=true, final=false, sequence=3, )"
            R"(timestamp=null, metadata={"confidence":0.5}, frame_id=null))");
}

// A tool_call is rejected on any non-llm kind, but the same frame without one is accepted. An llm
// frame may carry a call with empty text, and the call takes part in equality and in the text
// form.
TEST(TextStageFrame, OnlyLlmFramesCarryAToolCall) {
  EXPECT_EQ(
      failure_of([] { (void)TextStageFrame({.envelope = envelope("asr"), .text = "hi", .tool_call = tool_call()}); }),
      "ValueError: only llm frames may carry a tool_call");
  EXPECT_EQ(failure_of([] { (void)TextStageFrame({.envelope = envelope("asr"), .text = "hi"}); }), "");
  const TextStageFrame with_call({.envelope = envelope("llm"), .text = "", .tool_call = tool_call()});
  EXPECT_EQ(with_call.tool_call(), tool_call());
  EXPECT_NE(with_call, TextStageFrame({.envelope = envelope("llm"), .text = ""}));
  EXPECT_EQ(text_of(with_call),
            R"(TextStageFrame(envelope=FrameEnvelope(kind="llm", stream_id="s1", turn_id=null, partial=true, )"
            R"(final=false, sequence=null, timestamp=null, metadata={}, frame_id=null), text="", )"
            R"(tool_call=LlmToolCallRef(id="c1", name="lookup", arguments_json="{}")))");
}

// The envelope kind is not matched against the payload. Audio under "vad", a vad frame under "asr"
// and an unlisted state like "whispering" are all accepted.
TEST(StageFrames, PayloadsAreNotCheckedAgainstTheKind) {
  const AudioStageFrame audio{.envelope = envelope("vad"),
                              .chunk = AudioChunk{.data = Bytes::from_text("ab"), .sample_rate = 16000}};
  const VadStageFrame vad{.envelope = envelope("asr"), .state = "whispering"};
  EXPECT_EQ(audio, (AudioStageFrame{.envelope = envelope("vad"), .chunk = audio.chunk}));
  EXPECT_NE(vad, (VadStageFrame{.envelope = envelope("asr"), .state = "started"}));
  // Audio data prints only as a byte count, and channels and format show their defaults: 1 and
  // pcm_s16le.
  EXPECT_EQ(text_of(audio),
            R"(AudioStageFrame(envelope=FrameEnvelope(kind="vad", stream_id="s1", turn_id=null, partial=true, )"
            R"(final=false, sequence=null, timestamp=null, metadata={}, frame_id=null), )"
            R"(chunk=AudioChunk(data=<2 bytes>, sample_rate=16000, channels=1, format="pcm_s16le")))");
  EXPECT_TRUE(text_of(vad).ends_with(R"(, state="whispering"))")) << text_of(vad);

  // An error frame is equal only to one carrying the very same error object.
  const auto error = StructuredErrorPtr::make(KelmoSdkError("boom"));
  const ErrorStageFrame failed{.envelope = envelope("error"), .error = error};
  EXPECT_EQ(failed, (ErrorStageFrame{.envelope = envelope("error"), .error = error}));
  EXPECT_NE(failed,
            (ErrorStageFrame{.envelope = envelope("error"), .error = StructuredErrorPtr::make(KelmoSdkError("boom"))}));
}

// id is checked before name, so blanking both reports the id. arguments_json is not checked: an
// empty string is kept as given.
TEST(LlmToolCallRef, ChecksInOrder) {
  EXPECT_EQ(failure_of([] { (void)LlmToolCallRef({.id = "", .name = "", .arguments_json = "{}"}); }),
            "ValueError: tool call id must not be empty");
  EXPECT_EQ(failure_of([] { (void)LlmToolCallRef({.id = "c", .name = "", .arguments_json = "{}"}); }),
            "ValueError: tool call name must not be empty");
  EXPECT_EQ(LlmToolCallRef({.id = "c", .name = "n", .arguments_json = ""}).arguments_json(), "");
}

// data is checked before mime_type. A whitespace-only mime type is kept as given. Bytes take part
// in equality ("abc" differs from "abd") but print only as a count: "secret-bytes" shows as <12
// bytes>.
TEST(StageImagePart, ChecksDataBeforeMimeTypeAndHidesTheBytes) {
  EXPECT_EQ(failure_of([] { (void)StageImagePart({.data = Bytes(), .mime_type = ""}); }),
            "ValueError: stage image part data must not be empty");
  EXPECT_EQ(failure_of([] { (void)StageImagePart({.data = Bytes::from_text("x"), .mime_type = ""}); }),
            "ValueError: stage image part mime_type must not be empty");
  EXPECT_EQ(StageImagePart({.data = Bytes::from_text("x"), .mime_type = "  "}).mime_type(), "  ");
  EXPECT_NE(image("abc"), image("abd"));
  EXPECT_EQ(text_of(image("secret-bytes")), R"(StageImagePart(type="image", data=<12 bytes>, mime_type="image/png"))");
}

// content is a factory, so each case builds its content fresh when the loop reaches it.
struct MessageCase {
  const char* name;
  StageMessageRole role;
  std::function<StageMessageContent()> content;
  std::optional<LlmToolCallRef> tool_call;
  std::optional<std::string> tool_call_id;
  std::string failure;
};

// These wrap a string or a parts list into StageMessageContent, so every case lambda has the same
// return type.
StageMessageContent text(std::string value) { return value; }
StageMessageContent parts(StageContentParts value) { return value; }

// The expected messages fix the order of checks. Parts are checked first: user role only, then the
// shape, which is one text part and at most one image. Next, a tool_call is allowed only on
// assistant messages and never together with an id. Then a tool message needs a non-empty id.
// Finally, only tool messages may carry an id, and this check rejects even an empty id on other
// roles. The role itself is not checked.
TEST(StageMessage, ChecksContentThenToolFields) {
  const auto no_call = std::optional<LlmToolCallRef>();
  const auto no_id = std::optional<std::string>();
  const std::string parts_role = "ValueError: only current user messages may carry content parts";
  const std::string parts_shape = "ValueError: content parts require one text part followed by at most one image part";
  const std::string call_role = "ValueError: only assistant messages may carry a tool_call";
  const std::vector<MessageCase> cases = {
      {"user text", "user", [] { return text("hi"); }, no_call, no_id, ""},
      {"user text part", "user", [] { return parts({StageTextPart{.text = ""}}); }, no_call, no_id, ""},
      {"user text and image", "user",
       [] {
         return parts({StageTextPart{.text = "look"}, image()});
       },
       no_call, no_id, ""},
      {"system parts", "system", [] { return parts({StageTextPart{.text = "x"}}); }, no_call, no_id, parts_role},
      {"assistant bad parts", "assistant", [] { return parts({}); }, no_call, no_id, parts_role},
      {"tool parts before its id", "tool", [] { return parts({image()}); }, no_call, no_id, parts_role},
      {"no parts", "user", [] { return parts({}); }, no_call, no_id, parts_shape},
      {"three parts", "user",
       [] {
         return parts({StageTextPart{.text = "a"}, image(), image()});
       },
       no_call, no_id, parts_shape},
      {"image first", "user",
       [] {
         return parts({image(), StageTextPart{.text = "a"}});
       },
       no_call, no_id, parts_shape},
      {"two texts", "user",
       [] {
         return parts({StageTextPart{.text = "a"}, StageTextPart{.text = "b"}});
       },
       no_call, no_id, parts_shape},
      {"parts before tool fields", "user", [] { return parts({}); }, tool_call(), "c1", parts_shape},
      {"user with call", "user", [] { return text("hi"); }, tool_call(), no_id, call_role},
      {"tool with call, before its id", "tool", [] { return text("r"); }, tool_call(), no_id, call_role},
      {"assistant call and id", "assistant", [] { return text(""); }, tool_call(), "c1",
       "ValueError: tool-call message must not carry a tool_call_id"},
      {"assistant call, empty content", "assistant", [] { return text(""); }, tool_call(), no_id, ""},
      {"tool without id", "tool", [] { return text("r"); }, no_call, no_id,
       "ValueError: tool result message requires a tool_call_id"},
      {"tool with empty id", "tool", [] { return text("r"); }, no_call, "",
       "ValueError: tool result message requires a tool_call_id"},
      {"tool result", "tool", [] { return text("r"); }, no_call, "c1", ""},
      {"system with id", "system", [] { return text("x"); }, no_call, "c1",
       "ValueError: only tool result messages may carry a tool_call_id"},
      {"user with empty id", "user", [] { return text("x"); }, no_call, "",
       "ValueError: only tool result messages may carry a tool_call_id"},
      {"assistant with id", "assistant", [] { return text("x"); }, no_call, "c1",
       "ValueError: only tool result messages may carry a tool_call_id"},
      {"unknown role, plain", "narrator", [] { return text("x"); }, no_call, no_id, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] {
                (void)StageMessage(
                    {.role = c.role, .content = c.content(), .tool_call = c.tool_call, .tool_call_id = c.tool_call_id});
              }),
              c.failure)
        << c.name;
  }
}

// Equality covers image bytes and the content form. Plain text differs from a single text part
// with the same words. The printed form shows image data only as a byte count.
TEST(StageMessage, ComparesAndShowsAllFieldsButImageBytes) {
  const auto with_image = [](std::string_view bytes) {
    return StageMessage({.role = "user", .content = parts({StageTextPart{.text = "look"}, image(bytes)})});
  };
  EXPECT_EQ(with_image("abc"), with_image("abc"));
  EXPECT_NE(with_image("abc"), with_image("abd"));
  EXPECT_NE(StageMessage({.role = "user", .content = "look"}),
            StageMessage({.role = "user", .content = parts({StageTextPart{.text = "look"}})}));
  EXPECT_EQ(
      text_of(with_image("secret")),
      R"(StageMessage(role="user", content=[StageTextPart(type="text", text="look"), )"
      R"(StageImagePart(type="image", data=<6 bytes>, mime_type="image/png")], tool_call=null, tool_call_id=null))");
  EXPECT_EQ(text_of(StageMessage({.role = "tool", .content = "42", .tool_call_id = "c1"})),
            R"(StageMessage(role="tool", content="42", tool_call=null, tool_call_id="c1"))");
}

}  // namespace
}  // namespace kelmo::core::protocols
