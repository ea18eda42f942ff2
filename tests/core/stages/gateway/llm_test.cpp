/*
 * Tests the gateway LLM stage: how detail::llm_request_body serializes config, messages and tools,
 * how server-sent-event payloads map onto a stream of TextStageFrame, and how GatewayLlmStage
 * sends, guards, cancels and closes. Most tests call generate over a ScriptedTransport that
 * replays canned replies, then drain the AsyncGenerator through consume. That yields a list of
 * text events (frame texts, "final" or a tool call, then how the stream ended) compared against
 * the expected list. check_frames then checks envelope rules on the collected frames. The last
 * test runs the same stage over a real HTTPS transport against a loopback TLS gateway to check the
 * wire request and connection reuse.
 */
#include "core/stages/gateway/llm.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/gateway/transport.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/scripted_transport.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::stages::gateway {
namespace {

namespace gw = core::gateway;
using command::ProviderNeutralTool;
using command::ProviderNeutralToolParameterSchema;
using protocols::LlmToolCallRef;
using protocols::StageImagePart;
using protocols::StageMessage;
using protocols::StageTextPart;
using protocols::TextStageFrame;
using runtime::CancellationScope;
using testing::ScriptedReply;
using testing::ScriptedSend;
using testing::ScriptedTransport;
using Tools = std::optional<std::vector<ProviderNeutralTool>>;

// ---------------------------------------------------------------------------------------------------
// Helpers

// How a stream ended, as text: "end", "cancelled", "exit", or the GatewayError's message with its
// trace id and status ("Gateway request failed [trace t-1]"), or "other: <what>".
std::string ending_of(const std::exception_ptr& failure) {
  // A null exception_ptr means the generator finished without throwing, which reads as "end".
  if (!failure) return "end";
  try {
    // Rethrowing is how the stored exception's type is inspected. std::exception is caught last so
    // the more specific handlers get the first chance.
    std::rethrow_exception(failure);
  } catch (const GatewayError& e) {
    std::string text = e.what();
    // Provider is appended only when it is not "llm", so stage errors stay short. An absent
    // provider also differs from "llm" and shows as " [provider -]".
    if (e.provider() != "llm") text += " [provider " + e.provider().value_or("-") + "]";
    // The trace id comes from the response's trace-id header. For example, "t-1" appends " [trace
    // t-1]", which is where the expected strings' trace suffix comes from.
    if (e.trace_id()) text += " [trace " + *e.trace_id() + "]";
    // Only the presence of a cause is marked, never its text, so expected strings never depend on
    // a wrapped exception's message.
    if (e.cause()) text += " [with cause]";
    return text;
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const aio::GeneratorExit&) {
    return "exit";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// What a consumer saw of one stage stream: each frame as text, then how the stream ended.
// A partial frame is "<text>", the final frame "final" or "final call(<id>, <name>, <arguments>)".
// Every frame is also checked whole against the stream's rules.
struct Seen {
  // One describe() string per frame, followed by exactly one ending entry from ending_of.
  std::vector<std::string> events;
  // The frames themselves, kept for check_frames.
  std::vector<TextStageFrame> frames;
};

// Partial frames show their text. A final frame shows "final", or its tool call when it has one.
// For example, id call_1, name f, arguments {"a":1} gives final call(call_1, f, {"a":1}).
std::string describe(const TextStageFrame& frame) {
  if (!frame.envelope().final()) return frame.text();
  if (!frame.tool_call()) return "final";
  const LlmToolCallRef& call = *frame.tool_call();
  return "final call(" + call.id() + ", " + call.name() + ", " + call.arguments_json() + ")";
}

// Checks every frame against the stream rules: sequence numbers run 0, 1, 2…; all frames share the
// first frame's stream id; there is no turn id; exactly one of partial and final is set; a final
// frame is the last one and has empty text; a partial frame has non-empty text and no tool call.
// An empty vector passes with no checks.
void check_frames(const std::vector<TextStageFrame>& frames, const std::string& name) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& envelope = frames[i].envelope();
    EXPECT_EQ(envelope.kind(), "llm") << name;
    EXPECT_EQ(envelope.sequence(), static_cast<std::int64_t>(i)) << name;
    EXPECT_EQ(envelope.stream_id(), frames[0].envelope().stream_id()) << name;
    // The stream id is held to a fixed length and a fixed prefix, so any change to id generation
    // shows up in every mapping case.
    EXPECT_EQ(envelope.stream_id().size(), 44u) << name;
    EXPECT_EQ(envelope.stream_id().rfind("gateway-llm-", 0), 0u) << name;
    EXPECT_EQ(envelope.turn_id(), std::nullopt) << name;
    // partial and final must differ, so a frame can never be both or neither.
    EXPECT_NE(envelope.partial(), envelope.final()) << name;
    const bool last = i + 1 == frames.size();
    if (envelope.final()) {
      EXPECT_TRUE(last) << name << ": nothing after the final frame";
      EXPECT_EQ(frames[i].text(), "") << name;
    } else {
      EXPECT_FALSE(frames[i].text().empty()) << name;
      EXPECT_EQ(frames[i].tool_call(), std::nullopt) << name;
    }
  }
}

// Drains the stream until next() yields an empty optional. Any exception is caught and recorded as
// the ending, so the frames seen before a failure are kept. The generator is moved in, so it is
// owned here and released when this coroutine finishes.
aio::Coro<Seen> consume(aio::AsyncGenerator<TextStageFrame> stream) {
  Seen seen;
  std::exception_ptr failure;
  try {
    // An empty optional from next() is the normal end of the stream.
    while (auto frame = co_await stream.next()) {
      seen.events.push_back(describe(*frame));
      seen.frames.push_back(std::move(*frame));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on every path, so the last event is always the ending.
  seen.events.push_back(ending_of(failure));
  co_return seen;
}

// A one-message conversation with a single user turn of plain text.
std::vector<StageMessage> user_says(std::string text) {
  return {StageMessage({.role = "user", .content = std::move(text)})};
}

// The key "test-key" is fixed because later tests compare it with the bearer headers and the
// Authorization header. The default config sets only the model.
std::shared_ptr<GatewayLlmStage> stage_over(std::shared_ptr<gw::GatewayTransport> transport,
                                            LlmConfig config = LlmConfig{.model = "m"}) {
  // The transport is shared with the caller, so the test can inspect requests and responses after
  // the stage is gone.
  return std::make_shared<GatewayLlmStage>("test-key", std::move(config), std::move(transport));
}

// One stage call over a transport that answers `reply`.
Seen run_stage(ScriptedReply reply) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->enqueue(std::move(reply));
  auto scope = std::make_shared<CancellationScope>();
  // The stage is a temporary that dies inside this expression, so the stream must keep alive
  // everything it needs.
  Seen seen = aio::run(consume(stage_over(transport)->generate(user_says("hi"), scope, std::nullopt)));
  EXPECT_EQ(transport->response(0).close_calls, 1u) << "closed once";
  // Checking the log's last entry shows that nothing is read or sent after the close.
  EXPECT_EQ(transport->log().back(), "close");
  return seen;
}

// Frames each payload as one server-sent event. For example, {"[DONE]"} gives "data: [DONE]\n\n",
// and an empty vector gives an empty body.
std::string data_lines(const std::vector<std::string>& payloads) {
  std::string body;
  for (const std::string& payload : payloads) body += "data: " + payload + "\n\n";
  return body;
}

// Turns a refused request into "! " followed by the ending text, so table cases compare one string
// whether the builder succeeds or refuses. Only GatewayError is caught; anything else still fails
// the test.
std::string body_text(const LlmConfig& config, const std::vector<StageMessage>& messages, const Tools& tools) {
  try {
    // The body is compared as written JSON, so member order is part of what is tested.
    return json::write(detail::llm_request_body(config, messages, tools));
  } catch (const GatewayError& e) {
    return "! " + ending_of(std::current_exception());
  }
}

// A tool with two properties. "room" has an enum and an example; "level" has an empty description.
// Only "room" is required. The expected JSON below shows the example is not written and the empty
// description is.
ProviderNeutralTool lights_tool() {
  return ProviderNeutralTool{
      .name = "set_lights",
      .description = "Switch the lights",
      .parameters = {.properties = {{"room", {.type = "string",
                                              .description = "Which room",
                                              .enum_ = std::vector<JsonScalar>{"kitchen", "hall"},
                                              .example = JsonScalar("kitchen")}},
                                    {"level", {.type = "integer", .description = ""}}},
                     .required = {"room"}}};
}

// ---------------------------------------------------------------------------------------------------
// Request body

TEST(LlmRequestBody, MembersInOrderWithTheirNumberKinds) {
  // The only required config member here is the model; each case below builds its own config where
  // it needs more.
  const LlmConfig plain{.model = "m"};
  JsonObject extras;
  // The extras mix ordinary keys with reserved ones. The expected body keeps top_p and "Tools"
  // (the match is case-sensitive), drops model, stream and max_tokens, and writes the kept extras
  // before the fixed members.
  extras["top_p"] = 0.9;
  extras["model"] = "other";
  extras["stream"] = false;
  extras["Tools"] = 1;
  extras["max_tokens"] = 5;
  // A three-byte payload, so the expected data URL holds its base64 text.
  const auto png = Bytes::from_text("\x01\x02\x03");
  const std::vector<StageMessage> conversation = {
      StageMessage({.role = "system", .content = "Be brief."}),
      StageMessage({.role = "user",
                    .content = protocols::StageContentParts{
                        StageTextPart{.text = "What is this?"},
                        StageImagePart({.data = png, .mime_type = "IMAGE/PNG"})}}),
      StageMessage({.role = "assistant",
                    .content = "",
                    .tool_call = LlmToolCallRef({.id = "c1", .name = "look", .arguments_json = "{\"x\": 1}"})}),
      StageMessage({.role = "tool", .content = "done", .tool_call_id = "c1"}),
      StageMessage({.role = "assistant", .content = "Ok."}),
  };
  // Even with empty parameters, the tool still gets type "object", empty properties and
  // additionalProperties false, as the "two tools" case expects.
  const ProviderNeutralTool bare{.name = "ping", .description = "d", .parameters = {}};
  // Each case is a full input triple plus the exact serialized body.
  struct Case {
    const char* name;
    LlmConfig config;
    std::vector<StageMessage> messages;
    Tools tools;
    std::string expected;
  };
  // Notable rules here: zero temperature and zero max_completion_tokens are still written, and
  // max_completion_tokens wins over max_tokens (the 256 is dropped). An empty tools vector writes
  // neither tools nor tool_choice, just like nullopt. Any tool list adds "tool_choice":"auto". An
  // assistant tool call becomes a tool_calls array, and a tool reply writes tool_call_id before
  // its content.
  const std::vector<Case> cases = {
      {"empty conversation", plain, {}, std::nullopt, R"({"model":"m","stream":true,"messages":[]})"},
      {"reserved extra keys dropped, others first in their order",
       LlmConfig{.model = "m", .extra_parameters = extras},
       {},
       std::nullopt,
       R"({"top_p":0.9,"Tools":1,"model":"m","stream":true,"messages":[]})"},
      {"temperature 0 and max_completion_tokens 0 win",
       LlmConfig{.model = "m", .temperature = 0.0, .max_completion_tokens = 0, .max_tokens = 256},
       {},
       std::nullopt,
       R"({"model":"m","stream":true,"messages":[],"temperature":0.0,"max_completion_tokens":0})"},
      {"max_tokens as the fallback", LlmConfig{.model = "m", .temperature = 0.7, .max_tokens = 256}, {}, std::nullopt,
       R"({"model":"m","stream":true,"messages":[],"temperature":0.7,"max_tokens":256})"},
      {"tools empty", plain, {}, std::vector<ProviderNeutralTool>{}, R"({"model":"m","stream":true,"messages":[]})"},
      {"two tools",
       plain,
       {},
       std::vector<ProviderNeutralTool>{lights_tool(), bare},
       R"({"model":"m","stream":true,"messages":[],"tools":[)"
       R"({"type":"function","function":{"name":"set_lights","description":"Switch the lights","parameters":)"
       R"({"type":"object","properties":{"room":{"type":"string","description":"Which room","enum":["kitchen","hall"]},)"
       R"("level":{"type":"integer","description":""}},"required":["room"],"additionalProperties":false}}},)"
       R"({"type":"function","function":{"name":"ping","description":"d","parameters":)"
       R"({"type":"object","properties":{},"additionalProperties":false}}}],"tool_choice":"auto"})"},
      {"every message shape",
       plain,
       conversation,
       std::nullopt,
       R"({"model":"m","stream":true,"messages":[)"
       R"({"role":"system","content":"Be brief."},)"
       R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
       R"({"type":"image_url","image_url":{"url":"data:IMAGE/PNG;base64,AQID"}}]},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"look","arguments":"{\"x\": 1}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"done"},)"
       R"({"role":"assistant","content":"Ok."}]})"},
  };
  // The case name is streamed into the failure message, so a failing row is identifiable.
  for (const Case& c : cases) EXPECT_EQ(body_text(c.config, c.messages, c.tools), c.expected) << c.name;
}

// Enum values keep their JSON kinds (integer, fraction, bool, null, string). An empty enum vector
// is still written as "enum":[], while an absent enum is left out, as lights_tool's "level" shows.
TEST(LlmRequestBody, EnumValuesKeepTheirKindsAndAnEmptyEnumIsWritten) {
  ProviderNeutralToolParameterSchema param{
      .type = "number", .description = "x", .enum_ = std::vector<JsonScalar>{1, 2.5, true, nullptr, "a"}};
  EXPECT_EQ(json::write(detail::param_wire(param)), R"({"type":"number","description":"x","enum":[1,2.5,true,null,"a"]})");
  param.enum_ = std::vector<JsonScalar>{};
  EXPECT_EQ(json::write(detail::param_wire(param)), R"({"type":"number","description":"x","enum":[]})");
}

// Checks both the predicate and its effect on the body builder. A type of "image" in any letter
// case is accepted, with a subtype built from letters, digits, '+', '-' and '.'. Refused: an empty
// subtype, no slash, another type, parameters, whitespace, underscores, a double slash and
// non-ASCII bytes.
TEST(LlmRequestBody, ImageMimeTypes) {
  struct Case {
    std::string mime_type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"image/png", true},       {"IMAGE/PNG", true},        {"Image/Jpeg", true},       {"image/svg+xml", true},
      {"image/vnd.ms-photo", true}, {"image/x-1.2", true},   {"image/", false},          {"image", false},
      {"text/plain", false},     {"image/png; charset=x", false}, {"image/png\n", false}, {" image/png", false},
      {"image/p_g", false},      {"image//png", false},      {"image/pn\xc3\xa9", false}, {"imag\xc3\xa9/png", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::is_image_mime_type(c.mime_type), c.accepted) << c.mime_type;
    // The text part is empty, so any refusal must come from the image part alone.
    const std::vector<StageMessage> messages = {StageMessage(
        {.role = "user",
         .content = protocols::StageContentParts{StageTextPart{.text = ""},
                                                 StageImagePart({.data = Bytes::from_text("x"), .mime_type = c.mime_type})}})};
    const std::string body = body_text(LlmConfig{.model = "m"}, messages, std::nullopt);
    if (c.accepted) {
      // The accepted mime type appears as given, not lower-cased, followed by the base64 text of
      // the single payload byte.
      EXPECT_NE(body.find("\"url\":\"data:" + c.mime_type + ";base64,eA==\""), std::string::npos) << body;
    } else {
      // A refused image fails the whole body with a bare GatewayError: no trace suffix, since no
      // response exists yet.
      EXPECT_EQ(body, "! Gateway request failed") << c.mime_type;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Stream mapping

TEST(LlmStreamMapping, PayloadSequencesFollowTheStateTable) {
  // A protocol violation reports only the generic message and the trace id from the scripted
  // header, never what was wrong.
  const std::string violation = "Gateway request failed [trace t-1]";
  // The content is spliced in raw, so callers pass only text that needs no JSON escaping.
  const auto text = [](const std::string& content) {
    return R"({"choices":[{"delta":{"content":")" + content + R"("},"finish_reason":null}]})";
  };
  const std::string stop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
  const std::string calls = R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})";
  // Wraps fragment bodies as delta.tool_calls. fragment("") gives an empty array, which the
  // "tool_calls empty" case refuses.
  const auto fragment = [](const std::string& body) {
    return R"({"choices":[{"delta":{"tool_calls":[)" + body + R"(]}}]})";
  };
  // A complete opening fragment at index 0 whose arguments member is present but empty.
  const std::string head = fragment(R"({"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}})");
  const std::string empty_delta = R"({"choices":[{"delta":{},"finish_reason":null}]})";
  // A whole tool call in one fragment under `index` (a JSON literal).
  const auto indexed = [&](const std::string& index) {
    // The index is spliced in as a JSON literal, so the cases can try booleans, negatives,
    // fractions, exponents, out-of-range numbers, null and strings.
    return fragment(R"({"index":)" + index + R"(,"id":"a","function":{"name":"f","arguments":""}})");
  };
  // expected is the whole event list, ending included, so a case also pins down how many frames
  // came before a failure.
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> expected;
  };
  // Cases are grouped by the mapper's state: open (no finish reason yet), settled (after a finish
  // reason), and done (after [DONE]), plus the body ending early. Text frames are emitted as
  // payloads arrive. The final frame comes only at [DONE], which alone is enough when no tool
  // fragments were seen. A finish reason of tool_calls needs a fragment with id, name and an
  // arguments member.
  const std::vector<Case> cases = {
      // open
      {"[DONE] alone", {"[DONE]"}, {"final", "end"}},
      {"two texts, stop, [DONE]", {text("Hel"), text("lo"), stop, "[DONE]"}, {"Hel", "lo", "final", "end"}},
      {"empty and null content make no frame",
       {text(""), R"({"choices":[{"delta":{"content":null}}]})", text("a"), stop, "[DONE]"},
       {"a", "final", "end"}},
      {"text and stop in one chunk", {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"},
       {"a", "final", "end"}},
      {"absent and null delta, other members ignored",
       {R"({"id":"x","choices":[{"finish_reason":null,"index":0}],"usage":null})",
        R"({"choices":[{"delta":null},{"delta":5}]})", R"({"choices":[{"delta":{"role":"assistant"}}]})", "[DONE]"},
       {"final", "end"}},
      {"tool call over three chunks",
       {head, fragment(R"({"index":0,"function":{"arguments":"{\"a\":"}})"),
        fragment(R"({"index":0,"function":{"arguments":"1}"}})"), calls, "[DONE]"},
       {"final call(call_1, f, {\"a\":1})", "end"}},
      {"fragments repeating id and name, or leaving them null or empty",
       {head, fragment(R"({"index":0,"id":"call_1","function":{"name":"f","arguments":"{"}})"),
        fragment(R"({"index":0,"id":null,"function":{"name":"","arguments":"}"}},{"index":0,"id":""})"), calls,
        "[DONE]"},
       {"final call(call_1, f, {})", "end"}},
      {"text between fragments and the finish reason",
       {text("a"), head, text("b"), R"({"choices":[{"delta":{"content":"c"},"finish_reason":"tool_calls"}]})",
        "[DONE]"},
       {"a", "b", "c", "final call(call_1, f, )", "end"}},
      {"first index 1, and the largest index",
       {fragment(R"({"index":1,"id":"a","function":{"name":"f","arguments":""}})"), calls, "[DONE]"},
       {"final call(a, f, )", "end"}},
      {"index 2^64-1",
       {fragment(R"({"index":18446744073709551615,"id":"a","function":{"name":"f","arguments":"x"}})"), calls, "[DONE]"},
       {"final call(a, f, x)", "end"}},
      {"id and name in separate fragments",
       {fragment(R"({"index":0,"id":"a"})"), fragment(R"({"index":0,"function":{"name":"f"}})"),
        fragment(R"({"index":0,"function":{"arguments":""}})"), calls, "[DONE]"},
       {"final call(a, f, )", "end"}},
      {"[DONE] with fragments and no finish reason", {head, "[DONE]"}, {violation}},
      // Each refused case goes on as a valid reply would, so only the rule under test can refuse it.
      {"stop after fragments", {head, R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"},
       {"x", violation}},
      {"another finish reason after its chunk's text",
       {text("a"), R"({"choices":[{"delta":{"content":"b"},"finish_reason":"length"}]})", "[DONE]"},
       {"a", "b", violation}},
      {"finish reason a number", {R"({"choices":[{"delta":{},"finish_reason":1}]})", "[DONE]"}, {violation}},
      {"tool_calls without fragments", {calls, "[DONE]"}, {violation}},
      {"tool_calls before a name", {fragment(R"({"index":0,"id":"a","function":{"arguments":"{}"}})"), calls, "[DONE]"},
       {violation}},
      {"tool_calls before an id", {fragment(R"({"index":0,"function":{"name":"f","arguments":"{}"}})"), calls, "[DONE]"},
       {violation}},
      {"tool_calls without an arguments member",
       {fragment(R"({"index":0,"id":"a","function":{"name":"f"}})"), calls, "[DONE]"}, {violation}},
      // shapes refused in the open state
      {"choices absent", {R"({"id":"x"})", "[DONE]"}, {violation}},
      {"choices empty", {R"({"choices":[],"usage":{"total_tokens":3}})", "[DONE]"}, {violation}},
      {"choices an object", {R"({"choices":{}})", "[DONE]"}, {violation}},
      {"first choice not an object", {R"({"choices":[null]})", "[DONE]"}, {violation}},
      {"delta a text", {R"({"choices":[{"delta":"a"}]})", "[DONE]"}, {violation}},
      {"content a number", {R"({"choices":[{"delta":{"content":1}}]})", "[DONE]"}, {violation}},
      {"tool_calls null", {R"({"choices":[{"delta":{"tool_calls":null}}]})", "[DONE]"}, {violation}},
      {"tool_calls empty", {fragment(""), "[DONE]"}, {violation}},
      {"fragment not an object", {head, fragment("1"), calls, "[DONE]"}, {violation}},
      {"function null", {head, fragment(R"({"index":0,"function":null})"), calls, "[DONE]"}, {violation}},
      {"arguments null", {head, fragment(R"({"index":0,"function":{"arguments":null}})"), calls, "[DONE]"}, {violation}},
      {"arguments a number", {head, fragment(R"({"index":0,"function":{"arguments":1}})"), calls, "[DONE]"}, {violation}},
      {"id a number", {head, fragment(R"({"index":0,"id":7})"), calls, "[DONE]"}, {violation}},
      {"a second id", {head, fragment(R"({"index":0,"id":"call_2"})"), calls, "[DONE]"}, {violation}},
      {"a second name", {head, fragment(R"({"index":0,"function":{"name":"g"}})"), calls, "[DONE]"}, {violation}},
      {"a second index", {head, fragment(R"({"index":1,"function":{"arguments":"x"}})"), text("t"), calls, "[DONE]"},
       {violation}},
      {"index 1 then 0 in one chunk", {fragment(R"({"index":1,"id":"a","function":{"name":"f","arguments":""}},{"index":0})"),
                                       text("t"), calls, "[DONE]"},
       {violation}},
      {"index true", {indexed("true"), calls, "[DONE]"}, {violation}},
      {"index -1", {indexed("-1"), calls, "[DONE]"}, {violation}},
      {"index 0.0", {indexed("0.0"), calls, "[DONE]"}, {violation}},
      {"index 1e0", {indexed("1e0"), calls, "[DONE]"}, {violation}},
      {"index 2^64", {indexed("18446744073709551616"), calls, "[DONE]"}, {violation}},
      {"index null", {indexed("null"), calls, "[DONE]"}, {violation}},
      {"index a text", {indexed(R"("0")"), calls, "[DONE]"}, {violation}},
      {"index absent", {fragment(R"({"id":"a","function":{"name":"f","arguments":""}})"), calls, "[DONE]"}, {violation}},
      {"not JSON", {text("a"), "{", "[DONE]"}, {"a", violation}},
      {"not an object", {"[1]", "[DONE]"}, {violation}},
      {"embedded error", {text("a"), R"({"error":{"type":"quota_exceeded"},"choices":[]})", "[DONE]"},
       {"a", "Gateway request failed: quota_exceeded [trace t-1]"}},
      {"embedded error null beside a valid chunk", {R"({"error":null,"choices":[{"delta":{}}]})", "[DONE]"}, {violation}},
      // settled
      {"after stop, an empty delta without finish reason is ignored",
       {stop, empty_delta, R"({"choices":[{"delta":null}]})", R"({"choices":[{"delta":{"role":"x"}}]})", "[DONE]"},
       {"final", "end"}},
      {"after stop, content null", {stop, R"({"choices":[{"delta":{"content":null}}]})", "[DONE]"}, {violation}},
      {"after stop, fragments", {stop, head, "[DONE]"}, {violation}},
      {"after stop, a second finish reason", {stop, stop, "[DONE]"}, {violation}},
      {"after stop, empty choices", {text("a"), stop, R"({"choices":[]})", "[DONE]"}, {"a", violation}},
      {"after tool_calls, stop", {head, calls, stop, "[DONE]"}, {violation}},
      // done, and the end of the body
      {"a second [DONE]", {"[DONE]", "[DONE]"}, {"final", violation}},
      {"a chunk after [DONE]", {stop, "[DONE]", empty_delta}, {"final", violation}},
      {"the body ends after stop", {text("a"), stop}, {"a", violation}},
      {"the body ends open", {text("a")}, {"a", violation}},
      {"an empty body", {}, {violation}},
  };
  // Each body arrives as a single chunk, with status 200 and trace t-1. run_stage also checks the
  // response is closed once, even on failure.
  for (const Case& c : cases) {
    ScriptedReply reply = ScriptedReply(200).header("corvane-trace-id", "t-1").chunk(data_lines(c.payloads));
    const Seen seen = run_stage(reply);
    EXPECT_EQ(seen.events, c.expected) << c.name;
    // Frame rules are checked on whatever frames came before an ending, including ones before a
    // violation.
    check_frames(seen.frames, c.name);
  }
}

