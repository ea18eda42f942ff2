#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding, no line breaks).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/contracts/bytes.hpp"

namespace kelmo::core::gateway {

std::string base64_encode(std::span<const std::byte> data);

// Decodes whole groups of four alphabet characters with one or two "=" at the very end only.
// Absent for anything else: white space, the URL-safe alphabet, padding elsewhere, missing or
// surplus padding, a length that is not a multiple of four.
std::optional<Bytes> base64_decode_strict(std::string_view text);

// The same strict decoding, appending the bytes to `out` (so a caller can decode after bytes it
// already holds, without a second copy). False, with `out` as it was, for text that is refused.
bool base64_decode_strict(std::string_view text, std::vector<std::byte>& out);

}  // namespace kelmo::core::gateway
