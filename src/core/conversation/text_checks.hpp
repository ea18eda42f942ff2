#pragma once
// The one non-blank check of the conversation records: `name` starts the message of its error.

#include <string_view>

namespace kelmo::core::conversation::detail {

// ValueError "<name> must not be empty" when `value` is empty or white space only. The value is only
// tested: what is stored keeps its surrounding white space.
void require_text(std::string_view value, std::string_view name);

}  // namespace kelmo::core::conversation::detail