// A non-2xx status is reported without reading the body as events. The error type from the JSON
// body joins the status and trace in the message, as "status 500: server_error [trace t-5]".
TEST(LlmStreamMapping, FailedStatusIsReportedWithoutParsing) {
  const Seen seen = run_stage(ScriptedReply(500).header("corvane-trace-id", "t-5").chunk(R"({"error":{"type":"server_error"}})"));
  EXPECT_EQ(seen.events, std::vector<std::string>{"Gateway request failed with status 500: server_error [trace t-5]"});
}

TEST(LlmStreamMapping, FragmentFunctionsAlone) {
  // The response only supplies the trace header, which errors raised by the helpers pick up.
  const gw::GatewayResponse response{.status_code = 200, .headers = {{"corvane-trace-id", "t-2"}}, .chunks = {}, .close = {}};
  // The merge rule: null or "" keeps the current value (nullopt stays nullopt), an equal string
  // keeps it, and a first string sets it. A different string or a non-string raises with the
  // trace.
  const auto merge = [&](std::optional<std::string> current, const std::string& incoming) {
    try {
      return detail::merge_stable_tool_call_string(current, json::read(incoming), response).value_or("(none)");
    } catch (const GatewayError&) {
      return "! " + ending_of(std::current_exception());
    }
  };
  EXPECT_EQ(merge(std::nullopt, "null"), "(none)");
  EXPECT_EQ(merge(std::nullopt, R"("")"), "(none)");
  EXPECT_EQ(merge("a", R"("")"), "a");
  EXPECT_EQ(merge("a", "null"), "a");
  EXPECT_EQ(merge("a", R"("a")"), "a");
  EXPECT_EQ(merge(std::nullopt, R"("b")"), "b");
  EXPECT_EQ(merge("a", R"("b")"), "! Gateway request failed [trace t-2]");
  EXPECT_EQ(merge(std::nullopt, "1"), "! Gateway request failed [trace t-2]");
  EXPECT_EQ(merge("a", "{}"), "! Gateway request failed [trace t-2]");

  // Fragments are keyed by their index, here 3, not by arrival position.
  detail::ToolCallFragments calls;
  detail::consume_tool_call_fragments(json::read(R"([{"index":3,"id":"c","function":{"name":"n","arguments":"[1,"}}])"),
                                      calls, response);
  // A later fragment at the same index carries no id or name, so only its arguments are appended:
  // "[1," then "2]" gives "[1,2]".
  detail::consume_tool_call_fragments(json::read(R"([{"index":3,"function":{"arguments":"2]"}}])"), calls, response);
  ASSERT_EQ(calls.size(), 1u);
  // saw_arguments records that an arguments member was seen. The "tool_calls without an arguments
  // member" case needs this to tell absent arguments from empty ones.
  EXPECT_EQ(calls.at(3), (detail::ToolCallFragment{.id = "c", .name = "n", .arguments_json = "[1,2]", .saw_arguments = true}));
  // With exactly one entry, finalize_tool_call turns it into the tool call carried by the final
  // frame.
  EXPECT_EQ(detail::finalize_tool_call(calls, response), LlmToolCallRef({.id = "c", .name = "n", .arguments_json = "[1,2]"}));
}

