#pragma once
// SHA-256 digests from OpenSSL.

#include <cstddef>
#include <span>
#include <string>

namespace kelmo::core::platform {

// SHA-256 of `data` as 64 lowercase hex characters.
std::string sha256_hex(std::span<const std::byte> data);

}  // namespace kelmo::core::platform
