/*
 * Tests how command bindings are projected into provider-neutral tool descriptions. Two helpers
 * build bindings whose descriptions are derived from their names, so expected schemas can be
 * written by hand. Each test calls project_command_tools and checks the order of tools and
 * properties, which parameters land in required, and that enum and example values pass through
 * unchanged. It also checks that the handler plays no part in the result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/command/projection.hpp"

namespace kelmo::core::command {
namespace {

// Every parameter built here has type "string" and the description "about <name>"; for "c" that
// gives "about c", which the full schema comparison below relies on.
CommandParameter param(std::string name, bool required, std::optional<std::vector<JsonScalar>> allowed = std::nullopt,
                       std::optional<JsonScalar> example = std::nullopt) {
  return CommandParameter{.name = name,
                          .type = "string",
                          .description = "about " + name,
                          .enum_ = std::move(allowed),
                          .example = std::move(example),
                          .required = required};
}

// The default handler is empty; projection does not need it, as the purity check shows.
CommandBinding binding(std::string name, std::vector<CommandParameter> parameters, CommandHandler handler = {}) {
  return CommandBinding{
      .definition = CommandDefinition{.name = name, .description = "does " + name, .parameters = std::move(parameters)},
      .handler = std::move(handler),
  };
}

TEST(ToolProjection, EmptyBindingsGiveNoTools) { EXPECT_TRUE(project_command_tools({}).empty()); }

TEST(ToolProjection, ParameterlessCommandGivesClosedEmptyObjectSchema) {
  const std::vector<CommandBinding> bindings{binding("noop", {})};
  const auto tools = project_command_tools(bindings);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0], (ProviderNeutralTool{.name = "noop",
                                           .description = "does noop",
                                           .parameters = {.properties = {}, .required = {}}}));
  EXPECT_EQ(tools[0].parameters.type, "object");
  EXPECT_FALSE(tools[0].parameters.additional_properties);
}

TEST(ToolProjection, KeepsDeclarationOrderAndCopiesParametersAsTheyAre) {
  // One entry of each scalar kind (text, integer, boolean and null), to show none is converted on
  // the way through.
  const std::vector<JsonScalar> allowed{"x", 2, true, nullptr};
  const std::vector<CommandBinding> bindings{
      binding("first", {param("c", true, allowed, JsonScalar(1.5)), param("a", false), param("b", true)}),
      binding("second", {}),
      binding("third", {}),
  };
  const auto tools = project_command_tools(bindings);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[1].name, "second");
  EXPECT_EQ(tools[2].name, "third");
  const auto& schema = tools[0].parameters;
  ASSERT_EQ(schema.properties.size(), 3u);
  EXPECT_EQ(schema.properties[0].first, "c");
  EXPECT_EQ(schema.properties[1].first, "a");
  EXPECT_EQ(schema.properties[2].first, "b");
  // Only required parameters are listed, in declaration order, so "a" is skipped between "c" and
  // "b".
  EXPECT_EQ(schema.required, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(schema.properties[0].second, (ProviderNeutralToolParameterSchema{
                                             .type = "string",
                                             .description = "about c",
                                             .enum_ = allowed,
                                             .example = JsonScalar(1.5),
                                         }));
  // The example 1.5 stays a double rather than being turned into another number kind.
  EXPECT_TRUE(schema.properties[0].second.example->is_double());
  EXPECT_FALSE(schema.properties[1].second.enum_);
  EXPECT_FALSE(schema.properties[1].second.example);

  // Pure: the same bindings, or bindings differing only in their handler, give equal tools.
  EXPECT_EQ(project_command_tools(bindings), tools);
  const auto handler = sync_command_handler([](CommandCall, CommandContext) { return CommandResult{.ok = true}; });
  EXPECT_EQ(project_command_tools(std::vector<CommandBinding>{binding("noop", {}, handler)}),
            project_command_tools(std::vector<CommandBinding>{binding("noop", {})}));
}

// Given x, y and then x again: x keeps the first slot, its schema comes from the later declaration
// with the enum ["late"], and required lists x once for each required declaration.
TEST(ToolProjection, RepeatedParameterNameKeepsFirstPlaceWithLaterSchema) {
  const std::vector<CommandBinding> bindings{
      binding("dup", {param("x", true), param("y", false), param("x", true, std::vector<JsonScalar>{"late"})})};
  const auto tools = project_command_tools(bindings);
  const auto& schema = tools[0].parameters;
  ASSERT_EQ(schema.properties.size(), 2u);
  EXPECT_EQ(schema.properties[0].first, "x");
  EXPECT_EQ(schema.properties[0].second.enum_, (std::vector<JsonScalar>{"late"}));
  EXPECT_EQ(schema.required, (std::vector<std::string>{"x", "x"}));
}

}  // namespace
}  // namespace kelmo::core::command
