/*
 * Checks BoundedConversationHistory. Each table case builds a history from an optional config,
 * commits a sequence of turns (each with the error it should raise, or none), then checks whether
 * the history is enabled, how many turns it keeps, and what its snapshot holds as user and
 * assistant messages. The bound limits how many of the newest turns are kept. Turn ids are
 * remembered even after their turn is dropped, so a repeated id is still refused.
 */
#include "core/conversation/history.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::conversation {
namespace {

using kelmo::testing::failure_of;
using Turn = BoundedConversationHistory::Turn;

struct Commit {
  Turn turn;
  std::string error;
};

// The texts carry the turn id, so the snapshot shows which turns survived; for example, ok("t2")
// yields user:u-t2 and assistant:a-t2.
Commit ok(const std::string& id) { return {{.turn_id = id, .user_text = "u-" + id, .assistant_text = "a-" + id}, ""}; }
// The texts are valid, so only the duplicate check can refuse this commit.
Commit again(const std::string& id) {
  return {{.turn_id = id, .user_text = "u", .assistant_text = "a"}, "ValueError: history turn_id has already been committed"};
}

// "role:content" of each snapshot message.
std::vector<std::string> lines_of(const std::vector<protocols::StageMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    // Content is expected to be a plain string; std::get throws for any other alternative.
    lines.push_back(message.role() + ":" + std::get<std::string>(message.content()));
    // History messages never carry tool calls.
    EXPECT_FALSE(message.tool_call() || message.tool_call_id());
  }
  return lines;
}

TEST(BoundedConversationHistory, CommitSequencesPerBound) {
  struct Case {
    std::string name;
    std::optional<HistoryConfig> config;
    std::vector<Commit> commits;
    bool enabled;
    std::size_t turn_count;
    std::vector<std::string> snapshot;
  };
  // With no config at all the history is disabled, the same as with a config whose max_turns is
  // absent. Commits are then accepted, but they are neither kept nor checked for duplicates,
  // though blank texts are still refused.
  const std::optional<HistoryConfig> disabled = std::nullopt;
  const std::vector<Case> cases = {
      {"bound 2 drops the oldest", HistoryConfig{.max_turns = 2},
       {ok("t1"), ok("t2"), ok("t3"), again("t1"), again("t3")},
       true,
       2,
       {"user:u-t2", "assistant:a-t2", "user:u-t3", "assistant:a-t3"}},
      {"bound 1 replaces", HistoryConfig{.max_turns = 1}, {ok("t1"), ok("t2")}, true, 1, {"user:u-t2", "assistant:a-t2"}},
      {"bound 0 keeps none but remembers", HistoryConfig{.max_turns = 0}, {ok("t1"), again("t1"), ok("t2")}, true, 0, {}},
      {"negative bound keeps none but remembers", HistoryConfig{.max_turns = -1}, {ok("t1"), ok("t2"), again("t2")}, true,
       0, {}},
      {"absent config", disabled, {ok("t1"), ok("t1"), ok("t2")}, false, 0, {}},
      {"absent bound", HistoryConfig{.max_turns = std::nullopt}, {ok("t1"), ok("t1")}, false, 0, {}},
      // The blank tests run before the duplicate test, in field order, whether or not enabled.
      {"blank before duplicate",
       HistoryConfig{.max_turns = 2},
       {ok("t1"),
        {{.turn_id = "t1", .user_text = " ", .assistant_text = "a"}, "ValueError: history user text must not be empty"},
        {{.turn_id = "\t", .user_text = "", .assistant_text = ""}, "ValueError: history turn_id must not be empty"},
        {{.turn_id = "t2", .user_text = "u", .assistant_text = "\u3000"},
         "ValueError: history assistant text must not be empty"},
        ok("t2")},
       true,
       2,
       {"user:u-t1", "assistant:a-t1", "user:u-t2", "assistant:a-t2"}},
      {"blank when disabled", disabled,
       {{{.turn_id = "t1", .user_text = "\n", .assistant_text = "a"}, "ValueError: history user text must not be empty"}},
       false,
       0,
       {}},
      {"texts kept as committed", HistoryConfig{.max_turns = 3},
       {{{.turn_id = " t1 ", .user_text = "  hi ", .assistant_text = "\nhello\t"}, ""}},
       true,
       1,
       {"user:  hi ", "assistant:\nhello\t"}},
  };
  for (const Case& c : cases) {
    BoundedConversationHistory history(c.config);
    for (std::size_t i = 0; i < c.commits.size(); ++i) {
      // Each commit's error is checked separately. In the blank-before-duplicate case, a refused
      // t2 is followed by an accepted ok("t2"), which shows that a refusal records no id.
      EXPECT_EQ(failure_of([&] { history.commit_turn(c.commits[i].turn); }), c.commits[i].error)
          << c.name << ", commit " << i;
    }
    EXPECT_EQ(history.enabled(), c.enabled) << c.name;
    EXPECT_EQ(history.turn_count(), c.turn_count) << c.name;
    EXPECT_EQ(lines_of(history.snapshot()), c.snapshot) << c.name;
  }
}

}  // namespace
}  // namespace kelmo::core::conversation