// ---------------------------------------------------------------------------------------------------
// Streams as real providers send them, cut every way

// Splits `body` into chunks at the given byte offsets.
ScriptedReply cut_at(const std::string& body, const std::vector<std::size_t>& cuts) {
  ScriptedReply reply = ScriptedReply(200).header("Content-Type", "text/event-stream").header("corvane-trace-id", "t-r");
  std::size_t from = 0;
  for (const std::size_t at : cuts) {
    reply.chunk(std::string_view(body).substr(from, at - from));
    from = at;
  }
  // Runs even when the last cut is at the end, which leaves an empty final chunk.
  reply.chunk(std::string_view(body).substr(from));
  return reply;
}

// Each body is replayed whole, one byte per chunk, split inside each multibyte UTF-8 character,
// and split between each CR and LF. Every cutting must give the same events, so the mapper has to
// buffer partial lines and partial characters across chunks.
TEST(LlmStreamMapping, RealProviderStreamsWholeByteByByteAndCutAnywhere) {
  // Covers CRLF line endings, comment lines starting with ':', "data:" with no space, and a
  // role-only chunk whose empty content makes no frame.
  const std::string crlf_stream =
      ": keep-alive\r\n\r\n"
      "data:{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
      "\"content\":\"\"},\"logprobs\":null,\"finish_reason\":null}]}\r\n\r\n"
      "data:{\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Caf\xc3\xa9 \xf0\x9f\x98\x80\"}}]}\r\n\r\n"
      ": ping\r\n"
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" ok.\"},\"finish_reason\":\"stop\"}]}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  // Later fragments repeat the id and name, and the arguments carry escaped quotes split across
  // two fragments, which are joined before the final frame.
  const std::string tool_stream =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"index\":0,"
      "\"id\":\"call_9\",\"type\":\"function\",\"function\":{\"name\":\"set_lights\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_9\",\"type\":\"function\","
      "\"function\":{\"name\":\"set_lights\",\"arguments\":\"{\\\"room\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
      "\"\\\"k\xc3\xbc\x63hen\\\"}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n";
  // An empty choices array after stop is refused, so "Hi" is followed by the violation rather than
  // "end".
  const std::string usage_after_stop =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n\n"
      "data: [DONE]\n\n";
  // The embedded error has no [DONE] after it. Only its type reaches the error text; its message
  // does not.
  const std::string error_in_stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
      "data: {\"error\":{\"message\":\"secret detail\",\"type\":\"rate_limit_exceeded\",\"code\":429}}\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"CRLF, data: without a space, comments, role-only chunk, text with stop", crlf_stream,
       {"Caf\xc3\xa9 \xf0\x9f\x98\x80", " ok.", "final", "end"}},
      {"tool call in fragments repeating id and name", tool_stream,
       {"final call(call_9, set_lights, {\"room\":\"k\xc3\xbc\x63hen\"})", "end"}},
      {"usage-only chunk with empty choices after stop", usage_after_stop, {"Hi", "Gateway request failed [trace t-r]"}},
      {"error object inside the stream", error_in_stream,
       {"Hi", "Gateway request failed: rate_limit_exceeded [trace t-r]"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> cuttings = {{"whole", {}}};
    std::vector<std::size_t> every_byte;
    // Offsets 1 to size-1 make every chunk exactly one byte long.
    for (std::size_t at = 1; at < c.body.size(); ++at) every_byte.push_back(at);
    cuttings.emplace_back("one byte per chunk", every_byte);
    for (std::size_t at = 1; at < c.body.size(); ++at) {
      const auto byte = static_cast<unsigned char>(c.body[at]);
      // A byte matching 10xxxxxx is a UTF-8 continuation byte, so cutting before it splits a
      // character.
      if ((byte & 0xC0) == 0x80) cuttings.emplace_back("inside a character at " + std::to_string(at), std::vector{at});
      // A cut between '\r' and '\n' tests that a CR at the end of a chunk is not taken as a whole
      // line end.
      if (c.body[at - 1] == '\r' && c.body[at] == '\n') {
        cuttings.emplace_back("between CR and LF at " + std::to_string(at), std::vector{at});
      }
    }
    // Each cutting runs on its own transport through run_stage, so the close checks hold for every
    // cutting.
    for (const auto& [how, cuts] : cuttings) {
      const Seen seen = run_stage(cut_at(c.body, cuts));
      EXPECT_EQ(seen.events, c.expected) << c.name << ", " << how;
      check_frames(seen.frames, c.name);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The stage: request, guard, cancellation and early close

TEST(GatewayLlmStage, SendsOneRequestBuiltAtTheFirstNext) {
  // Checks that generate is lazy (no request until the first next()), that the stream outlives the
  // stage, and the exact shape of the single request it sends.
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream({"data: [DONE]\n\n"}));
    auto scope = std::make_shared<CancellationScope>();
    auto stage = stage_over(transport, LlmConfig{.model = "gpt", .temperature = 0.5});
    auto stream = stage->generate(user_says("hi"), scope, std::vector<ProviderNeutralTool>{});
    // Dropping the only stage pointer before consuming shows the stream keeps its own copies of
    // the key, config and transport.
    stage.reset();  // the stream holds what it needs
    EXPECT_TRUE(transport->requests().empty()) << "nothing before the first next()";
    const Seen seen = co_await consume(std::move(stream));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"final", "end"}));
    EXPECT_EQ(transport->requests().size(), 1u);
    // Stops before indexing an empty request list when the count check above has failed.
    if (transport->requests().empty()) co_return;
    const gw::GatewayRequest& request = transport->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, gw::gateway_url(gw::LLM_PATH));
    EXPECT_EQ(request.headers, gw::bearer_headers("test-key", {.json_content = true}));
    // An empty tools vector leaves tools and tool_choice out of the body.
    EXPECT_EQ(json::write(std::get<JsonObject>(request.body)),
              R"({"model":"gpt","stream":true,"messages":[{"role":"user","content":"hi"}],"temperature":0.5})");
    // The caller's scope is handed to the transport as the send's signal, the same object and not
    // a copy.
    EXPECT_EQ(transport->signals()[0], scope);
  }());
}

