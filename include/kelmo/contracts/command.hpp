#pragma once
// Host commands the language model may call: their declarations, a resolved call, the context a
// handler runs in, and the handler's result.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/json_types.hpp"

namespace kelmo {

class CancellationSignal;

// A parameter's declared type: "string", "number" or "boolean".
using CommandParameterType = std::string;

struct CommandParameter {
  std::string name;
  CommandParameterType type;
  std::string description;
  // The allowed values (JSON scalars), when the parameter declares them.
  std::optional<std::vector<JsonScalar>> enum_ = std::nullopt;
  std::optional<JsonScalar> example = std::nullopt;
  bool required = false;

  friend bool operator==(const CommandParameter&, const CommandParameter&) = default;
};
std::ostream& operator<<(std::ostream& os, const CommandParameter& parameter);

struct CommandDefinition {
  std::string name;
  std::string description;
  std::vector<CommandParameter> parameters = {};

  friend bool operator==(const CommandDefinition&, const CommandDefinition&) = default;
};
std::ostream& operator<<(std::ostream& os, const CommandDefinition& definition);

// A tool call of the model that passed every check: the arguments text as received and the parsed
// arguments object.
struct CommandCall {
  std::string id;
  std::string name;
  std::string arguments_json;
  JsonObject arguments;
  CommandDefinition definition;
  std::string stream_id;
  std::string turn_id;

  friend bool operator==(const CommandCall&, const CommandCall&) = default;
};
std::ostream& operator<<(std::ostream& os, const CommandCall& call);

// Where a handler runs: the turn's stream and id, the turn's cancellation signal (a cooperative
// handler stops when it reads cancelled) and the turn's metadata.
struct CommandContext {
  std::string stream_id;
  std::string turn_id;
  std::shared_ptr<CancellationSignal> signal;
  JsonObject metadata = {};

  friend bool operator==(const CommandContext&, const CommandContext&) = default;
};
std::ostream& operator<<(std::ostream& os, const CommandContext& context);

struct CommandResult {
  bool ok;
  std::optional<std::string> message = std::nullopt;
  std::optional<JsonObject> data = std::nullopt;

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
std::ostream& operator<<(std::ostream& os, const CommandResult& result);

// The host's answer to one command call. It runs on the event loop in a task of its own; a failure
// it raises becomes a failed command for the model. A coroutine lambda's captures live in this
// function object, so a caller keeps the handler alive until the coroutine it returned has finished.
using CommandHandler = std::function<aio::Coro<CommandResult>(CommandCall, CommandContext)>;

// A synchronous handler as a CommandHandler: it runs when the returned coroutine is awaited, on the
// event loop, inside the handler's task. An empty function gives an empty handler.
CommandHandler sync_command_handler(std::function<CommandResult(CommandCall, CommandContext)> handler);

struct CommandRegistration {
  CommandDefinition definition;
  CommandHandler handler;
};
std::ostream& operator<<(std::ostream& os, const CommandRegistration& registration);

// No registrations means no commands. The model is offered the commands for at most
// `max_calls_per_turn` tool calls per turn.
struct CommandsConfig {
  std::vector<CommandRegistration> registrations = {};
  int max_calls_per_turn = 5;
};
std::ostream& operator<<(std::ostream& os, const CommandsConfig& config);

}  // namespace kelmo
