/*
 * Records final conversation messages in a ledger that refuses a repeated id and a repeated turn
 * and role, and supplies the default id and clock factories. record_final runs every check and
 * both factories before it changes anything. It then builds the record, clones it for the caller,
 * and inserts into the id set, the turn-role set and the vector, undoing the id insert if the
 * second insert throws. record_greeting_final maps a plan onto its turn's assistant message.
 */
#include "core/conversation/messages.hpp"

#include <chrono>

#include "core/conversation/text_checks.hpp"
#include "core/platform/random.hpp"
#include "core/platform/text.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::conversation {

namespace detail {

// The id comes from the platform's random UUID source; uniqueness is checked later by
// record_final, not here.
std::string message_id() { return platform::uuid4_hex(); }

std::int64_t timestamp_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return milliseconds_from_nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::int64_t milliseconds_from_nanoseconds(std::int64_t nanoseconds) noexcept {
  constexpr std::int64_t PER_MILLISECOND = 1'000'000;
  std::int64_t milliseconds = nanoseconds / PER_MILLISECOND;
  // Division truncates toward zero, so a negative remainder means the quotient is one too high:
  // -1,500,000 ns gives -1 with remainder -500,000, corrected to -2 ms.
  if (nanoseconds % PER_MILLISECOND < 0) --milliseconds;
  return milliseconds;
}

}  // namespace detail

namespace {

// A new record built from the fields of `message`; its metadata is a deep copy of its own.
ConversationMessage clone_message(const ConversationMessage& message) {
  return ConversationMessage({.id = message.id(),
                              .turn_id = message.turn_id(),
                              .role = message.role(),
                              .content = message.content(),
                              .created_at = message.created_at(),
                              .metadata = message.metadata()});
}

}  // namespace

ConversationMessageLedger::ConversationMessageLedger(LedgerOptions options)
    : id_factory_(options.id_factory ? std::move(options.id_factory) : MessageIdFactory(detail::message_id)),
      timestamp_factory_(options.timestamp_factory ? std::move(options.timestamp_factory)
                                                   : TimestampFactory(detail::timestamp_ms)) {}

ConversationMessage ConversationMessageLedger::record_final(FinalMessage message) {
  detail::require_text(message.turn_id, "message turn_id");
  if (message.role != "user" && message.role != "assistant") {
    throw ValueError("message role must be user or assistant");
  }
  // A user message skips this check, so its content may be blank.
  if (message.role == "assistant" && platform::is_blank(message.content)) {
    throw ValueError("assistant message content must not be empty");
  }
  // The turn and role are checked before the id factory runs, so a duplicate consumes no id.
  auto turn_role = std::make_pair(message.turn_id, message.role);
  if (turn_roles_.contains(turn_role)) throw ValueError("message turn role has already been committed");

  std::string id = id_factory_();
  detail::require_text(id, "message id");
  if (message_ids_.contains(id)) throw ValueError("message id has already been committed");
  // The clock is read only after the id has passed both checks.
  const std::int64_t created_at = timestamp_factory_();

  const bool no_metadata = !message.metadata || message.metadata->empty();
  ConversationMessage record({.id = id,
                              .turn_id = std::move(message.turn_id),
                              .role = std::move(message.role),
                              .content = std::move(message.content),
                              .created_at = created_at,
                              .metadata = no_metadata ? JsonObject() : std::move(*message.metadata)});
  // The clone is made before the record moves into the vector, so the caller's copy shares nothing
  // with the stored record.
  ConversationMessage copy = clone_message(record);

  // Every allocation comes before the first change, or is undone, so a failure leaves no trace.
  messages_.reserve(messages_.size() + 1);
  // The reserve above has already taken the vector's allocation before either set changes.
  message_ids_.insert(id);
  try {
    turn_roles_.insert(std::move(turn_role));
  } catch (...) {
    // Only the id needs undoing here, since the turn-role insert is the step that failed.
    message_ids_.erase(id);
    throw;
  }
  messages_.push_back(std::move(record));
  return copy;
}

ConversationMessage ConversationMessageLedger::record_greeting_final(const GreetingPlan& plan, std::string content,
                                                                     std::optional<JsonObject> metadata) {
  // Only a static plan is compared with its planned text, byte for byte; a dynamic plan's content
  // is taken as given.
  if (const auto* planned = std::get_if<StaticGreetingPlan>(&plan); planned && content != planned->text()) {
    throw ValueError("static greeting final must match the planned text");
  }
  // Both plan kinds expose scope() in the same way, so one generic visitor reaches it, and the
  // record gets that scope's turn id with role "assistant".
  const auto& scope = std::visit([](const auto& alternative) -> const frames::WorkScope& { return alternative.scope(); }, plan);
  return record_final(
      {.turn_id = scope.turn_id(), .role = "assistant", .content = std::move(content), .metadata = std::move(metadata)});
}

std::vector<ConversationMessage> ConversationMessageLedger::snapshot() const {
  std::vector<ConversationMessage> copies;
  copies.reserve(messages_.size());
  // Each stored message is cloned, so changes to a returned copy's metadata never reach the
  // ledger.
  for (const ConversationMessage& message : messages_) copies.push_back(clone_message(message));
  return copies;
}

}  // namespace kelmo::core::conversation
