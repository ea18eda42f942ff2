/*
 * Keeps a bounded queue of committed turn pairs beside a set of every turn id ever committed. A
 * commit checks the texts, returns early when disabled, refuses a repeated id, and then stores the
 * pair; snapshot flattens the queue into alternating messages.
 */
#include "core/conversation/history.hpp"

#include <utility>

#include "core/conversation/text_checks.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::conversation {

BoundedConversationHistory::BoundedConversationHistory(std::optional<HistoryConfig> config)
    : max_turns_(config ? config->max_turns : std::nullopt) {}

void BoundedConversationHistory::commit_turn(Turn turn) {
  detail::require_text(turn.turn_id, "history turn_id");
  detail::require_text(turn.user_text, "history user text");
  detail::require_text(turn.assistant_text, "history assistant text");
  if (!max_turns_) return;
  if (seen_turn_ids_.contains(turn.turn_id)) throw ValueError("history turn_id has already been committed");

  // The id is inserted first; if the push fails, erasing through the saved iterator leaves the set
  // as it was.
  const auto seen = seen_turn_ids_.insert(turn.turn_id).first;
  try {
    pairs_.push_back(
        {.turn_id = std::move(turn.turn_id), .user = std::move(turn.user_text), .assistant = std::move(turn.assistant_text)});
  } catch (...) {
    seen_turn_ids_.erase(seen);
    throw;
  }
  // cmp_greater compares the unsigned size with the signed bound correctly: with max_turns 2, a
  // third pair pops the oldest; with 0 or a negative bound, each new pair is popped at once.
  if (std::cmp_greater(pairs_.size(), *max_turns_)) pairs_.pop_front();
}

std::vector<protocols::StageMessage> BoundedConversationHistory::snapshot() const {
  std::vector<protocols::StageMessage> messages;
  // Two messages per pair, so one reserve covers every push.
  messages.reserve(2 * pairs_.size());
  for (const TurnPair& pair : pairs_) {
    messages.push_back(protocols::StageMessage({.role = "user", .content = pair.user}));
    messages.push_back(protocols::StageMessage({.role = "assistant", .content = pair.assistant}));
  }
  return messages;
}

}  // namespace kelmo::core::conversation
