/*
 * Hashes a byte span with OpenSSL's one-shot EVP_Digest and renders the digest as lowercase hex.
 */
#include "core/platform/digest.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/platform/hex.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::platform {

std::string sha256_hex(std::span<const std::byte> data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // For SHA-256, len is set to 32, giving 64 hex characters; a return other than 1 is a failure.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw StateError("SHA-256 digest failed");
  }
  return hex_lower(std::span<const unsigned char>(md.data(), len));
}

}  // namespace kelmo::core::platform
