#include "core/gateway/base64.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace kelmo::core::gateway {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t value = DECODE[static_cast<unsigned char>(text[i])];
    if (value == INVALID) return std::nullopt;  // also a "=" before the final one or two
    group = (group << 6) | value;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::byte>((group >> 16) & 0xff));
      out.push_back(static_cast<std::byte>((group >> 8) & 0xff));
      out.push_back(static_cast<std::byte>(group & 0xff));
      group = 0;
    }
  }
  if (padding == 2) {
    out.push_back(static_cast<std::byte>((group >> 4) & 0xff));
  } else if (padding == 1) {
    out.push_back(static_cast<std::byte>((group >> 10) & 0xff));
    out.push_back(static_cast<std::byte>((group >> 2) & 0xff));
  }
  return Bytes(std::move(out));
}

}  // namespace kelmo::core::gateway
