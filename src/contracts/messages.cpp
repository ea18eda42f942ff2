/*
 * Builds conversation messages whose metadata lives in its own storage, and prints them as
 * ConversationMessage(field=value, ...).
 */
#include "kelmo/contracts/messages.hpp"

#include "contracts/print.hpp"

namespace kelmo {

namespace {

// Built in place: assigning a Boost.JSON object would keep the target's memory resource.
ConversationMessage::Fields with_own_metadata(ConversationMessage::Fields&& fields) {
  // Strings and content are moved, the timestamp is copied, and the metadata is cloned into the
  // default memory resource.
  return {.id = std::move(fields.id),
          .turn_id = std::move(fields.turn_id),
          .role = std::move(fields.role),
          .content = std::move(fields.content),
          .created_at = fields.created_at,
          .metadata = clone_json_object(fields.metadata)};
}

}  // namespace

// Every message goes through the rebuild, so no message shares metadata storage with its caller.
ConversationMessage::ConversationMessage(Fields fields) : fields_(with_own_metadata(std::move(fields))) {}

std::ostream& operator<<(std::ostream& os, const ConversationMessage& message) {
  detail::RecordPrinter(os, "ConversationMessage")("id", message.id())("turn_id", message.turn_id())(
      "role", message.role())("content", message.content())("created_at", message.created_at())(
      "metadata", message.metadata());
  return os;
}

}  // namespace kelmo
