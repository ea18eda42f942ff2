#pragma once
// Projection of command bindings into the provider-neutral tools offered to the language model.

#include <span>
#include <vector>

#include "core/command/contract.hpp"

namespace kelmo::core::command {

// One tool per binding, in binding order. Only each binding's definition is read; every tool's
// parameters form a closed object schema in declaration order. Pure: equal bindings give equal tools.
std::vector<ProviderNeutralTool> project_command_tools(std::span<const CommandBinding> bindings);

}  // namespace kelmo::core::command
