/*
 * Tests sync_command_handler, which wraps a plain function into a command handler that returns an
 * awaitable. Calling the handler does not run the function. The function runs inside the task that
 * awaits the result, and any exception it throws comes out at that await. SyncRun records the task
 * identity on both sides, so the test can show they match.
 */
#include "kelmo/contracts/command.hpp"

#include <gtest/gtest.h>

#include "kelmo/aio.hpp"

namespace kelmo {
namespace {

CommandCall make_call() {
  return {.id = "c1",
          .name = "lights",
          .arguments_json = R"({"on":true})",
          .arguments = {{"on", true}},
          .definition = {.name = "lights", .description = "Switch the lights"},
          .stream_id = "voice-input",
          .turn_id = "t1"};
}

// ran_before_await starts true, so a false value can only come from the recorded flag.
struct SyncRun {
  bool ran_before_await = true;
  // Task identities (not handles: a task holding a handle to itself would never be freed).
  const void* ran_in = nullptr;
  const void* awaited_in = nullptr;
  // Starts as a failure, so a passing check shows the awaited value was stored.
  CommandResult result{.ok = false};
};

aio::Coro<SyncRun> run_sync_handler() {
  SyncRun out;
  bool ran = false;
  const auto handler = sync_command_handler([&](CommandCall call, CommandContext context) {
    ran = true;
    out.ran_in = aio::current_task()->state().get();
    return CommandResult{.ok = true, .message = call.name + "@" + context.turn_id};
  });
  // Calling the handler only creates the pending work; ran stays false until the co_await below.
  auto pending = handler(make_call(), CommandContext{.stream_id = "voice-input", .turn_id = "t1", .signal = nullptr});
  out.ran_before_await = ran;
  out.awaited_in = aio::current_task()->state().get();
  out.result = co_await std::move(pending);
  co_return out;
}

TEST(CommandHandler, SyncHandlerRunsWhenAwaitedInsideTheAwaitingTask) {
  const auto out = aio::run(run_sync_handler());
  EXPECT_FALSE(out.ran_before_await);
  EXPECT_NE(out.ran_in, nullptr);
  EXPECT_EQ(out.ran_in, out.awaited_in);
  EXPECT_EQ(out.result, (CommandResult{.ok = true, .message = "lights@t1"}));
}

aio::Coro<void> await_failing_handler() {
  const auto handler = sync_command_handler([](CommandCall, CommandContext) -> CommandResult {
    throw std::runtime_error("handler broke");
  });
  auto pending = handler(make_call(), CommandContext{.stream_id = "s", .turn_id = "t", .signal = nullptr});
  co_await std::move(pending);
}

TEST(CommandHandler, SyncHandlerFailureSurfacesAtTheAwait) {
  EXPECT_THROW(aio::run(await_failing_handler()), std::runtime_error);
  // Wrapping an empty function gives a handler that tests false.
  EXPECT_FALSE(sync_command_handler({}));
}

}  // namespace
}  // namespace kelmo
