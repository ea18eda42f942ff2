#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding, no line breaks).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelmo/contracts/bytes.hpp"

namespace kelmo::core::gateway {

std::string base64_encode(std::span<const std::byte> data);

// Decodes whole groups of four alphabet characters with one or two "=" at the very end only.
// Absent for anything else: white space, the URL-safe alphabet, padding elsewhere, missing or
// surplus padding, a length that is not a multiple of four.
std::optional<Bytes> base64_decode_strict(std::string_view text);

}  // namespace kelmo::core::gateway
