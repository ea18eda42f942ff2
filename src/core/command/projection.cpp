/*
 * Builds one tool per binding from its definition alone, never reading the handler: each parameter
 * becomes a schema entry under its name, and the names of required parameters are gathered beside
 * the entries.
 */
#include "core/command/projection.hpp"

#include <algorithm>

namespace kelmo::core::command {

std::vector<ProviderNeutralTool> project_command_tools(std::span<const CommandBinding> bindings) {
  std::vector<ProviderNeutralTool> tools;
  tools.reserve(bindings.size());
  for (const auto& binding : bindings) {
    const CommandDefinition& definition = binding.definition;
    ToolProperties properties;
    std::vector<std::string> required;
    for (const auto& parameter : definition.parameters) {
      ProviderNeutralToolParameterSchema schema{
          .type = parameter.type,
          .description = parameter.description,
          .enum_ = parameter.enum_,
          .example = parameter.example,
      };
      // A repeated name keeps its first place and takes the later schema.
      const auto same_name = [&](const auto& entry) { return entry.first == parameter.name; };
      // A linear search for each parameter keeps the entries in first-declaration order.
      if (auto it = std::find_if(properties.begin(), properties.end(), same_name); it != properties.end()) {
        it->second = std::move(schema);
      } else {
        properties.emplace_back(parameter.name, std::move(schema));
      }
      // Filled once per occurrence, so a name declared twice as required appears twice here while
      // the properties hold it once.
      if (parameter.required) required.push_back(parameter.name);
    }
    // The schema's type stays "object" and additional_properties stays false by default, which
    // closes every tool's parameter object.
    tools.push_back(ProviderNeutralTool{
        .name = definition.name,
        .description = definition.description,
        .parameters = ProviderNeutralToolSchema{.properties = std::move(properties),
                                                .required = std::move(required)},
    });
  }
  return tools;
}

}  // namespace kelmo::core::command
