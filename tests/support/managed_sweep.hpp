#pragma once
// A scripted assistant turn for sweeps over its steps: a tool call, then two spoken attempts, with a
// gate before each step that matters (see SweepTurn). Uses the harness's scripted stages and media.
// Event loop only.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/command/runtime.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/command.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::testing {

using core::protocols::LlmToolCallRef;

// A tool call of the model.
inline LlmToolCallRef call(std::string id, std::string name = "lights",
                           std::string arguments = R"({"room":"hall"})") {
  return LlmToolCallRef({.id = std::move(id), .name = std::move(name), .arguments_json = std::move(arguments)});
}

// The one command "lights" with its required string parameter "room".
inline CommandsConfig lights_command(CommandHandler handler, int max_calls = 5) {
  CommandDefinition definition{.name = "lights",
                               .description = "Switch the lights",
                               .parameters = {CommandParameter{
                                   .name = "room", .type = "string", .description = "Room", .required = true}}};
  return CommandsConfig{.registrations = {CommandRegistration{.definition = std::move(definition),
                                                              .handler = std::move(handler)}},
                        .max_calls_per_turn = max_calls};
}

// A handler that answers at once when `gate` is set; otherwise it sets `reached`, waits for its turn's
// signal, takes a moment longer, and records whether it saw the signal cancelled.
inline CommandHandler cooperative_handler(std::shared_ptr<aio::Event> gate, std::shared_ptr<aio::Event> reached,
                                          std::shared_ptr<bool> saw_cancel) {
  return [gate, reached, saw_cancel](CommandCall, CommandContext context) -> aio::Coro<CommandResult> {
    return [](std::shared_ptr<aio::Event> gate, std::shared_ptr<aio::Event> reached, std::shared_ptr<bool> saw_cancel,
              CommandContext context) -> aio::Coro<CommandResult> {
      if (!gate->is_set()) {
        reached->set();
        co_await context.signal->wait();
        co_await aio::sleep(0.01);  // slow to notice: the teardown must wait for it
        *saw_cancel = context.signal->cancelled();
      }
      co_return CommandResult{.ok = true};
    }(gate, reached, saw_cancel, std::move(context));
  };
}

// One turn with a tool call and two spoken attempts; `hold` pauses it at one of its steps: 0 before
// the first model frame, 1 before the tool call's final frame, 2 inside the handler (which waits for
// its signal), 3 before the second request's first frame, 4 before the first sentence's audio, 5 in
// the sink's first enqueue, 6 in the sink's drain. `reached` is set once the turn is there.
struct SweepTurn {
  static constexpr int STEPS = 7;

  explicit SweepTurn(ManagedHarness& h, int hold) {
    for (int i = 0; i < STEPS; ++i) {
      gates.push_back(std::make_shared<aio::Event>());
      reached.push_back(std::make_shared<aio::Event>());
      if (i != hold) gates.back()->set();
    }
    using Llm = ScriptedLlmStage;
    h.llm->add({Llm::gate(gates[0], reached[0]), Llm::partial("Sure. T"), Llm::gate(gates[1], reached[1]),
                Llm::final(call("c1"))});
    h.llm->add({Llm::gate(gates[3], reached[3]), Llm::partial("he hall is lit. N"), Llm::partial("ow done."),
                Llm::final()});
    h.tts->add({TtsStep::gate_on(gates[4], reached[4]), ScriptedTtsStage::final(chunk("s1"))});
    h.tts->add({ScriptedTtsStage::final(chunk("s2"))});
    h.tts->add({ScriptedTtsStage::final(chunk("s3"))});
    h.tts->add({ScriptedTtsStage::final(chunk("next"))});  // for a turn that follows
    h.state().command_runtime =
        core::command::CommandRuntime::from_commands(
        lights_command(cooperative_handler(gates[2], reached[2], saw_cancel)));
    if (hold == 5) h.endpoints.sink->gate = gates[5];
    if (hold == 6) h.endpoints.sink->drain_gate = gates[6];
  }

  // Polls the log for the sink's gated calls, which cannot signal.
  aio::Coro<void> wait_reached(const ManagedHarness& h, int hold) const {
    const std::string line = hold == 5 ? "enqueue:s1" : "drain";
    while (true) {
      const bool there = hold < 5 ? reached[static_cast<std::size_t>(hold)]->is_set()
                                  : std::find(h.log().begin(), h.log().end(), line) != h.log().end();
      if (there) break;
      co_await aio::sleep(0);
    }
  }

  std::vector<std::shared_ptr<aio::Event>> gates;
  std::vector<std::shared_ptr<aio::Event>> reached;
  // The handler saw its turn's signal cancelled.
  std::shared_ptr<bool> saw_cancel = std::make_shared<bool>(false);
};

}  // namespace kelmo::testing
