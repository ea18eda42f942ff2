#pragma once
// Cryptographically random identifiers from OpenSSL.

#include <cstddef>
#include <string>

namespace kelmo::core::platform {

// `nbytes` random bytes as lowercase hex (2 * nbytes characters; 32 by default).
std::string random_hex(std::size_t nbytes = 16);

// A random version-4 UUID as 32 lowercase hex characters without dashes (version and variant set).
std::string uuid4_hex();

}  // namespace kelmo::core::platform
