#pragma once
// The ledger of an agent's final conversation messages: every final user and assistant message, in the
// order recorded, for the agent's whole life. It only hands out copies, so no caller ever holds one of
// its records. Used on the event loop only.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/conversation/greeting.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/messages.hpp"

namespace kelmo::core::conversation {

// Returns the id of the next message.
using MessageIdFactory = std::function<std::string()>;
// Returns the creation time of the next message, in milliseconds since the Unix epoch.
using TimestampFactory = std::function<std::int64_t()>;

namespace detail {

// A random version-4 UUID as 32 lowercase hex digits.
std::string message_id();
// Wall-clock milliseconds since the Unix epoch. The wall clock is not monotonic: successive readings
// may be equal or decrease.
std::int64_t timestamp_ms();
// Whole milliseconds in `nanoseconds`, rounded down (toward minus infinity).
std::int64_t milliseconds_from_nanoseconds(std::int64_t nanoseconds) noexcept;

}  // namespace detail

struct LedgerOptions {
  // Empty: detail::message_id and detail::timestamp_ms. Called only while a message is recorded.
  MessageIdFactory id_factory = nullptr;
  TimestampFactory timestamp_factory = nullptr;
};

class ConversationMessageLedger {
 public:

  struct FinalMessage {
    std::string turn_id;
    MessageRole role;
    std::string content;
    // Absent or empty: the record gets a new empty object.
    std::optional<JsonObject> metadata = std::nullopt;
  };

  explicit ConversationMessageLedger(LedgerOptions options = {});

  // Records one final message and returns a copy of the record. Checks, in this order, each a
  // ValueError: a blank turn id ("message turn_id must not be empty"), a role other than "user" and
  // "assistant" ("message role must be user or assistant"), a blank assistant content ("assistant
  // message content must not be empty"; a user message may be blank), a turn and role already recorded
  // ("message turn role has already been committed"). Only then is the id factory called: a blank id
  // ("message id must not be empty") or a recorded one ("message id has already been committed") is
  // refused; then the timestamp factory. Stored texts are never trimmed. A refusal, or a failure of a
  // factory (passed on unchanged), leaves the ledger as it was.
  ConversationMessage record_final(FinalMessage message);

  // Records the greeting's final reply as the assistant message of the plan's turn, through
  // record_final. For a static plan the content must equal the planned text exactly, else ValueError
  // "static greeting final must match the planned text".
  ConversationMessage record_greeting_final(const GreetingPlan& plan, std::string content,
                                            std::optional<JsonObject> metadata = std::nullopt);

  // New copies of all recorded messages, in the order recorded.
  [[nodiscard]] std::vector<ConversationMessage> snapshot() const;

 private:
  MessageIdFactory id_factory_;
  TimestampFactory timestamp_factory_;
  std::vector<ConversationMessage> messages_;
  std::unordered_set<std::string> message_ids_;
  std::set<std::pair<std::string, MessageRole>> turn_roles_;
};

}  // namespace kelmo::core::conversation
