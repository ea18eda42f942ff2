// Tool-call execution: the per-turn call ledger, the host's handler in a task of its own, the
// command events and the tool-result texts.

#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json/writer.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/sleep.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

namespace {

// Runs one tool call of a turn and turns its outcome into the JSON text handed back to the model.
// run_command first checks the per-turn ledger keyed by call id, then resolves the call, publishes
// the called event and runs the host's handler through invoke_handler in a task of its own. It
// then publishes a completed or failed event and commits the text to the ledger only while the
// lease is still accepted. The detail helpers build rejection messages and the result and failure
// bodies, and handler_failed is the fixed result for a missing, empty or throwing handler.
CommandResult handler_failed() { return CommandResult{.ok = false, .message = "Command handler failed"}; }

}  // namespace

namespace detail {

// A value outside the listed enumerators falls out of the switch to the generic text at the end.
std::string_view command_rejection_message(command::CommandRejectionReason reason) {
  using R = command::CommandRejectionReason;
  switch (reason) {
    case R::unknown_command:
      return "Command is not registered";
    case R::invalid_json:
      return "Command arguments are not valid JSON";
    case R::invalid_arguments:
      return "Command arguments must be an object";
    case R::missing_argument:
      return "Command argument is required";
    case R::invalid_argument_type:
      return "Command argument has an invalid type";
    case R::invalid_argument_value:
      return "Command argument has an invalid value";
    case R::additional_argument:
      return "Command argument is not declared";
  }
  return "Command was rejected";
}

// Absent message and data are left out, so ok=false with neither writes just {"ok":false}.
std::string command_result_json(const CommandResult& result) {
  boost::json::object content;
  content["ok"] = result.ok;
  if (result.message) content["message"] = *result.message;
  if (result.data) {
    boost::json::value data(*result.data);
    // Data holding NaN or infinity throws ValueError instead of being written.
    if (json::has_non_finite(data)) throw ValueError("command result data must not contain non-finite numbers");
    content["data"] = std::move(data);
  }
  return json::write(content);
}

std::string command_failure_json(std::string_view message) {
  boost::json::object content;
  content["ok"] = false;
  content["message"] = message;
  return json::write(content);
}

}  // namespace detail

aio::Coro<std::optional<std::string>> ManagedDialogueRuntime::run_command(
    StatePtr self, TurnLeasePtr lease, const command::CommandRuntime& command_runtime,
    protocols::LlmToolCallRef tool_call, detail::CommandLedger& ledger, const JsonObject& metadata) {
  const auto& scope = lease->scope();
  // A repeated id with the same name and arguments replays the stored text without running the
  // handler again. A different name or different arguments under the same id get the conflict
  // failure, which also overwrites the entry, so a later repeat of the new arguments replays the
  // conflict.
  if (auto entry = ledger.find(tool_call.id()); entry != ledger.end()) {
    if (entry->second.name == tool_call.name() && entry->second.arguments_json == tool_call.arguments_json()) {
      co_return entry->second.result_content;
    }
    auto content = detail::command_failure_json("Command call identity conflict");
    entry->second = {.name = tool_call.name(), .arguments_json = tool_call.arguments_json(), .result_content = content};
    co_return content;
  }

  const command::RawToolCall raw{.id = tool_call.id(), .name = tool_call.name(), .arguments_json = tool_call.arguments_json()};
  auto resolution = command_runtime.resolve(raw, scope.stream_id(), scope.turn_id());
  // A rejected call is answered and recorded with no event and no handler run.
  if (const auto* rejected = std::get_if<command::RejectedCommand>(&resolution)) {
    auto content = detail::command_failure_json(detail::command_rejection_message(rejected->reason));
    ledger[tool_call.id()] = {.name = tool_call.name(), .arguments_json = tool_call.arguments_json(),
                              .result_content = content};
    co_return content;
  }
  auto& executable = std::get<command::ExecutableCommand>(resolution);
  const CommandCall call = executable.call;

  self->publish_event(CommandCalledEvent{.stream_id = scope.stream_id(),
                                         .turn_id = scope.turn_id(),
                                         .sequence = self->sequence(scope),
                                         .metadata = metadata,
                                         .call_id = call.id,
                                         .command_name = call.name,
                                         .arguments = call.arguments});
  CommandContext context{
      .stream_id = scope.stream_id(), .turn_id = scope.turn_id(), .signal = lease->signal(), .metadata = metadata};
  // Cancelling the turn never aborts the host's handler; it learns of it through the context's signal.
  auto handler_task = aio::create_task(invoke_handler(std::move(executable.handler), call, std::move(context)));
  // The turn's cancellation ends only the shielded wait, not the handler task. It is kept and
  // rethrown after a second wait gives the handler a chance to finish.
  std::exception_ptr cancelled;
  try {
    co_await aio::shield(handler_task);
  } catch (const aio::Cancelled&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    if (!handler_task.done()) {
      try {
        co_await aio::shield(handler_task);
      } catch (...) {
        // Whatever ends the second wait, the turn's first cancellation is what leaves.
      }
    }
    std::rethrow_exception(cancelled);
  }
  // invoke_handler turns every failure except cancellation into handler_failed, so this holds an
  // ordinary result.
  const CommandResult result = handler_task.result();
  // A turn the lease no longer accepts gets no outcome event and no ledger entry, and nullopt
  // tells the caller there is no text.
  if (!self->accepts(lease)) co_return std::nullopt;

  // Built before any outcome event, so non-finite data throws out of run_command with no event and
  // nothing in the ledger.
  auto content = detail::command_result_json(result);
  if (result.ok) {
    self->publish_event(CommandCompletedEvent{.stream_id = scope.stream_id(),
                                              .turn_id = scope.turn_id(),
                                              .sequence = self->sequence(scope),
                                              .metadata = metadata,
                                              .call_id = call.id,
                                              .command_name = call.name,
                                              .message = result.message,
                                              .data = result.data});
  } else {
    // A missing or empty message becomes "Command failed" in the event only; the text for the
    // model keeps the handler's own message field.
    const bool has_message = result.message && !result.message->empty();
    self->publish_event(CommandFailedEvent{.stream_id = scope.stream_id(),
                                           .turn_id = scope.turn_id(),
                                           .sequence = self->sequence(scope),
                                           .metadata = metadata,
                                           .call_id = call.id,
                                           .command_name = call.name,
                                           .message = has_message ? *result.message : "Command failed"});
  }
  // One pass of the loop between the outcome event and the commit.
  co_await aio::sleep(0);
  // Checked again after the yield, since the turn may have lost its lease during it; only then is
  // the text committed.
  if (!self->accepts(lease)) co_return std::nullopt;
  ledger[tool_call.id()] = {.name = tool_call.name(), .arguments_json = tool_call.arguments_json(),
                            .result_content = content};
  co_return content;
}

aio::Coro<CommandResult> ManagedDialogueRuntime::invoke_handler(CommandHandler handler, CommandCall call,
                                                                CommandContext context) {
  // The handler lives in this frame until the coroutine it returned has finished.
  if (!handler) co_return handler_failed();
  std::optional<CommandResult> result;
  try {
    auto work = handler(std::move(call), std::move(context));
    // An invalid returned coroutine leaves result empty, which also ends in the fixed failure.
    if (work.valid()) result = co_await std::move(work);
  } catch (const aio::Cancelled&) {
    // Cancellation passes through unchanged, unlike every other failure.
    throw;
  } catch (...) {
    // The handler's own failure reaches the model only as the fixed failure result.
  }
  co_return result ? *result : handler_failed();
}

}  // namespace kelmo::core::runtime
