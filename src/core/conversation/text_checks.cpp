/*
 * Throws ValueError when a conversation text is blank, with the caller's field name leading the
 * message; nothing is returned.
 */
#include "core/conversation/text_checks.hpp"

#include <string>

#include "core/platform/text.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::conversation::detail {

void require_text(std::string_view value, std::string_view name) {
  if (platform::is_blank(value)) throw ValueError(std::string(name) + " must not be empty");
}

}  // namespace kelmo::core::conversation::detail
