#pragma once
// Provider-neutral records of the command runtime: the raw tool call from the language model, the
// tools offered to it, the binding of a command to its handler, and the result of judging a call.
// Internal: the host never sees these.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelmo/contracts/command.hpp"
#include "kelmo/contracts/json_types.hpp"

namespace kelmo::core::command {

// A tool call as the language model produced it, not yet judged.
struct RawToolCall {
  std::string id;
  std::string name;
  std::string arguments_json;  // exactly as received, not parsed

  bool operator==(const RawToolCall&) const = default;
};

// One parameter of a tool.
struct ProviderNeutralToolParameterSchema {
  CommandParameterType type;
  std::string description;
  std::optional<std::vector<JsonScalar>> enum_ = std::nullopt;
  std::optional<JsonScalar> example = std::nullopt;

  bool operator==(const ProviderNeutralToolParameterSchema&) const = default;
};

// Parameter schemas by name, in declaration order.
using ToolProperties = std::vector<std::pair<std::string, ProviderNeutralToolParameterSchema>>;

// The parameters of a tool: always a closed object schema.
struct ProviderNeutralToolSchema {
  ToolProperties properties;
  std::vector<std::string> required;  // names of the required parameters, in declaration order
  std::string type = "object";
  bool additional_properties = false;

  bool operator==(const ProviderNeutralToolSchema&) const = default;
};

// One tool offered to the language model.
struct ProviderNeutralTool {
  std::string name;
  std::string description;
  ProviderNeutralToolSchema parameters;

  bool operator==(const ProviderNeutralTool&) const = default;
};

// One registered command: its definition and the host's handler for it.
struct CommandBinding {
  CommandDefinition definition;
  CommandHandler handler;
};

// Why a raw tool call was refused; resolution checks in this order.
enum class CommandRejectionReason {
  unknown_command,
  invalid_json,
  invalid_arguments,
  missing_argument,
  invalid_argument_type,
  invalid_argument_value,
  additional_argument,
};

// The reason's text ("unknown_command", ...).
std::string_view to_string(CommandRejectionReason reason);
std::ostream& operator<<(std::ostream& os, CommandRejectionReason reason);

// A call that passed every check and is ready to run.
struct ExecutableCommand {
  static constexpr std::string_view kind = "executable";

  CommandCall call;
  CommandHandler handler;
};

// A refused call. It says only which check failed; its caller words the message.
struct RejectedCommand {
  static constexpr std::string_view kind = "rejected";

  RawToolCall raw;
  CommandRejectionReason reason;

  bool operator==(const RejectedCommand&) const = default;
};

using CommandResolution = std::variant<ExecutableCommand, RejectedCommand>;

// "executable" or "rejected".
inline std::string_view kind(const CommandResolution& resolution) {
  return std::visit([](const auto& r) { return r.kind; }, resolution);
}

}  // namespace kelmo::core::command
