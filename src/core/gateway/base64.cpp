/*
 * Encodes bytes as standard base64 and decodes it strictly, accepting only exact four-character
 * groups. A 256-entry table, built at compile time, maps each alphabet byte to its 6-bit value and
 * every other byte, "=" included, to 0xff, so the decoder finds any bad symbol with one bit test
 * per group. Decoding appends to a caller's vector, and every refusal shrinks it back to the
 * length it had before.
 */
#include "core/gateway/base64.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace kelmo::core::gateway {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 0xff has the top two bits set, which no symbol value from 0 to 63 has; the decoder tests exactly
// those bits.
constexpr std::uint8_t INVALID = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::byte> data) {
  std::string out;
  // Output length rounded up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = (std::to_integer<std::uint32_t>(data[i]) << 16) |
                                (std::to_integer<std::uint32_t>(data[i + 1]) << 8) |
                                std::to_integer<std::uint32_t>(data[i + 2]);
    out.push_back(ALPHABET[(group >> 18) & 0x3f]);
    out.push_back(ALPHABET[(group >> 12) & 0x3f]);
    out.push_back(ALPHABET[(group >> 6) & 0x3f]);
    out.push_back(ALPHABET[group & 0x3f]);
  }
  // One or two bytes may be left over: one byte gives two characters and "==", two bytes give
  // three characters and one "=".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    const std::uint32_t group = (std::to_integer<std::uint32_t>(data[i]) << 16) |
                                (rest == 2 ? std::to_integer<std::uint32_t>(data[i + 1]) << 8 : 0);
    out.push_back(ALPHABET[(group >> 18) & 0x3f]);
    out.push_back(ALPHABET[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? ALPHABET[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode_strict(std::string_view text) {
  std::vector<std::byte> out;
  if (!base64_decode_strict(text, out)) return std::nullopt;
  return Bytes(std::move(out));
}

bool base64_decode_strict(std::string_view text, std::vector<std::byte>& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // Reading text[size - 2] is within bounds because a non-empty length that is a multiple of four
  // is at least 4.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t before = out.size();
  // Room is made for the unpadded size first; the exact size is set at the end, once padding is
  // known.
  out.resize(before + text.size() / 4 * 3);
  std::byte* write = out.data() + before;
  const auto* read = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but a padded last one: four symbols, three bytes. An invalid symbol (a "=" included)
  // has a value of 0xff, so one test of the four values' union finds it.
  const std::size_t whole = padding == 0 ? text.size() : text.size() - 4;
  for (std::size_t i = 0; i < whole; i += 4, write += 3) {
    const std::uint8_t a = DECODE[read[i]];
    const std::uint8_t b = DECODE[read[i + 1]];
    const std::uint8_t c = DECODE[read[i + 2]];
    const std::uint8_t d = DECODE[read[i + 3]];
    // A single bit test over the four values finds any invalid symbol, since only 0xff has a bit
    // of 0xc0 set.
    if ((a | b | c | d) & 0xc0) {
      out.resize(before);
      return false;
    }
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    write[0] = static_cast<std::byte>(group >> 16);
    write[1] = static_cast<std::byte>((group >> 8) & 0xff);
    write[2] = static_cast<std::byte>(group & 0xff);
  }
  if (padding != 0) {
    const std::uint8_t a = DECODE[read[whole]];
    const std::uint8_t b = DECODE[read[whole + 1]];
    // With two "=" the third symbol is padding and counts as 0; with one "=" it is a real symbol
    // and is checked.
    const std::uint8_t c = padding == 1 ? DECODE[read[whole + 2]] : 0;
    if ((a | b | c) & 0xc0) {
      out.resize(before);
      return false;
    }
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    write[0] = static_cast<std::byte>(group >> 16);
    if (padding == 1) write[1] = static_cast<std::byte>((group >> 8) & 0xff);
  }
  // Trims to the exact byte count: 8 characters ending in one "=" give 2 * 3 - 1 = 5 bytes.
  out.resize(before + text.size() / 4 * 3 - padding);
  return true;
}

}  // namespace kelmo::core::gateway
