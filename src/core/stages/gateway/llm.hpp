#pragma once
// The pieces of the language-model stage: the chat request's body, member by member, and the mapping
// of its streamed answer into "llm" frames with the assembly of the one tool call a reply may carry.
// Internal to the stage; its tests use it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/contract.hpp"
#include "core/gateway/models.hpp"
#include "core/protocols/frames.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::stages::gateway::detail {

// ---------------------------------------------------------------------------------------------------
// The request

// Body keys the stage writes itself; configured extra parameters under these exact keys are dropped.
inline constexpr std::string_view LLM_RESERVED_BODY_KEYS[] = {
    "model", "stream", "messages", "temperature", "max_tokens", "max_completion_tokens", "tools", "tool_choice"};

// "image/" in any ASCII case, then one or more ASCII letters, digits, ".", "+" or "-", and nothing else.
bool is_image_mime_type(std::string_view mime_type) noexcept;

// The wire forms of one message, content part, tool and tool parameter. A message or part the wire
// cannot carry (a tool message without call id, a non-text content beside a tool call, content parts
// outside a user message, an image whose MIME type is not an image type) raises the GatewayError of
// "llm" alone.
JsonObject message_wire(const protocols::StageMessage& message);
JsonObject content_part_wire(const protocols::StageContentPart& part);
JsonObject tool_wire(const command::ProviderNeutralTool& tool);
JsonObject param_wire(const command::ProviderNeutralToolParameterSchema& param);

// The whole chat request body: the unreserved extra parameters in their order, then "model",
// "stream", "messages", "temperature", one token limit, "tools" and "tool_choice" (tools only when
// there is at least one).
JsonObject llm_request_body(const LlmConfig& config, const std::vector<protocols::StageMessage>& messages,
                            const std::optional<std::vector<command::ProviderNeutralTool>>& tools);

// ---------------------------------------------------------------------------------------------------
// The answer

// One streamed tool call as its fragments arrive.
struct ToolCallFragment {
  std::optional<std::string> id = std::nullopt;    // the first non-empty id received
  std::optional<std::string> name = std::nullopt;  // the first non-empty name received
  std::string arguments_json = {};                 // every "arguments" text, in arrival order
  bool saw_arguments = false;                      // an "arguments" member arrived (empty text counts)

  friend bool operator==(const ToolCallFragment&, const ToolCallFragment&) = default;
};

// A response's fragments by their index; by the one-call rule it never holds more than one entry.
using ToolCallFragments = std::map<std::uint64_t, ToolCallFragment>;

// The frames of one streamed chat answer: a partial frame per non-empty text delta, then one final
// frame with empty text and the tool call, if any. The stream owns the response and closes it however
// it ends; every departure from the protocol is the GatewayError of "llm" with the response's trace id
// and nothing of the payload.
aio::AsyncGenerator<protocols::TextStageFrame> map_llm_response(core::gateway::GatewayResponse response,
                                                               std::shared_ptr<CancellationSignal> signal);

// Merges a delta's "tool_calls" member into `calls`, or raises a violation.
void consume_tool_call_fragments(const JsonValue& value, ToolCallFragments& calls,
                                 const core::gateway::GatewayResponse& response);

// The new value of a fragment's id or name: `current` for null or empty text; `incoming` when
// `current` is absent or equal; a violation for anything else.
std::optional<std::string> merge_stable_tool_call_string(const std::optional<std::string>& current,
                                                         const JsonValue& incoming,
                                                         const core::gateway::GatewayResponse& response);

// The tool call of the one complete fragment in `calls`, arguments unparsed, or a violation.
protocols::LlmToolCallRef finalize_tool_call(const ToolCallFragments& calls,
                                             const core::gateway::GatewayResponse& response);

}  // namespace kelmo::core::stages::gateway::detail
