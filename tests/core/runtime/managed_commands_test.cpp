// Tool-call execution inside a managed turn: the ledger of call ids, the handler task, the command
// events and the exact tool-result texts the model receives.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/log_capture.hpp"
#include "support/managed_harness.hpp"
#include "support/managed_sweep.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::LlmScript;
using kelmo::testing::ManagedHarness;
using kelmo::testing::ScriptedLlmStage;
using protocols::LlmToolCallRef;
using Llm = ScriptedLlmStage;

// Builds a "lights" tool call with the given id. The default arguments are the exact text
// {"room":"hall"}, so two calls that reuse an id and keep the default send identical argument
// text.
LlmToolCallRef call(std::string id, std::string arguments = R"({"room":"hall"})") {
  return kelmo::testing::call(std::move(id), "lights", std::move(arguments));
}

// Registers the "lights" command with the given handler through the harness helper; each table
// case passes its own handler here.
CommandsConfig lights(CommandHandler handler) { return kelmo::testing::lights_command(std::move(handler)); }

// The tool messages of the last request, in order.
std::vector<std::string> tool_contents(const ManagedHarness& h) {
  std::vector<std::string> out;
  // Only the last request is read. Each tool call is answered by another request, so the last one
  // carries every tool message of the turn, in order.
  for (const auto& message : h.llm->calls.back()->messages) {
    // Tool message content is taken with std::get<std::string>, so a tool message holding any
    // other content alternative would throw here.
    if (message.role() == "tool") out.push_back(std::get<std::string>(message.content()));
  }
  return out;
}

// Flattens the recorder's command events into "called id", "completed id message" ("-" when the
// message is absent) and "failed id message", ignoring every other event type, so expected
// sequences compare as plain string vectors.
std::vector<std::string> command_lines(const ManagedHarness& h) {
  std::vector<std::string> out;
  for (const auto& event : h.recorder.events()) {
    if (const auto* called = std::get_if<CommandCalledEvent>(&event)) out.push_back("called " + called->call_id);
    if (const auto* completed = std::get_if<CommandCompletedEvent>(&event)) {
      out.push_back("completed " + completed->call_id + " " + completed->message.value_or("-"));
    }
    if (const auto* failed = std::get_if<CommandFailedEvent>(&event)) {
      out.push_back("failed " + failed->call_id + " " + failed->message);
    }
  }
  return out;
}

// Suspends once through sleep(0) before returning, so the result comes from a coroutine that did
// not finish at once.
aio::Coro<CommandResult> answer_later(CommandResult result) {
  co_await aio::sleep(0);
  co_return result;
}

