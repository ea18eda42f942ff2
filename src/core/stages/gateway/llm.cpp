/*
 * Turns a conversation into the gateway's streamed chat request and turns the streamed answer into
 * text frames. generate_stream builds the JSON body first, through message_wire, content_part_wire
 * and tool_wire, so a message the wire cannot carry fails before any guard. It then runs
 * send_and_relay inside the failure guard. The answer passes through map_response with an
 * LlmAnswerMachine, which makes a partial frame for each non-empty content delta and merges
 * tool-call fragments into a single call. On "[DONE]" it makes one final frame, which carries that
 * call. Each answer has its own sequence counter and fragment map.
 */
#include "core/stages/gateway/llm.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/gateway/base64.hpp"
#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/stages/gateway/detail.hpp"
#include "core/stages/gateway/stages.hpp"

namespace kelmo::core::stages::gateway {

namespace gw = core::gateway;
using protocols::LlmToolCallRef;
using protocols::TextStageFrame;

namespace detail {

namespace {

// The provider name of every error here and the kind of every text frame.
const std::string LLM = "llm";

// What the wire cannot carry: nothing of the offending message goes into the error.
[[noreturn]] void refuse() { throw gw::gateway_error({.provider = LLM}); }

// A departure from the answer's protocol: the response's trace id, nothing of the payload.
[[noreturn]] void violation(const gw::GatewayResponse& response) {
  // Only the headers go with the error; the payload stays out.
  throw gw::gateway_error({.provider = LLM, .headers = response.headers});
}

// Plain ASCII ranges, so the result never depends on the locale.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unequal lengths fail at once. Only A to Z are folded; every other byte must match exactly.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// An exact, case-sensitive match against LLM_RESERVED_BODY_KEYS.
bool is_reserved_body_key(std::string_view key) noexcept {
  return std::find(std::begin(LLM_RESERVED_BODY_KEYS), std::end(LLM_RESERVED_BODY_KEYS), key) !=
         std::end(LLM_RESERVED_BODY_KEYS);
}

}  // namespace

// "image/png" and "IMAGE/svg+xml" pass. "image/" fails because nothing follows the prefix, and
// "image/png; q=1" fails on the semicolon and the space.
bool is_image_mime_type(std::string_view mime_type) noexcept {
  constexpr std::string_view prefix = "image/";
  if (mime_type.size() <= prefix.size() || !equals_ascii_case_insensitive(mime_type.substr(0, prefix.size()), prefix)) {
    return false;
  }
  const std::string_view subtype = mime_type.substr(prefix.size());
  return std::all_of(subtype.begin(), subtype.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-'; });
}

// A text part passes through as it is. Any other part is read as an image.
JsonObject content_part_wire(const protocols::StageContentPart& part) {
  JsonObject wire;
  if (const auto* text = std::get_if<protocols::StageTextPart>(&part)) {
    wire.emplace("type", "text");
    wire.emplace("text", text->text);
    return wire;
  }
  const auto& image = std::get<protocols::StageImagePart>(part);
  // The MIME type is checked before any encoding, so a refused image costs no base64 work.
  if (!is_image_mime_type(image.mime_type())) refuse();
  std::string url = "data:";
  url += image.mime_type();
  url += ";base64,";
  // The result has the form "data:image/png;base64," followed by the encoded bytes.
  url += gw::base64_encode(image.data().span());
  JsonObject image_url;
  image_url.emplace("url", std::move(url));
  wire.emplace("type", "image_url");
  wire.emplace("image_url", std::move(image_url));
  return wire;
}

// The cases are tried in order: a tool result, then an assistant tool call, then plain text, then
// content parts. The first case that matches decides the shape.
JsonObject message_wire(const protocols::StageMessage& message) {
  const std::string* text = std::get_if<std::string>(&message.content());
  JsonObject wire;
  if (message.role() == "tool") {
    // A tool result needs both a call id and string content.
    if (!message.tool_call_id() || !text) refuse();
    wire.emplace("role", "tool");
    wire.emplace("tool_call_id", *message.tool_call_id());
    wire.emplace("content", *text);
    return wire;
  }
  if (const auto& call = message.tool_call()) {
    if (!text) refuse();
    JsonObject function;
    function.emplace("name", call->name());
    function.emplace("arguments", call->arguments_json());
    JsonObject entry;
    entry.emplace("id", call->id());
    entry.emplace("type", "function");
    entry.emplace("function", std::move(function));
    boost::json::array calls;
    calls.emplace_back(std::move(entry));
    // The role is written as "assistant" whatever the message's own role. The call goes out as a
    // one-element array.
    wire.emplace("role", "assistant");
    wire.emplace("content", *text);
    wire.emplace("tool_calls", std::move(calls));
    return wire;
  }
  if (text) {
    // Plain text keeps the message's role exactly as given.
    wire.emplace("role", message.role());
    wire.emplace("content", *text);
    return wire;
  }
  // Content parts are accepted only from the user role.
  if (message.role() != "user") refuse();
  boost::json::array parts;
  for (const auto& part : std::get<protocols::StageContentParts>(message.content())) {
    parts.emplace_back(content_part_wire(part));
  }
  wire.emplace("role", "user");
  wire.emplace("content", std::move(parts));
  return wire;
}

JsonObject param_wire(const command::ProviderNeutralToolParameterSchema& param) {
  JsonObject wire;
  // The type and description are always written. The enum is written only when the schema has one.
  wire.emplace("type", param.type);
  wire.emplace("description", param.description);
  if (param.enum_) {
    boost::json::array values;
    for (const JsonValue& value : *param.enum_) values.push_back(value);
    wire.emplace("enum", std::move(values));
  }
  return wire;
}

JsonObject tool_wire(const command::ProviderNeutralTool& tool) {
  JsonObject properties;
  for (const auto& [name, param] : tool.parameters.properties) properties.emplace(name, param_wire(param));
  JsonObject parameters;
  parameters.emplace("type", "object");
  parameters.emplace("properties", std::move(properties));
  // An empty required list is left out rather than sent as [].
  if (!tool.parameters.required.empty()) {
    boost::json::array required;
    for (const std::string& name : tool.parameters.required) required.emplace_back(name);
    parameters.emplace("required", std::move(required));
  }
  // Forbids arguments outside the declared properties.
  parameters.emplace("additionalProperties", false);
  JsonObject function;
  function.emplace("name", tool.name);
  function.emplace("description", tool.description);
  function.emplace("parameters", std::move(parameters));
  JsonObject wire;
  wire.emplace("type", "function");
  wire.emplace("function", std::move(function));
  return wire;
}

JsonObject llm_request_body(const LlmConfig& config, const std::vector<protocols::StageMessage>& messages,
                            const std::optional<std::vector<command::ProviderNeutralTool>>& tools) {
  JsonObject body;
  // Extra parameters go in first, with the reserved keys dropped.
  for (const auto& member : config.extra_parameters) {
    if (!is_reserved_body_key(member.key())) body.emplace(member.key(), member.value());
  }
  body.emplace("model", config.model);
  body.emplace("stream", true);
  boost::json::array wire_messages;
  wire_messages.reserve(messages.size());
  for (const auto& message : messages) wire_messages.emplace_back(message_wire(message));
  body.emplace("messages", std::move(wire_messages));
  if (config.temperature) body.emplace("temperature", *config.temperature);
  // max_completion_tokens wins: max_tokens is sent only when it is absent, and the two are never
  // both sent.
  if (config.max_completion_tokens) {
    body.emplace("max_completion_tokens", *config.max_completion_tokens);
  } else if (config.max_tokens) {
    body.emplace("max_tokens", *config.max_tokens);
  }
  // An empty tool list is treated like none, so neither tools nor tool_choice is sent.
  if (tools && !tools->empty()) {
    boost::json::array wire_tools;
    wire_tools.reserve(tools->size());
    for (const auto& tool : *tools) wire_tools.emplace_back(tool_wire(tool));
    body.emplace("tools", std::move(wire_tools));
    body.emplace("tool_choice", "auto");
  }
  return body;
}

// With current "a", incoming null or "" leaves "a", incoming "a" keeps "a", and incoming "b" is a
// violation. With no current value, "a" is taken as it comes.
std::optional<std::string> merge_stable_tool_call_string(const std::optional<std::string>& current,
                                                         const JsonValue& incoming,
                                                         const gw::GatewayResponse& response) {
  if (incoming.is_null()) return current;
  if (!incoming.is_string()) violation(response);
  const boost::json::string& text = incoming.get_string();
  if (text.empty()) return current;
  if (current && *current != text) violation(response);
  return std::string(text);
}

void consume_tool_call_fragments(const JsonValue& value, ToolCallFragments& calls, const gw::GatewayResponse& response) {
  // A tool_calls member that is not an array, or is an empty array, is a violation.
  if (!value.is_array() || value.get_array().empty()) violation(response);
  for (const JsonValue& item : value.get_array()) {
    if (!item.is_object()) violation(response);
    const JsonObject& fragment = item.get_object();
    // A non-negative JSON integer. A boolean, a float (also 0.0), a negative number and an integer
    // beyond 64 bits (which the reader gives as a float) are not indexes.
    const JsonValue* index = fragment.if_contains("index");
    std::uint64_t key = 0;
    if (index && index->is_uint64()) {
      key = index->get_uint64();
    } else if (index && index->is_int64() && index->get_int64() >= 0) {
      key = static_cast<std::uint64_t>(index->get_int64());
    } else {
      violation(response);
    }
    // One tool call per response: every fragment carries the index of the first.
    if (!calls.empty() && !calls.contains(key)) violation(response);
    // The first fragment creates the entry under its index. Later fragments must reuse that index.
    ToolCallFragment& call = calls[key];
    if (const JsonValue* id = fragment.if_contains("id")) call.id = merge_stable_tool_call_string(call.id, *id, response);
    const JsonValue* function = fragment.if_contains("function");
    if (!function) continue;
    if (!function->is_object()) violation(response);
    if (const JsonValue* name = function->get_object().if_contains("name")) {
      call.name = merge_stable_tool_call_string(call.name, *name, response);
    }
    if (const JsonValue* arguments = function->get_object().if_contains("arguments")) {
      if (!arguments->is_string()) violation(response);
      // Arguments are appended in arrival order: "{\"a\"" then ":1}" gives {"a":1}. saw_arguments
      // separates an empty arguments string from none at all.
      call.arguments_json.append(arguments->get_string());
      call.saw_arguments = true;
    }
  }
}

// Requires exactly one call with an id, a name and at least one arguments member. The arguments
// text itself may be empty.
LlmToolCallRef finalize_tool_call(const ToolCallFragments& calls, const gw::GatewayResponse& response) {
  if (calls.size() != 1) violation(response);
  const ToolCallFragment& call = calls.begin()->second;
  if (!call.id || !call.name || !call.saw_arguments) violation(response);
  return LlmToolCallRef({.id = *call.id, .name = *call.name, .arguments_json = call.arguments_json});
}

namespace {

// The state of one answer: open, settled once an accepted finish reason arrived, done after "[DONE]".
class LlmAnswerMachine {
 public:
  void on_payload(std::string payload, const MappedResponse& mapped, std::vector<TextStageFrame>& out) {
    const gw::GatewayResponse& response = mapped.response;
    if (protocol_done_) violation(response);
    if (payload == "[DONE]") {
      // "[DONE]" with no finish reason is allowed only when no tool-call fragments arrived. The
      // final frame then has empty text and no call.
      if (!calls_.empty() && !semantic_final_) violation(response);
      protocol_done_ = true;
      // Every answer ends in this one final frame with empty text. The text came earlier, in the
      // partial frames.
      out.push_back(frame(mapped, "", true));
      return;
    }
    const JsonObject record = json_record(payload, mapped.provider, response);
    raise_embedded_error(record, mapped.provider, response);
    const JsonValue* choices = record.if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().empty()) violation(response);
    // Only the first choice is read. Any further choices are ignored.
    const JsonValue& choice = choices->get_array()[0];
    if (!choice.is_object()) violation(response);
    const JsonValue* delta = choice.get_object().if_contains("delta");
    const JsonValue* finish_reason = choice.get_object().if_contains("finish_reason");
    const bool no_delta = !delta || delta->is_null();
    const bool no_finish_reason = !finish_reason || finish_reason->is_null();
    const JsonObject* changes = delta && delta->is_object() ? &delta->get_object() : nullptr;
    // Business means content or tool_calls, even when null.
    const bool has_business = changes && (changes->contains("content") || changes->contains("tool_calls"));

    if (semantic_final_) {
      if (!has_business && no_finish_reason) return;  // a trailing keep-alive or usage chunk
      // Once settled, any content, tool_calls or further finish reason is a violation.
      violation(response);
    }
    // A delta must be an object, null, or absent.
    if (!no_delta && !changes) violation(response);
    if (changes) {
      if (const JsonValue* content = changes->if_contains("content")) {
        if (!content->is_null() && !content->is_string()) violation(response);
        // Null or empty content makes no frame, but it still counts as business.
        if (content->is_string() && !content->get_string().empty()) {
          out.push_back(frame(mapped, std::string(content->get_string()), false));
        }
      }
      if (const JsonValue* fragments = changes->if_contains("tool_calls")) {
        consume_tool_call_fragments(*fragments, calls_, response);
      }
    }
    if (no_finish_reason) return;
    // "tool_calls" finalizes the single call. "stop" with fragments pending is a violation, and so
    // is any other reason.
    if (finish_reason->is_string() && finish_reason->get_string() == "tool_calls") {
      tool_call_ = finalize_tool_call(calls_, response);
      semantic_final_ = true;
    } else if (finish_reason->is_string() && finish_reason->get_string() == "stop") {
      if (!calls_.empty()) violation(response);
      semantic_final_ = true;
    } else {
      violation(response);
    }
  }

  void on_end(const MappedResponse& mapped) const {
    // The body must have reached "[DONE]". A settled answer without it is still a violation.
    if (!protocol_done_) violation(mapped.response);
  }

 private:
  TextStageFrame frame(const MappedResponse& mapped, std::string text, bool final) {
    return text_frame({.kind = LLM,
                       .stream_id = mapped.stream_id,
                       .sequence = sequence_++,
                       .text = std::move(text),
                       .final = final,
                       .tool_call = final ? tool_call_ : std::nullopt});
  }

  std::int64_t sequence_ = 0;
  bool protocol_done_ = false;
  bool semantic_final_ = false;
  std::optional<LlmToolCallRef> tool_call_;
  ToolCallFragments calls_;
};

// Sends the request and hands on the answer's frames, looking at the signal once more before each.
// Runs inside the failure guard.
aio::AsyncGenerator<TextStageFrame> send_and_relay(std::shared_ptr<gw::GatewayTransport> transport,
                                                   gw::GatewayRequest request, std::shared_ptr<CancellationSignal> signal) {
  // Checked before sending, so a stream that is already cancelled sends nothing.
  gw::raise_if_cancelled(*signal);
  gw::GatewayResponse response = co_await transport->send(std::move(request), signal);
  auto frames = map_llm_response(std::move(response), signal);
  std::exception_ptr stopped;  // the signal fired, or the consumer closed this stream
  while (auto frame = co_await frames.next()) {
    try {
      gw::raise_if_cancelled(*signal);
      co_yield std::move(*frame);
    } catch (...) {
      stopped = std::current_exception();
      break;
    }
  }
  if (stopped) {
    co_await frames.aclose();  // its clean-up closes the response
    std::rethrow_exception(stopped);
  }
}

// Builds the body before the guard, so a refusal reaches the consumer whatever the signal says.
aio::AsyncGenerator<TextStageFrame> generate_stream(std::string api_key, LlmConfig config,
                                                    std::shared_ptr<gw::GatewayTransport> transport,
                                                    std::vector<protocols::StageMessage> messages,
                                                    std::shared_ptr<CancellationSignal> signal,
                                                    std::optional<std::vector<command::ProviderNeutralTool>> tools) {
  const JsonObject body = llm_request_body(config, messages, tools);
  gw::GatewayRequest request{.method = "POST",
                             .url = gw::gateway_url(gw::LLM_PATH),
                             .headers = gw::bearer_headers(api_key, {.json_content = true}),
                             .body = gw::json_object(body)};
  // The guard sees only send and relay failures. A body refusal has already been thrown above it.
  auto frames = guarded<TextStageFrame>(LLM, signal, send_and_relay(std::move(transport), std::move(request), signal));
  std::exception_ptr exit;
  while (auto frame = co_await frames.next()) {
    try {
      co_yield std::move(*frame);
    } catch (...) {  // GeneratorExit: the consumer closed the stream
      exit = std::current_exception();
      break;
    }
  }
  // The awaited close lets the guard close send_and_relay, and through it the response, before the
  // exit goes on.
  if (exit) {
    co_await frames.aclose();
    std::rethrow_exception(exit);
  }
}

}  // namespace

aio::AsyncGenerator<TextStageFrame> map_llm_response(gw::GatewayResponse response,
                                                     std::shared_ptr<CancellationSignal> signal) {
  // A fresh machine for each response, so no state crosses answers.
  return map_response<TextStageFrame>(std::move(response), LLM, std::move(signal), LlmAnswerMachine{});
}

}  // namespace detail

aio::AsyncGenerator<TextStageFrame> GatewayLlmStage::generate(
    std::vector<protocols::StageMessage> messages, std::shared_ptr<CancellationSignal> signal,
    std::optional<std::vector<command::ProviderNeutralTool>> tools) {
  // The key, config and transport are copied into the stream, so it does not depend on the stage's
  // members after this call.
  return detail::generate_stream(api_key_, config_, transport_, std::move(messages), std::move(signal),
                                 std::move(tools));
}

}  // namespace kelmo::core::stages::gateway