TEST(GatewayLlmStage, FailuresOfTheSendThroughTheGuard) {
  // The StateError's message must not leak; the guard replaces it with the generic text.
  const auto closed = std::make_exception_ptr(StateError("Gateway transport is closed"));
  const gw::HeaderPairs traced = {{"corvane-trace-id", "t-9"}};
  // A gateway error with status 429 and trace t-9, used to show GatewayErrors pass through the
  // guard unchanged.
  const auto gateway_429 =
      std::make_exception_ptr(gw::gateway_error({.provider = "llm", .status_code = 429, .headers = traced}));
  struct Case {
    const char* name;
    ScriptedSend send;
    bool cancel_first;
    std::string expected;
  };
  // Failures other than GatewayError become a bare "Gateway request failed", with no message or
  // trace. A GatewayError keeps its status and trace. A scope cancelled before the first next()
  // sends nothing and ends quietly.
  const std::vector<Case> cases = {
      {"closed transport", ScriptedSend::raise(closed), false, "Gateway request failed"},
      {"foreign failure", ScriptedSend::raise(std::runtime_error("secret")), false, "Gateway request failed"},
      {"gateway error unchanged", ScriptedSend::raise(gateway_429), false,
       "Gateway request failed with status 429 [trace t-9]"},
      {"cancelled before the first next: nothing sent", ScriptedSend::raise(closed), true, "end"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(c.send);
    auto scope = std::make_shared<CancellationScope>();
    // Cancelling before the stream starts is what turns the scripted failure into a quiet "end".
    if (c.cancel_first) scope->cancel();
    const Seen seen = aio::run(consume(stage_over(transport)->generate(user_says("hi"), scope, std::nullopt)));
    EXPECT_EQ(seen.events, std::vector<std::string>{c.expected}) << c.name;
    // The cancelled case must not reach the transport at all.
    EXPECT_EQ(transport->requests().size(), c.cancel_first ? 0u : 1u) << c.name;
  }
}

TEST(GatewayLlmStage, RefusedBodyRaisesEvenWhenTheSignalHasFired) {
  // The body is built before the cancellation check, so a refused body raises even when the scope
  // already fired.
  for (const bool cancelled : {false, true}) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto scope = std::make_shared<CancellationScope>();
    if (cancelled) scope->cancel();
    std::vector<StageMessage> messages = {StageMessage(
        {.role = "user",
         .content = protocols::StageContentParts{StageTextPart{.text = "look"},
                                                 StageImagePart({.data = Bytes::from_text("x"), .mime_type = "text/plain"})}})};
    // No reply is enqueued, and the expected events show the stage never needs one.
    const Seen seen = aio::run(consume(stage_over(transport)->generate(std::move(messages), scope, std::nullopt)));
    EXPECT_EQ(seen.events, std::vector<std::string>{"Gateway request failed"}) << cancelled;
    // Refusal happens before sending, so no request is recorded in either case.
    EXPECT_TRUE(transport->requests().empty());
  }
}

