/*
 * Checks greeting planning, in which plan_greeting turns a disabled, static or dynamic greeting
 * config plus an IdentitySource into either no plan, a plan, or a ValueError. It also checks that
 * the plan constructors validate their own scope, text and mode. Scripted identity sources count
 * how many turn ids each case draws. The table rows show which failure wins when several fields
 * are bad. The last tests check that two plans from one source share the session and input
 * generation but not the turn id, and how a plan prints.
 */
#include "core/conversation/greeting.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::conversation {
namespace {

using frames::IdentitySource;
using frames::WorkScope;
using kelmo::testing::failure_of;

// Identity sources with session id "s" whose factory returns the given turn ids in turn, counting calls.
struct ScriptedIds {
  std::vector<std::string> ids;
  // Held through a shared pointer so the factory lambda, which keeps its own copy, and the test
  // both read the same counter after the source is built.
  std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);

  IdentitySource source(std::optional<std::string> session_id = "s") const {
    // The modulo lets a short script serve every draw: ids {"t1"} gives "t1" on draw 0 and again
    // on draw 1. The ids are captured by value, so the source does not depend on this struct
    // staying alive.
    return IdentitySource({.id_factory = [ids = ids, calls = calls] { return ids.at((*calls)++ % ids.size()); },
                           .session_id = std::move(session_id)});
  }
};

WorkScope greeting_scope(std::string turn_id = "t1") {
  // This is the scope plan_greeting is expected to build from a ScriptedIds source: session "s",
  // generation 0, the reserved "greeting" stream and the given turn id.
  return WorkScope({.session_id = "s", .input_generation = 0, .stream_id = "greeting", .turn_id = std::move(turn_id)});
}

