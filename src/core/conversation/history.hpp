#pragma once
// The optional, bounded memory of earlier turns that later model requests carry: complete pairs of a
// turn's final user text and final reply, oldest dropped first. Independent of the message ledger.
// Used on the event loop only.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/protocols/frames.hpp"
#include "kelmo/contracts/config.hpp"

namespace kelmo::core::conversation {

class BoundedConversationHistory {
 public:
  struct Turn {
    std::string turn_id;
    std::string user_text;
    std::string assistant_text;
  };

  // Absent, or a config whose max_turns is absent: disabled, nothing is ever kept. Otherwise at most
  // max_turns pairs are kept; a bound of 0 or below keeps none, yet still remembers the turn ids.
  explicit BoundedConversationHistory(std::optional<HistoryConfig> config);

  [[nodiscard]] bool enabled() const noexcept { return max_turns_.has_value(); }
  // The number of pairs kept.
  [[nodiscard]] std::size_t turn_count() const noexcept { return pairs_.size(); }

  // Commits one pair, its texts unchanged. Checks, in this order, each a ValueError: a blank turn id,
  // user text or assistant text ("history turn_id must not be empty", "history user text must not be
  // empty", "history assistant text must not be empty"), also when disabled; a disabled history then
  // does nothing. A turn id committed before, even one whose pair was dropped since: "history turn_id
  // has already been committed". A refusal changes nothing. Drops the oldest pair when the bound is
  // exceeded.
  void commit_turn(Turn turn);

  // For each kept pair, oldest first, a "user" message and then an "assistant" message; new records at
  // every call.
  [[nodiscard]] std::vector<protocols::StageMessage> snapshot() const;

 private:
  struct TurnPair {
    std::string turn_id;
    std::string user;
    std::string assistant;
  };

  std::optional<int> max_turns_;
  std::deque<TurnPair> pairs_;
  // Never pruned: a dropped pair's turn id stays committed.
  std::unordered_set<std::string> seen_turn_ids_;
};

}  // namespace kelmo::core::conversation