// One partial frame "a" with no finish reason, so a stream of these stays open.
const std::string A_TEXT = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";

TEST(GatewayLlmStage, SignalBetweenTwoFramesEndsQuietlyAndClosesTheResponseOnce) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream({A_TEXT, A_TEXT, "data: [DONE]\n\n"}));
    auto scope = std::make_shared<CancellationScope>();
    auto stream = stage_over(transport)->generate(user_says("hi"), scope, std::nullopt);
    // The first frame proves the response is open before the scope fires.
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    // Cancelling between frames makes the next next() end normally; the second A_TEXT and [DONE]
    // are never turned into frames.
    scope->cancel();
    const Seen rest = co_await consume(std::move(stream));
    EXPECT_EQ(rest.events, std::vector<std::string>{"end"});
    // The response is closed exactly once, though it was not read to the end.
    EXPECT_EQ(transport->response(0).close_calls, 1u);
  }());
}

TEST(GatewayLlmStage, ConsumerClosingAfterTheFirstFrameClosesTheResponse) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream({A_TEXT, A_TEXT, "data: [DONE]\n\n"}));
    auto stream = stage_over(transport)->generate(user_says("hi"), std::make_shared<CancellationScope>(), std::nullopt);
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    // An early aclose by the consumer must close the response too.
    co_await stream.aclose();
    EXPECT_EQ(transport->response(0).close_calls, 1u);
    // Only one chunk was handed out, so the stage reads no further ahead than the frame it
    // returned.
    EXPECT_EQ(transport->response(0).chunks_handed_out, 1u);
  }());
}

