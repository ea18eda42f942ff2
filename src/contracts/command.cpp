/*
 * Text forms of the command records, written through RecordPrinter as Name(field=value, ...), and
 * an adapter that turns a synchronous command handler into one returning a coroutine. The adapter
 * wraps each call in a coroutine that simply returns the handler's result.
 */
#include "kelmo/contracts/command.hpp"

#include "contracts/print.hpp"

namespace kelmo {

std::ostream& operator<<(std::ostream& os, const CommandParameter& parameter) {
  detail::RecordPrinter(os, "CommandParameter")("name", parameter.name)("type", parameter.type)(
      "description", parameter.description)("enum", parameter.enum_)("example", parameter.example)(
      "required", parameter.required);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CommandDefinition& definition) {
  detail::RecordPrinter(os, "CommandDefinition")("name", definition.name)("description", definition.description)(
      "parameters", definition.parameters);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CommandCall& call) {
  detail::RecordPrinter(os, "CommandCall")("id", call.id)("name", call.name)("arguments_json", call.arguments_json)(
      "arguments", call.arguments)("definition", call.definition)("stream_id", call.stream_id)(
      "turn_id", call.turn_id);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CommandContext& context) {
  // The signal is shown only as present or null.
  detail::RecordPrinter(os, "CommandContext")("stream_id", context.stream_id)("turn_id", context.turn_id)(
      "signal", context.signal ? "<signal>" : "null")("metadata", context.metadata);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CommandResult& result) {
  detail::RecordPrinter(os, "CommandResult")("ok", result.ok)("message", result.message)("data", result.data);
  return os;
}

namespace {

// Taken by value so the coroutine frame owns the handler, call and context after the caller's
// arguments are gone.
aio::Coro<CommandResult> run_sync_handler(std::function<CommandResult(CommandCall, CommandContext)> handler,
                                          CommandCall call, CommandContext context) {
  co_return handler(std::move(call), std::move(context));
}

}  // namespace

CommandHandler sync_command_handler(std::function<CommandResult(CommandCall, CommandContext)> handler) {
  // An empty function gives an empty handler, so callers can still test it for presence.
  if (!handler) return {};
  return [handler = std::move(handler)](CommandCall call, CommandContext context) {
    // The lambda keeps its own copy of the handler and passes a copy into each coroutine.
    return run_sync_handler(handler, std::move(call), std::move(context));
  };
}

std::ostream& operator<<(std::ostream& os, const CommandRegistration& registration) {
  // The handler is shown only as present or null.
  detail::RecordPrinter(os, "CommandRegistration")("definition", registration.definition)(
      "handler", registration.handler ? "<handler>" : "null");
  return os;
}

std::ostream& operator<<(std::ostream& os, const CommandsConfig& config) {
  // Registrations print as a list, each through the CommandRegistration form.
  detail::RecordPrinter(os, "CommandsConfig")("registrations", config.registrations)(
      "max_calls_per_turn", config.max_calls_per_turn);
  return os;
}

}  // namespace kelmo