TEST(ManagedCommands, ToolResultTable) {
  JsonObject nested;
  nested["größe"] = "groß";
  nested["z"] = 1;
  nested["a"] = boost::json::array{true, nullptr};
  JsonObject doubles;
  doubles["x"] = 0.7;
  doubles["y"] = 1.0;
  // One row of the table: the tool calls to script, the handler, the tool texts the model should
  // see, the expected command event lines and the expected count of counted handler runs.
  struct Case {
    const char* name;
    std::vector<LlmToolCallRef> calls;  // one request each, then a text reply
    CommandHandler handler;
    std::vector<std::string> contents;
    std::vector<std::string> events;
    // Only handlers built through ok bump the counter; the coroutine, throwing and empty-coroutine
    // handlers bypass it, so those rows expect 0.
    int handler_calls;
  };
  // Shared by every handler built through ok, and reset to 0 at the start of each row.
  auto counted = std::make_shared<int>(0);
  const auto ok = [counted](CommandResult result) {
    return sync_command_handler([counted, result](CommandCall, CommandContext) {
      ++*counted;
      return result;
    });
  };
  // The tool text for an id reused with different argument text, and the text of a successful run
  // whose message is "done".
  const std::string conflict = R"({"ok":false,"message":"Command call identity conflict"})";
  const std::string done = R"({"ok":true,"message":"done"})";
  // Rows to note: a repeated id with identical text replays the stored result without running the
  // handler again; text differing only in white space conflicts, so the comparison is on raw text;
  // after a conflict, even the original text conflicts; "{}" lacks the room argument and is
  // rejected with no events; an empty failure message reaches the model as "" while the failed
  // event says "Command failed"; data keeps member order and unescaped non-ASCII, and 1.0 stays
  // "1.0".
  const Case cases[] = {
      {"same id and arguments run once", {call("c1"), call("c1")}, ok({.ok = true, .message = "done"}), {done, done},
       {"called c1", "completed c1 done"}, 1},
      {"arguments differing in white space conflict", {call("c1"), call("c1", R"({"room": "hall"})")},
       ok({.ok = true, .message = "done"}), {done, conflict}, {"called c1", "completed c1 done"}, 1},
      {"a conflict, then the first call again", {call("c1"), call("c1", R"({"room":"attic"})"), call("c1")},
       ok({.ok = true, .message = "done"}), {done, conflict, conflict}, {"called c1", "completed c1 done"}, 1},
      {"rejected", {call("c1", "{}")}, ok({.ok = true}),
       {R"({"ok":false,"message":"Command argument is required"})"}, {}, 0},
      {"ok without message or data", {call("c1")}, ok({.ok = true}), {R"({"ok":true})"},
       {"called c1", "completed c1 -"}, 1},
      {"failed with an empty message", {call("c1")}, ok({.ok = false, .message = ""}),
       {R"({"ok":false,"message":""})"}, {"called c1", "failed c1 Command failed"}, 1},
      {"non-ASCII and nested data in member order", {call("c1")}, ok({.ok = true, .message = "Licht an", .data = nested}),
       {R"({"ok":true,"message":"Licht an","data":{"größe":"groß","z":1,"a":[true,null]}})"},
       {"called c1", "completed c1 Licht an"}, 1},
      {"doubles as Python writes them", {call("c1")}, ok({.ok = true, .data = doubles}),
       {R"({"ok":true,"data":{"x":0.7,"y":1.0}})"}, {"called c1", "completed c1 -"}, 1},
      {"a coroutine handler",
       {call("c1")},
       [](CommandCall, CommandContext) { return answer_later({.ok = true, .message = "later"}); },
       {R"({"ok":true,"message":"later"})"}, {"called c1", "completed c1 later"}, 0},
      {"a throwing handler", {call("c1")},
       [](CommandCall, CommandContext) -> aio::Coro<CommandResult> { throw std::runtime_error("boom"); },
       {R"({"ok":false,"message":"Command handler failed"})"}, {"called c1", "failed c1 Command handler failed"}, 0},
      {"a handler returning no coroutine", {call("c1")},
       [](CommandCall, CommandContext) { return aio::Coro<CommandResult>(); },
       {R"({"ok":false,"message":"Command handler failed"})"}, {"called c1", "failed c1 Command handler failed"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *counted = 0;
    // A fresh harness for each row, whose command config registers that row's handler.
    ManagedHarness h({.adjust = [&c](auto& o) { o.commands = lights(c.handler); }});
    // Each tool call is its own scripted response, so the runtime sends one request per call and
    // returns its tool result before the next; the closing "Ok." reply ends the turn.
    for (const auto& tool_call : c.calls) h.llm->add({Llm::final(tool_call)});
    h.llm->add({Llm::partial("Ok."), Llm::final()});
    aio::run(h.text_turn("t1", "hi"));
    EXPECT_EQ(tool_contents(h), c.contents);
    EXPECT_EQ(command_lines(h), c.events);
    EXPECT_EQ(*counted, c.handler_calls);
    // Every row, including conflicts, rejections and handler failures, must still end with
    // turn.latency, so none of them aborts the turn.
    EXPECT_EQ(h.recorder.types().back(), "turn.latency");
  }
}

TEST(ManagedCommands, NonFiniteDataFailsTheTurnAfterTheCalledEvent) {
  kelmo::testing::LogCapture capture;
  JsonObject data;
  data["x"] = std::numeric_limits<double>::infinity();
  ManagedHarness h({.adjust = [&data](auto& o) {
    o.commands = lights(sync_command_handler([data](CommandCall, CommandContext) {
      return CommandResult{.ok = true, .data = data};
    }));
  }});
  h.llm->add({Llm::final(call("c1"))});
  aio::run(h.text_turn("t1", "hi"));
  // The called event is emitted before the result is serialized. The infinite value then ends the
  // turn with an error, with no completed or failed event and no turn.latency.
  EXPECT_EQ(h.recorder.types(), (std::vector<std::string>{"reply.started", "command.called", "error"}));
  const auto& error = std::get<ErrorEvent>(h.recorder.events().back()).error;
  // The error is attributed to the "llm" provider, and its cause must be a ValueError with the
  // exact text below.
  EXPECT_EQ(error->provider(), "llm");
  try {
    std::rethrow_exception(error->cause());
  } catch (const ValueError& cause) {
    EXPECT_STREQ(cause.what(), "command result data must not contain non-finite numbers");
  }
  // Only the first request was sent: the tool result never went back to the model.
  EXPECT_EQ(h.llm->calls.size(), 1u);
}

TEST(ManagedCommands, RejectionMessagesCoverEveryReason) {
  using R = command::CommandRejectionReason;
  // Each rejection reason maps to a fixed text, which becomes the message of the ok:false tool
  // result, as the "rejected" table row shows.
  EXPECT_EQ(detail::command_rejection_message(R::unknown_command), "Command is not registered");
  EXPECT_EQ(detail::command_rejection_message(R::invalid_json), "Command arguments are not valid JSON");
  EXPECT_EQ(detail::command_rejection_message(R::invalid_arguments), "Command arguments must be an object");
  EXPECT_EQ(detail::command_rejection_message(R::invalid_argument_type), "Command argument has an invalid type");
  EXPECT_EQ(detail::command_rejection_message(R::invalid_argument_value), "Command argument has an invalid value");
  EXPECT_EQ(detail::command_rejection_message(R::additional_argument), "Command argument is not declared");
}

// A handler that stops its own agent: the stop gives up at its deadline, then everything ends.
aio::Coro<CommandResult> stop_own_agent(std::weak_ptr<ManagedDialogueRuntime> agent,
                                        std::shared_ptr<std::string> outcome) {
  // Stays "completed" unless stop throws, in which case the exception text is recorded.
  std::string what = "completed";
  try {
    // The weak pointer keeps the handler from holding the runtime alive; if the runtime is gone,
    // nothing is stopped and the outcome stays "completed".
    if (auto runtime = agent.lock()) co_await runtime->stop();
  } catch (const std::exception& error) {
    what = error.what();
  }
  *outcome = what;
  co_return CommandResult{.ok = true};
}

TEST(ManagedCommands, HandlerStoppingItsOwnAgentEndsAtTheDeadline) {
  auto outcome = std::make_shared<std::string>();
  // A shared slot filled after construction, because the handler is configured before the harness
  // creates the runtime.
  auto agent = std::make_shared<std::weak_ptr<ManagedDialogueRuntime>>();
  // The overrun settlement gives the stop a deadline. The stop started inside the handler is
  // expected to give up at that deadline rather than settle.
  ManagedHarness h({.settlement = kelmo::testing::OVERRUN_SETTLEMENT_SECONDS, .adjust = [&](auto& o) {
    o.commands = lights([agent, outcome](CommandCall, CommandContext) { return stop_own_agent(*agent, outcome); });
  }});
  *agent = h.runtime;
  h.llm->add({Llm::final(call("c1"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await h.text_turn("t1", "hi");
    // Teardown is awaited to completion, so the checks below see the final state.
    co_await h.teardown().ref().wait_done();
  }(h));
  // The stop inside the handler gives up with this error. Even so, the event stream closes, the
  // gateway was called once and no background task remains.
  EXPECT_EQ(*outcome, "agent stop did not settle");
  EXPECT_TRUE(h.state().events.closed());
  EXPECT_EQ(h.gateway.calls(), 1);
  EXPECT_TRUE(h.state().background.empty());
}

}  // namespace
}  // namespace kelmo::core::runtime
