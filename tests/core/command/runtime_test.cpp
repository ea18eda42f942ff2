/*
 * Tests how the command runtime turns a raw tool call into either an executable command or a
 * rejection with a reason. A fixed set of registrations covers each parameter type and several
 * enum shapes. A table of cases is run through resolve; rows that break more than one rule show
 * which rejection wins, so the table also fixes the order of the checks. Further tests cover a
 * name registered twice, resolutions that share no state, and when from_commands yields no
 * runtime.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command/runtime.hpp"
#include "kelmo/aio.hpp"

namespace kelmo::core::command {
namespace {

using R = CommandRejectionReason;

CommandParameter param(std::string name, std::string type, bool required,
                       std::optional<std::vector<JsonScalar>> allowed = std::nullopt) {
  return CommandParameter{.name = std::move(name),
                          .type = std::move(type),
                          .description = "",
                          .enum_ = std::move(allowed),
                          .required = required};
}

// The handler completes synchronously and answers with the captured message, which lets a test
// tell one registration's handler from another's.
CommandHandler answering(std::string message) {
  return sync_command_handler([message](CommandCall, CommandContext) {
    return CommandResult{.ok = true, .message = message};
  });
}

// Every registration answers "first"; a test that needs another handler replaces it after
// building.
CommandRegistration command(std::string name, std::vector<CommandParameter> parameters) {
  return CommandRegistration{
      .definition = CommandDefinition{.name = std::move(name), .description = "", .parameters = std::move(parameters)},
      .handler = answering("first"),
  };
}

// The registrations are chosen so each check can be reached alone: "one", "half", "bit" and
// "count" pair a type with enum entries of another numeric or boolean kind, "pick" has an empty
// enum, and "odd" declares the type "date", which the value given below fails.
CommandRuntime make_runtime() {
  auto runtime = CommandRuntime::from_commands(CommandsConfig{
      .registrations =
          {
              command("noop", {}),
              command("greet", {param("name", "string", true), param("loud", "boolean", false)}),
              command("move", {param("direction", "string", true, std::vector<JsonScalar>{"up", "down"}),
                               param("steps", "number", true)}),
              command("weigh", {param("grams", "number", true)}),
              command("pick", {param("choice", "string", false, std::vector<JsonScalar>{})}),
              command("one", {param("n", "number", true, std::vector<JsonScalar>{1})}),
              command("half", {param("n", "number", true, std::vector<JsonScalar>{0.5, 9007199254740993})}),
              command("bit", {param("b", "boolean", true, std::vector<JsonScalar>{1})}),
              command("count", {param("n", "number", true, std::vector<JsonScalar>{true})}),
              command("odd", {param("x", "date", false)}),
          },
      .max_calls_per_turn = 3,
  });
  // from_commands is empty only without registrations, so it is dereferenced unchecked and the
  // runtime is moved out.
  return std::move(*runtime);
}

struct Case {
  const char* name;
  std::string command;
  std::string arguments_json;
  // The rejection reason, or absent for an executable command whose arguments read as `arguments`.
  std::optional<R> reason;
  // Expected arguments as JSON text; they are read only when reason is absent and are compared
  // after parsing, so spacing does not matter.
  std::string arguments = "";
};

// Every case resolves against the same runtime with a fixed call id, stream and turn, so only the
// command name and the arguments text vary.
TEST(CommandRuntime, ResolvesByTheOrderOfChecks) {
  // A well-formed array nested 300 levels deep; the test expects it to exceed the parser's depth
  // limit, so it fails as invalid_json rather than invalid_arguments.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // For numeric enums, 1.0 matches the entry 1, and 9007199254740993 matches only itself.
  // 9007199254740992.0 is the double nearest that entry, yet it is refused, so numbers are not
  // compared by rounding through double. true and 1 never match each other. For greet, {"loud":
  // true, "extra": 1} both lacks name and adds extra, and missing_argument wins.
  const Case cases[] = {
      // The name decides first, exactly and case-sensitively.
      {"unregistered name, arguments not JSON", "nope", "{{{", R::unknown_command},
      {"name differs in case", "Greet", R"({"name": "a"})", R::unknown_command},
      // Then the arguments text must be exactly one JSON value.
      {"empty text", "noop", "", R::invalid_json},
      {"unclosed object", "noop", R"({"a": 1)", R::invalid_json},
      {"two objects", "noop", "{}{}", R::invalid_json},
      {"lone surrogate escape", "greet", R"({"name": "\ud800"})", R::invalid_json},
      {"nesting beyond the limit", "noop", deep, R::invalid_json},
      // And an object.
      {"array", "noop", "[]", R::invalid_arguments},
      {"null", "noop", "null", R::invalid_arguments},
      {"number", "noop", "3", R::invalid_arguments},
      {"string", "noop", R"("{}")", R::invalid_arguments},
      {"NaN at the top", "noop", "NaN", R::invalid_arguments},
      // Declared parameters in declaration order, each fully judged before the next.
      {"no parameters, empty object", "noop", " { } ", std::nullopt, "{}"},
      {"required parameter absent", "greet", "{}", R::missing_argument},
      {"missing before additional", "greet", R"({"loud": true, "extra": 1})", R::missing_argument},
      {"first declared decides", "move", R"({"direction": 5})", R::invalid_argument_type},
      {"type before value", "move", R"({"direction": 1, "steps": 1})", R::invalid_argument_type},
      {"value before later missing", "move", R"({"direction": "left"})", R::invalid_argument_value},
      {"optional absent stays absent", "greet", R"({"name": "a"})", std::nullopt, R"({"name":"a"})"},
      {"only optional parameters", "pick", "{}", std::nullopt, "{}"},
      // Type rule.
      {"integer number", "weigh", R"({"grams": 3})", std::nullopt, R"({"grams":3})"},
      {"fraction number", "weigh", R"({"grams": 3.5})", std::nullopt, R"({"grams":3.5})"},
      {"boolean for number", "weigh", R"({"grams": true})", R::invalid_argument_type},
      {"numeric text for number", "weigh", R"({"grams": "3"})", R::invalid_argument_type},
      {"null for number", "weigh", R"({"grams": null})", R::invalid_argument_type},
      {"NaN for number", "weigh", R"({"grams": NaN})", R::invalid_argument_type},
      {"Infinity for number", "weigh", R"({"grams": Infinity})", R::invalid_argument_type},
      {"-Infinity for number", "weigh", R"({"grams": -Infinity})", R::invalid_argument_type},
      {"float beyond range", "weigh", R"({"grams": 1e400})", R::invalid_argument_type},
      {"integer beyond float range", "weigh", R"({"grams": 1)" + std::string(400, '0') + "}", R::invalid_argument_type},
      {"integer beyond 64 bits", "weigh", R"({"grams": 18446744073709551617})", R::invalid_argument_type},
      {"negative integer beyond 64 bits", "weigh", R"({"grams": -9223372036854775809})", R::invalid_argument_type},
      {"largest unsigned integer", "weigh", R"({"grams": 18446744073709551615})", std::nullopt,
       R"({"grams":18446744073709551615})"},
      {"fraction beyond 64 bits", "weigh", R"({"grams": 18446744073709551617.0})", std::nullopt,
       R"({"grams":18446744073709551617.0})"},
      {"array for number", "weigh", R"({"grams": [3]})", R::invalid_argument_type},
      {"1 for boolean", "greet", R"({"name": "a", "loud": 1})", R::invalid_argument_type},
      {"0 for boolean", "greet", R"({"name": "a", "loud": 0})", R::invalid_argument_type},
      {"number for string", "greet", R"({"name": 5})", R::invalid_argument_type},
      {"null for optional", "greet", R"({"name": "a", "loud": null})", R::invalid_argument_type},
      {"unknown declared type", "odd", R"({"x": "2024-01-01"})", R::invalid_argument_type},
      // Allowed values.
      {"listed text", "move", R"({"direction": "down", "steps": 2})", std::nullopt, R"({"direction":"down","steps":2})"},
      {"empty enum refuses all", "pick", R"({"choice": "a"})", R::invalid_argument_value},
      {"1.0 equals entry 1", "one", R"({"n": 1.0})", std::nullopt, R"({"n":1.0})"},
      {"1 equals entry 1", "one", R"({"n": 1})", std::nullopt, R"({"n":1})"},
      {"1 is not entry 0.5", "half", R"({"n": 1})", R::invalid_argument_value},
      {"float nearest a big entry is not it", "half", R"({"n": 9007199254740992.0})", R::invalid_argument_value},
      {"big integer entry", "half", R"({"n": 9007199254740993})", std::nullopt, R"({"n":9007199254740993})"},
      {"true is not entry 1", "bit", R"({"b": true})", R::invalid_argument_value},
      {"1 is not entry true", "count", R"({"n": 1})", R::invalid_argument_value},
      // Repeated members: only the last value is judged and passed on.
      {"repeated member, last allowed", "move", R"({"direction": "left", "steps": 1, "direction": "up"})",
       std::nullopt, R"({"direction":"up","steps":1})"},
      {"repeated member, last refused", "move", R"({"direction": "up", "steps": 1, "direction": "left"})",
       R::invalid_argument_value},
      // Undeclared members come last.
      {"undeclared member", "greet", R"({"name": "a", "x": 1})", R::additional_argument},
      {"NaN under an undeclared name", "noop", R"({"x": NaN})", R::additional_argument},
  };
  const CommandRuntime runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawToolCall raw{.id = "call-1", .name = c.command, .arguments_json = c.arguments_json};
    // Stream "mic" and turn "turn-1" go into the call; this test checks only its arguments.
    const CommandResolution resolution = runtime.resolve(raw, "mic", "turn-1");
    if (c.reason) {
      ASSERT_EQ(kind(resolution), "rejected");
      const auto& rejected = std::get<RejectedCommand>(resolution);
      EXPECT_EQ(rejected.reason, *c.reason);
      // A rejection carries a raw call equal to the one given.
      EXPECT_EQ(rejected.raw, raw);
    } else {
      // The streamed reason is evaluated only when the assertion fails, which is when the
      // resolution is a rejection, so std::get cannot throw here.
      ASSERT_EQ(kind(resolution), "executable") << std::get<RejectedCommand>(resolution).reason;
      const CommandCall& call = std::get<ExecutableCommand>(resolution).call;
      // Both sides go through serialize, so " { } " and "{}" compare equal while member order
      // still counts.
      EXPECT_EQ(boost::json::serialize(call.arguments),
                boost::json::serialize(boost::json::parse(c.arguments)));
      // The original arguments text is kept verbatim beside the parsed object, spaces included.
      EXPECT_EQ(call.arguments_json, c.arguments_json);
    }
  }
}

// Two registrations share the name greet. Both become tools, but resolve uses the later definition
// and handler, so {"who":"Ada"} passes although under the first definition it would miss the
// required name.
TEST(CommandRuntime, ExecutableCommandCarriesTheCallAndTheLastBindingOfItsName) {
  CommandsConfig config{.registrations = {command("greet", {param("name", "string", true)}),
                                          command("greet", {param("who", "string", true)})}};
  // It is replaced after building so that only the second registration answers "second".
  config.registrations[1].handler = answering("second");
  const auto runtime = CommandRuntime::from_commands(config);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->project_tools().size(), 2u);

  const RawToolCall raw{.id = "c7", .name = "greet", .arguments_json = R"({"who":"Ada"})"};
  const auto resolution = runtime->resolve(raw, "manual-text", "t9");
  ASSERT_EQ(kind(resolution), "executable");
  const auto& executable = std::get<ExecutableCommand>(resolution);
  // The call takes its id, name and arguments text from the raw call, plus the parsed arguments,
  // the chosen definition, and the stream and turn passed to resolve.
  EXPECT_EQ(executable.call, (CommandCall{.id = "c7",
                                          .name = "greet",
                                          .arguments_json = R"({"who":"Ada"})",
                                          .arguments = {{"who", "Ada"}},
                                          .definition = config.registrations[1].definition,
                                          .stream_id = "manual-text",
                                          .turn_id = "t9"}));
  // aio::run drives the handler's coroutine to its result.
  const CommandResult result = aio::run(executable.handler(executable.call, CommandContext{}));
  EXPECT_EQ(result.message, "second");
}

TEST(CommandRuntime, ResolutionsAreIndependentAndRepeatable) {
  const CommandRuntime runtime = make_runtime();
  const RawToolCall raw{.id = "c1", .name = "greet", .arguments_json = R"({"name": "a"})"};
  auto first = std::get<ExecutableCommand>(runtime.resolve(raw, "mic", "t1"));
  // Changing and extending the first call's arguments must not reach a later resolution, so each
  // call owns its own argument object.
  first.call.arguments["name"] = "changed";
  first.call.arguments["new"] = 1;
  const auto second = std::get<ExecutableCommand>(runtime.resolve(raw, "mic", "t1"));
  EXPECT_EQ(second.call.arguments, (JsonObject{{"name", "a"}}));
  EXPECT_EQ(second.call, std::get<ExecutableCommand>(runtime.resolve(raw, "mic", "t1")).call);
}

TEST(CommandRuntime, FromCommandsIsAbsentWithoutRegistrations) {
  EXPECT_FALSE(CommandRuntime::from_commands(std::nullopt));
  EXPECT_FALSE(CommandRuntime::from_commands(CommandsConfig{}));

  const auto runtime = CommandRuntime::from_commands(
      CommandsConfig{.registrations = {command("b", {}), command("a", {})}, .max_calls_per_turn = 7});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->max_calls_per_turn(), 7);
  const auto tools = runtime->project_tools();
  ASSERT_EQ(tools.size(), 2u);
  // Tools keep registration order, b before a, and are not sorted by name.
  EXPECT_EQ(tools[0].name, "b");
  EXPECT_EQ(tools[1].name, "a");
}

}  // namespace
}  // namespace kelmo::core::command
