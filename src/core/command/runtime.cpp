#include "core/command/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/command/projection.hpp"
#include "core/json/reader.hpp"

namespace kelmo::core::command {

namespace {

// Whether a parsed argument fits its declared parameter type. A boolean is never a number, and only
// finite numbers are numbers.
bool matches_type(const JsonValue& value, const CommandParameterType& declared) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return declared == "boolean";
    case boost::json::kind::string: return declared == "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return declared == "number";
    case boost::json::kind::double_: return declared == "number" && std::isfinite(value.get_double());
    default: return false;
  }
}

// Exact comparison of an integer with a float: equal only when the float is that very integer.
bool integer_equals_double(const JsonValue& integer, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  constexpr double TWO_63 = 9223372036854775808.0;
  constexpr double TWO_64 = 18446744073709551616.0;
  if (d < -TWO_63 || d >= TWO_64) return false;
  if (d < 0) return integer.is_int64() && integer.get_int64() == static_cast<std::int64_t>(d);
  const auto magnitude = static_cast<std::uint64_t>(d);
  if (integer.is_uint64()) return integer.get_uint64() == magnitude;
  return integer.get_int64() >= 0 && static_cast<std::uint64_t>(integer.get_int64()) == magnitude;
}

bool is_integer(const JsonValue& v) { return v.is_int64() || v.is_uint64(); }

// Equality of an argument value with an allowed value: numbers by numeric value (1 equals 1.0), a
// boolean only with a boolean, texts by their characters.
bool json_scalars_equal(const JsonValue& a, const JsonScalar& b) {
  if (is_integer(a) && is_integer(b)) return a == b;  // Boost compares signed and unsigned by value
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (is_integer(a) && b.is_double()) return integer_equals_double(a, b.get_double());
  if (a.is_double() && is_integer(b)) return integer_equals_double(b, a.get_double());
  if (a.kind() != b.kind()) return false;
  return a == b;
}

bool is_declared(const CommandDefinition& definition, std::string_view name) {
  return std::any_of(definition.parameters.begin(), definition.parameters.end(),
                     [&](const CommandParameter& p) { return p.name == name; });
}

}  // namespace

CommandRuntime::CommandRuntime(std::vector<CommandBinding> bindings, int max_calls_per_turn)
    : bindings_(std::move(bindings)), max_calls_per_turn_(max_calls_per_turn) {
  for (std::size_t i = 0; i < bindings_.size(); ++i) by_name_[bindings_[i].definition.name] = i;
}

std::optional<CommandRuntime> CommandRuntime::from_commands(const std::optional<CommandsConfig>& commands) {
  if (!commands || commands->registrations.empty()) return std::nullopt;
  std::vector<CommandBinding> bindings;
  bindings.reserve(commands->registrations.size());
  for (const auto& registration : commands->registrations) {
    bindings.push_back(CommandBinding{.definition = registration.definition, .handler = registration.handler});
  }
  return CommandRuntime(std::move(bindings), commands->max_calls_per_turn);
}

std::vector<ProviderNeutralTool> CommandRuntime::project_tools() const { return project_command_tools(bindings_); }

CommandResolution CommandRuntime::resolve(const RawToolCall& raw, const std::string& stream_id,
                                          const std::string& turn_id) const {
  const auto reject = [&](CommandRejectionReason reason) { return RejectedCommand{.raw = raw, .reason = reason}; };

  const auto found = by_name_.find(raw.name);
  if (found == by_name_.end()) return reject(CommandRejectionReason::unknown_command);
  const CommandBinding& binding = bindings_[found->second];
  const CommandDefinition& definition = binding.definition;

  JsonValue parsed;
  try {
    // An integer beyond 64 bits stays out of reach of a rounding: its infinity fails the type check.
    parsed = json::read(raw.arguments_json, json::ReadOptions{.wide_integers = json::WideIntegers::infinity});
  } catch (const json::ReadError&) {
    return reject(CommandRejectionReason::invalid_json);
  }
  if (!parsed.is_object()) return reject(CommandRejectionReason::invalid_arguments);
  JsonObject& arguments = parsed.get_object();

  for (const auto& parameter : definition.parameters) {
    const JsonValue* value = arguments.if_contains(parameter.name);
    if (value == nullptr) {
      if (parameter.required) return reject(CommandRejectionReason::missing_argument);
      continue;
    }
    if (!matches_type(*value, parameter.type)) return reject(CommandRejectionReason::invalid_argument_type);
    if (parameter.enum_) {
      const auto& allowed = *parameter.enum_;
      const bool listed = std::any_of(allowed.begin(), allowed.end(),
                                      [&](const JsonScalar& entry) { return json_scalars_equal(*value, entry); });
      if (!listed) return reject(CommandRejectionReason::invalid_argument_value);
    }
  }
  for (const auto& member : arguments) {
    if (!is_declared(definition, member.key())) return reject(CommandRejectionReason::additional_argument);
  }

  // The parsed object is this call's own, freshly read: the receiver may change it freely.
  return ExecutableCommand{
      .call =
          CommandCall{
              .id = raw.id,
              .name = raw.name,
              .arguments_json = raw.arguments_json,
              .arguments = std::move(arguments),
              .definition = definition,
              .stream_id = stream_id,
              .turn_id = turn_id,
          },
      .handler = binding.handler,
  };
}

}  // namespace kelmo::core::command
