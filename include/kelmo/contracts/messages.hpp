#pragma once
// Final conversation messages as the agent records them.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "kelmo/contracts/json_types.hpp"

namespace kelmo {

// "user" or "assistant".
using MessageRole = std::string;

// One final message. Its metadata is an independent deep copy of what it was built from, so records
// built from one object share nothing with that object or with each other.
class ConversationMessage {
 public:
  struct Fields {
    std::string id;
    std::string turn_id;
    MessageRole role;
    std::string content;
    std::int64_t created_at;  // milliseconds since the Unix epoch
    JsonObject metadata = {};

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit ConversationMessage(Fields fields);

  [[nodiscard]] const std::string& id() const noexcept { return fields_.id; }
  [[nodiscard]] const std::string& turn_id() const noexcept { return fields_.turn_id; }
  [[nodiscard]] const MessageRole& role() const noexcept { return fields_.role; }
  [[nodiscard]] const std::string& content() const noexcept { return fields_.content; }
  [[nodiscard]] std::int64_t created_at() const noexcept { return fields_.created_at; }
  [[nodiscard]] const JsonObject& metadata() const noexcept { return fields_.metadata; }

  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const ConversationMessage& message);

}  // namespace kelmo
