#pragma once
// The command runtime: the registered commands as tools for the language model, and the judging of
// the model's raw tool calls. It never runs a handler, counts calls or publishes anything; the
// dialogue runtime does all of that.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command/contract.hpp"

namespace kelmo::core::command {

class CommandRuntime {
 public:
  // Keeps every binding in order; for a repeated name, calls resolve to the binding that came last.
  CommandRuntime(std::vector<CommandBinding> bindings, int max_calls_per_turn);

  // Absent when there are no commands (no configuration or no registrations).
  static std::optional<CommandRuntime> from_commands(const std::optional<CommandsConfig>& commands);

  // One tool per binding, in registration order, built anew at each call.
  [[nodiscard]] std::vector<ProviderNeutralTool> project_tools() const;

  // The per-turn tool-call limit; the caller applies it.
  [[nodiscard]] int max_calls_per_turn() const noexcept { return max_calls_per_turn_; }

  // Judges `raw`: an executable command, or a rejection naming the first check that failed (name,
  // JSON text, object, then each declared parameter in order, then undeclared members). `stream_id`
  // and `turn_id` only travel into the resolved call. Never throws for anything in `raw`.
  [[nodiscard]] CommandResolution resolve(const RawToolCall& raw, const std::string& stream_id,
                                          const std::string& turn_id) const;

 private:
  std::vector<CommandBinding> bindings_;
  std::unordered_map<std::string, std::size_t> by_name_;  // index into bindings_
  int max_calls_per_turn_;
};

}  // namespace kelmo::core::command