TEST(PlanGreeting, ConfigsAndIdentitySourcesToPlansOrErrors) {
  struct Case {
    GreetingConfig config;
    std::vector<std::string> ids;
    std::optional<std::string> session_id;
    std::optional<GreetingPlan> plan;
    std::string error;
    std::size_t ids_drawn;  // by the source's construction and the plan: a failed plan keeps its draw
  };
  const std::vector<Case> cases = {
      {DisabledGreeting{}, {"t1"}, "s", std::nullopt, "", 0},
      {StaticGreeting{.text = "  Hello!  "}, {"t1"}, "s", StaticGreetingPlan({.scope = greeting_scope(), .text = "  Hello!  "}),
       "", 1},
      {StaticGreeting{.text = ""}, {"t1"}, "s", std::nullopt, "ValueError: static greeting text must not be empty", 1},
      {StaticGreeting{.text = " \t\u3000"}, {"t1"}, "s", std::nullopt,
       "ValueError: static greeting text must not be empty", 1},
      {DynamicGreeting{}, {"t1"}, "s",
       DynamicGreetingPlan({.scope = greeting_scope(), .prompt = std::string(DEFAULT_GREETING_PROMPT)}), "", 1},
      {DynamicGreeting{.prompt = ""}, {"t1"}, "s",
       DynamicGreetingPlan({.scope = greeting_scope(), .prompt = std::string(DEFAULT_GREETING_PROMPT)}), "", 1},
      {DynamicGreeting{.prompt = " Say hi "}, {"t1"}, "s",
       DynamicGreetingPlan({.scope = greeting_scope(), .prompt = " Say hi "}), "", 1},
      {DynamicGreeting{.prompt = "   "}, {"t1"}, "s", std::nullopt,
       "ValueError: dynamic greeting prompt must not be empty", 1},
      // A WorkScope refuses only empty ids: white-space ids reach the plan, whose session check runs first.
      {StaticGreeting{.text = ""}, {" "}, std::nullopt, std::nullopt,
       "ValueError: greeting session_id must not be empty", 2},
      {StaticGreeting{.text = ""}, {"\u2028"}, "s", std::nullopt, "ValueError: greeting turn_id must not be empty", 1},
      // The identity source's own failure passes through.
      {DynamicGreeting{}, {""}, "s", std::nullopt, "ValueError: id_factory must return a non-empty string", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ScriptedIds ids{.ids = c.ids};
    IdentitySource source = ids.source(c.session_id);
    std::optional<GreetingPlan> plan;
    // A case with an empty error expects no throw. The plan stays nullopt both when plan_greeting
    // throws and when a disabled config yields no plan.
    EXPECT_EQ(failure_of([&] { plan = plan_greeting(c.config, source); }), c.error) << "case " << i;
    EXPECT_EQ(plan, c.plan) << "case " << i;
    // A disabled config draws nothing. Each enabled one draws its turn id before its text is
    // checked, so a rejected static text still costs one draw. A source built with no session id
    // draws one more id for it.
    EXPECT_EQ(*ids.calls, c.ids_drawn) << "case " << i;
  }
}

TEST(PlanGreeting, TwoPlansFromOneSourceShareSessionAndGenerationButNotTheTurn) {
  // No id_factory is given, so the default one is used, and its turn ids are expected to be 32
  // characters long.
  IdentitySource source({.session_id = "session"});
  // This starts generation 1, which both plans are expected to carry.
  source.begin_input_generation();
  const auto first = plan_greeting(StaticGreeting{.text = "Hi"}, source);
  const auto second = plan_greeting(DynamicGreeting{}, source);
  ASSERT_TRUE(first && second);
  const WorkScope& a = std::get<StaticGreetingPlan>(*first).scope();
  const WorkScope& b = std::get<DynamicGreetingPlan>(*second).scope();
  EXPECT_EQ(a.session_id(), "session");
  EXPECT_EQ(b.session_id(), "session");
  EXPECT_EQ(a.input_generation(), 1);
  EXPECT_EQ(b.input_generation(), 1);
  EXPECT_EQ(a.stream_id(), "greeting");
  EXPECT_EQ(b.stream_id(), "greeting");
  EXPECT_EQ(a.turn_id().size(), 32u);
  // Each plan draws its own turn id, so the two plans differ even though they share a source.
  EXPECT_NE(a.turn_id(), b.turn_id());
}

TEST(GreetingPlan, ChecksScopeThenTextThenMode) {
  // WorkScope refuses only empty ids, so white-space session and turn ids get as far as the plan's
  // own checks.
  const auto scope_on = [](std::string stream, std::string session, std::string turn) {
    return WorkScope({.session_id = std::move(session), .input_generation = 0, .stream_id = std::move(stream),
                      .turn_id = std::move(turn)});
  };
  struct Case {
    WorkScope scope;
    std::string text;
    std::string mode;
    std::string static_error;
    std::string dynamic_error;
  };
  // Each row fixes one more field than the row before, so the expected error shows the check
  // order: stream, session, turn, text, then mode. Mode "x" is wrong for both kinds.
  const std::vector<Case> cases = {
      {scope_on("manual-text", " ", " "), " ", "x", "ValueError: greeting plan must use the reserved greeting stream",
       "ValueError: greeting plan must use the reserved greeting stream"},
      {scope_on("greeting", " ", " "), " ", "x", "ValueError: greeting session_id must not be empty",
       "ValueError: greeting session_id must not be empty"},
      {scope_on("greeting", "s", "\n"), " ", "x", "ValueError: greeting turn_id must not be empty",
       "ValueError: greeting turn_id must not be empty"},
      {scope_on("greeting", "s", "t"), "\u00A0", "x", "ValueError: static greeting text must not be empty",
       "ValueError: dynamic greeting prompt must not be empty"},
      {scope_on("greeting", "s", "t"), "Hi", "x", "ValueError: static greeting plan mode must be static",
       "ValueError: dynamic greeting plan mode must be dynamic"},
      {scope_on("greeting", "s", "t"), "Hi", "dynamic", "ValueError: static greeting plan mode must be static", ""},
      {scope_on("greeting", "s", "t"), "Hi", "static", "", "ValueError: dynamic greeting plan mode must be dynamic"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A static plan needs mode "static" and a dynamic plan needs "dynamic", so each of the last
    // two rows fails exactly one of the two constructors.
    EXPECT_EQ(failure_of([&] { (void)StaticGreetingPlan({.scope = c.scope, .text = c.text, .mode = c.mode}); }),
              c.static_error)
        << "case " << i;
    EXPECT_EQ(failure_of([&] { (void)DynamicGreetingPlan({.scope = c.scope, .prompt = c.text, .mode = c.mode}); }),
              c.dynamic_error)
        << "case " << i;
  }
}

TEST(GreetingPlan, DefaultsItsModeAndShowsAllFields) {
  const StaticGreetingPlan plan({.scope = greeting_scope(), .text = "Hi"});
  // An unset mode defaults to the plan's kind.
  EXPECT_EQ(plan.mode(), "static");
  EXPECT_EQ(DynamicGreetingPlan({.scope = greeting_scope(), .prompt = "p"}).mode(), "dynamic");
  std::ostringstream text;
  // Printing goes through the GreetingPlan variant and shows the plan type, its nested scope and
  // every field, with strings quoted.
  text << GreetingPlan(plan);
  EXPECT_EQ(text.str(),
            "StaticGreetingPlan(scope=WorkScope(session_id=\"s\", input_generation=0, stream_id=\"greeting\", "
            "turn_id=\"t1\"), text=\"Hi\", mode=\"static\")");
}

}  // namespace
}  // namespace kelmo::core::conversation
