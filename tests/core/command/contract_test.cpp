/*
 * Checks the command contract's plain values: each rejection reason reads as the same text through
 * to_string and through stream output, a resolution reports its kind as "rejected" or
 * "executable", and tool and parameter schemas built from only their required fields read their
 * fixed defaults.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/command/contract.hpp"

namespace kelmo::core::command {
namespace {

TEST(CommandContract, ReasonsReadAsTheirTexts) {
  const std::pair<CommandRejectionReason, std::string> reasons[] = {
      {CommandRejectionReason::unknown_command, "unknown_command"},
      {CommandRejectionReason::invalid_json, "invalid_json"},
      {CommandRejectionReason::invalid_arguments, "invalid_arguments"},
      {CommandRejectionReason::missing_argument, "missing_argument"},
      {CommandRejectionReason::invalid_argument_type, "invalid_argument_type"},
      {CommandRejectionReason::invalid_argument_value, "invalid_argument_value"},
      {CommandRejectionReason::additional_argument, "additional_argument"},
  };
  // Both routes must give the same text for every reason, so a change to only one of them fails
  // here.
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(to_string(reason), text);
    std::ostringstream os;
    os << reason;
    EXPECT_EQ(os.str(), text);
  }
}

TEST(CommandContract, RecordsBuiltFromTheirRequiredFieldsReadTheirFixedValues) {
  const RawToolCall raw{.id = "c1", .name = "n", .arguments_json = "{"};
  const CommandResolution rejected = RejectedCommand{.raw = raw, .reason = CommandRejectionReason::invalid_json};
  const CommandResolution executable = ExecutableCommand{.call = CommandCall{}, .handler = {}};
  EXPECT_EQ(kind(rejected), "rejected");
  EXPECT_EQ(kind(executable), "executable");
  EXPECT_EQ(std::get<RejectedCommand>(rejected).raw, raw);

  // Only properties and required are given; type, additional_properties, and the parameter's enum_
  // and example all come from defaults.
  const ProviderNeutralToolSchema schema{.properties = {}, .required = {}};
  EXPECT_EQ(schema.type, "object");
  EXPECT_FALSE(schema.additional_properties);
  const ProviderNeutralToolParameterSchema parameter{.type = "string", .description = "d"};
  EXPECT_FALSE(parameter.enum_);
  EXPECT_FALSE(parameter.example);
}

}  // namespace
}  // namespace kelmo::core::command
