/*
 * Checks greeting plans, prints them, and builds one from a greeting configuration. plan_greeting
 * draws the turn's scope first and then hands it to a plan constructor. That constructor checks
 * the scope, then the text or prompt, then the mode, and throws ValueError on the first failure;
 * the drawn turn id stays consumed. The printers pass each plan's fields to RecordPrinter, and the
 * variant printer sends the plan to whichever alternative it holds.
 */
#include "core/conversation/greeting.hpp"

#include <ostream>
#include <utility>

#include "contracts/print.hpp"
#include "core/conversation/text_checks.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::conversation {

namespace {

// The stream id is compared exactly and checked first, so a blank stream id fails with the
// reserved-stream message, not a blank-text one; the session id and then the turn id go through
// require_text.
void require_greeting_scope(const frames::WorkScope& scope) {
  if (scope.stream_id() != GREETING_STREAM_ID) {
    throw ValueError("greeting plan must use the reserved greeting stream");
  }
  detail::require_text(scope.session_id(), "greeting session_id");
  detail::require_text(scope.turn_id(), "greeting turn_id");
}

}  // namespace

StaticGreetingPlan::StaticGreetingPlan(Fields fields) : fields_(std::move(fields)) {
  require_greeting_scope(fields_.scope);
  detail::require_text(fields_.text, "static greeting text");
  // The mode is compared exactly: "Static" or " static" is refused, although Fields defaults it to
  // "static".
  if (fields_.mode != "static") throw ValueError("static greeting plan mode must be static");
}

std::ostream& operator<<(std::ostream& os, const StaticGreetingPlan& plan) {
  kelmo::detail::RecordPrinter(os, "StaticGreetingPlan")("scope", plan.scope())("text", plan.text())(
      "mode", plan.mode());
  return os;
}

DynamicGreetingPlan::DynamicGreetingPlan(Fields fields) : fields_(std::move(fields)) {
  require_greeting_scope(fields_.scope);
  detail::require_text(fields_.prompt, "dynamic greeting prompt");
  // As with the static plan, only the exact string "dynamic" passes.
  if (fields_.mode != "dynamic") throw ValueError("dynamic greeting plan mode must be dynamic");
}

std::ostream& operator<<(std::ostream& os, const DynamicGreetingPlan& plan) {
  kelmo::detail::RecordPrinter(os, "DynamicGreetingPlan")("scope", plan.scope())("prompt", plan.prompt())(
      "mode", plan.mode());
  return os;
}

std::ostream& operator<<(std::ostream& os, const GreetingPlan& plan) {
  // The generic lambda picks the operator<< of the alternative the variant holds.
  std::visit([&os](const auto& alternative) { os << alternative; }, plan);
  return os;
}

std::optional<GreetingPlan> plan_greeting(const GreetingConfig& config, frames::IdentitySource& identities) {
  // A disabled greeting returns before the identity source is touched, so it consumes no turn id.
  if (std::holds_alternative<DisabledGreeting>(config)) return std::nullopt;
  frames::WorkScope scope = identities.voice_turn(std::string(GREETING_STREAM_ID));
  if (const auto* greeting = std::get_if<StaticGreeting>(&config)) {
    return StaticGreetingPlan({.scope = std::move(scope), .text = greeting->text});
  }
  const auto& greeting = std::get<DynamicGreeting>(config);
  // Only an absent or zero-length prompt takes the default; a prompt of spaces is kept as given
  // and then refused by require_text in the plan's constructor.
  const bool use_default = !greeting.prompt || greeting.prompt->empty();
  return DynamicGreetingPlan(
      {.scope = std::move(scope), .prompt = use_default ? std::string(DEFAULT_GREETING_PROMPT) : *greeting.prompt});
}

}  // namespace kelmo::core::conversation