TEST(GatewayLlmStage, TaskCancelledWhileAChunkIsAwaited) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    auto reached = std::make_shared<aio::Event>();
    // The reply hands out A_TEXT and then blocks, setting `reached` once the stage is waiting for
    // the next chunk.
    transport->enqueue(ScriptedReply::event_stream({A_TEXT}).stall(nullptr, reached));
    auto stream = stage_over(transport)->generate(user_says("hi"), std::make_shared<CancellationScope>(), std::nullopt);
    auto task = aio::create_task(consume(std::move(stream)));
    // Waiting for `reached` makes sure the cancellation lands while a chunk is being awaited, not
    // between frames.
    co_await reached->wait();
    task.cancel();
    const Seen seen = co_await task;
    // consume sees "a" and then aio::Cancelled, so task cancellation surfaces as an exception,
    // unlike a fired scope.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"a", "cancelled"}));
    // Even when cancelled mid-await, the response is closed exactly once.
    EXPECT_EQ(transport->response(0).close_calls, 1u);
  }());
}

// ---------------------------------------------------------------------------------------------------
// Over loopback TLS

TEST(GatewayLlmStage, EndToEndOverLoopbackTlsReusesTheConnection) {
  // The same stage now runs over a real HTTPS transport to a loopback TLS gateway. It sends two
  // requests in sequence: the first gets a reply split inside a character and inside a JSON
  // string, the second a plain text reply. It checks the recorded wire request and that both
  // requests used one connection.
  aio::run([]() -> aio::Coro<void> {
    testing::TlsGateway gateway;
    const std::string answer =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Gr\xc3\xbc\xc3\x9f\x65 \"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":"
        "{\"name\":\"set_lights\",\"arguments\":\"{\\\"room\\\"\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":\\\"hall\\\"}\"}}]},"
        "\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data: [DONE]\n\n";
    testing::Reply reply(200);
    reply.header("Content-Type", "text/event-stream").header("corvane-trace-id", "t-tls");
    // The first cut lands on a continuation byte, so a multibyte character spans two TLS writes.
    const std::size_t inside_character = answer.find("\xbc");     // between the two bytes of "ü"
    // Three bytes into "call_1" is inside the tool call id string, so a JSON token spans two
    // writes.
    const std::size_t inside_json = answer.find("call_1") + 3;     // inside a JSON string
    reply.chunk(answer.substr(0, inside_character))
        .chunk(answer.substr(inside_character, inside_json - inside_character))
        .chunk(answer.substr(inside_json));
    gateway.enqueue(reply);
    gateway.enqueue(testing::Reply::event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
                                                  "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                                                  "data: [DONE]\n\n"}));
    const auto options = gateway.client_options();
    // The factory captures the options by value, so every client it makes is set up for this
    // loopback gateway.
    auto transport = std::make_shared<gw::HttpxGatewayTransport>(
        gw::HttpxGatewayTransport::Options{.client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
    JsonObject extras;
    extras["top_p"] = 1.0;
    // max_tokens 64 and the top_p extra check that extras lead the wire body.
    const LlmConfig config{.model = "gpt", .extra_parameters = extras, .max_tokens = 64};
    auto stage = stage_over(transport, config);
    std::vector<ProviderNeutralTool> tools = {lights_tool()};

    // Tools are given, so the request body also carries the tool list and tool_choice.
    const Seen first = co_await consume(stage->generate(user_says("Licht?"), std::make_shared<CancellationScope>(), tools));
    EXPECT_EQ(first.events, (std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f\x65 ",
                                                      "final call(call_1, set_lights, {\"room\":\"hall\"})", "end"}));
    check_frames(first.frames, "tls");
    const Seen second = co_await consume(stage->generate(user_says("x"), std::make_shared<CancellationScope>(), std::nullopt));
    // The second call reuses the same stage and transport, which the connection check below
    // depends on.
    EXPECT_EQ(second.events, (std::vector<std::string>{"x", "final", "end"}));

    EXPECT_EQ(gateway.requests().size(), 2u);
    // Guarded so the element access does not run when the count check above failed.
    if (gateway.requests().size() == 2) {
      const testing::RecordedRequest& request = gateway.requests()[0];
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, gw::LLM_PATH);
      EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      // The wire body must equal the builder's output byte for byte, tying the transport's
      // encoding to the tested builder.
      EXPECT_EQ(request.body, json::write(detail::llm_request_body(config, user_says("Licht?"), tools)));
      // Checks the start of the body only: the kept extra comes first, then model, stream and
      // messages.
      EXPECT_EQ(request.body.rfind(R"({"top_p":1.0,"model":"gpt","stream":true,"messages":[{"role":"user")", 0), 0u)
          << request.body;
      // The same recorded connection for both requests shows the transport kept and reused it.
      EXPECT_EQ(gateway.requests()[1].connection, request.connection) << "connection reused";
    }
    // The transport is closed inside the coroutine, before `gateway` goes out of scope at the
    // block's end.
    co_await transport->aclose();
  }());
}

}  // namespace
}  // namespace kelmo::core::stages::gateway
