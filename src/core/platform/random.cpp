/*
 * Fills buffers from OpenSSL's RAND_bytes and renders them as lowercase hex, as a token of any
 * length or as a version-4 UUID.
 */
#include "core/platform/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <span>
#include <vector>

#include "core/platform/hex.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::platform {

namespace {

void fill_random(std::span<unsigned char> bytes) {
  // Zero bytes need no randomness, so random_hex(0) returns an empty string.
  if (bytes.empty()) return;
  // RAND_bytes takes an int length, so a larger request throws rather than being truncated.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw StateError("random source failed");
  }
}

}  // namespace

std::string random_hex(std::size_t nbytes) {
  std::vector<unsigned char> bytes(nbytes);
  fill_random(bytes);
  return hex_lower(bytes);
}

std::string uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes);
  // The high nibble of byte 6 becomes 4, so hex character 12 is always '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so hex character 16 is one of 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hex_lower(bytes);
}

}  // namespace kelmo::core::platform
