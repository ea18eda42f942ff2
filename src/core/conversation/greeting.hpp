#pragma once
// Greeting planning: whether the agent greets the user when it starts, and how, as an immutable plan
// that carries the work scope of the greeting turn. Planning starts no work; it only draws the turn's
// scope from the identity source and checks the plan.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/frames/identity.hpp"
#include "kelmo/contracts/config.hpp"

namespace kelmo::core::conversation {

// The reserved stream of greeting turns: their public events carry it as their stream id.
inline constexpr std::string_view GREETING_STREAM_ID = "greeting";
// The prompt of a dynamic greeting whose configured prompt is absent or empty.
inline constexpr std::string_view DEFAULT_GREETING_PROMPT =
    "Greet the user in one short, friendly sentence and invite them to begin.";

// A greeting whose fixed text is spoken as the greeting turn's reply, without a model request.
// Checks, in this order: the scope's stream is GREETING_STREAM_ID ("greeting plan must use the
// reserved greeting stream"), its session id and then its turn id are not blank ("greeting session_id
// must not be empty", "greeting turn_id must not be empty"), the text is not blank ("static greeting
// text must not be empty"), the mode is "static" ("static greeting plan mode must be static"); all
// ValueError. The text is kept as given, surrounding white space included.
class StaticGreetingPlan {
 public:
  struct Fields {
    frames::WorkScope scope;
    std::string text;
    std::string mode = "static";

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit StaticGreetingPlan(Fields fields);

  [[nodiscard]] const frames::WorkScope& scope() const noexcept { return fields_.scope; }
  [[nodiscard]] const std::string& text() const noexcept { return fields_.text; }
  [[nodiscard]] const std::string& mode() const noexcept { return fields_.mode; }

  friend bool operator==(const StaticGreetingPlan&, const StaticGreetingPlan&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const StaticGreetingPlan& plan);

// A greeting that the language model writes from `prompt`. The same checks as StaticGreetingPlan, with
// "dynamic greeting prompt must not be empty" and "dynamic greeting plan mode must be dynamic".
class DynamicGreetingPlan {
 public:
  struct Fields {
    frames::WorkScope scope;
    std::string prompt;
    std::string mode = "dynamic";

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit DynamicGreetingPlan(Fields fields);

  [[nodiscard]] const frames::WorkScope& scope() const noexcept { return fields_.scope; }
  [[nodiscard]] const std::string& prompt() const noexcept { return fields_.prompt; }
  [[nodiscard]] const std::string& mode() const noexcept { return fields_.mode; }

  friend bool operator==(const DynamicGreetingPlan&, const DynamicGreetingPlan&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const DynamicGreetingPlan& plan);

using GreetingPlan = std::variant<StaticGreetingPlan, DynamicGreetingPlan>;
std::ostream& operator<<(std::ostream& os, const GreetingPlan& plan);

// The plan for `config`, or none for a DisabledGreeting (which draws nothing). Otherwise draws the
// greeting turn's scope on GREETING_STREAM_ID with a fresh turn id from `identities`, then builds the
// plan; a dynamic greeting with an absent or empty prompt gets DEFAULT_GREETING_PROMPT, one of white
// space only fails the plan's check. Failures of the identity source pass through unchanged; a turn id
// drawn before a plan's check fails stays consumed.
std::optional<GreetingPlan> plan_greeting(const GreetingConfig& config, frames::IdentitySource& identities);

}  // namespace kelmo::core::conversation
