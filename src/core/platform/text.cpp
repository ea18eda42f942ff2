/*
 * Implements the library's text helpers on one sorted table of 29 white-space code points and one
 * strict UTF-8 rule. From the table come an ASCII bit mask and the precomputed UTF-8 byte forms of
 * its non-ASCII entries. With these, the byte-level strips match white space without decoding,
 * while is_white_space looks code points up directly. sequence_length is the only UTF-8 validity
 * check: is_valid_utf8 and decode_at, which serves decode_code_point and decode_utf8, rely on it.
 * encode produces bytes after require_scalar has screened the value, counting and cutting read
 * lead bytes alone, and the Unicode properties and lower-casing come from ICU.
 */
#include "core/platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kelmo/error.hpp"

namespace kelmo::core::platform {
namespace {

// The project's one table of white space, in ascending order.
constexpr std::array<char32_t, 29> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};
// is_white_space's binary search and WIDE_WHITE_SPACE's split at the first non-ASCII entry both
// depend on this order.
static_assert(std::is_sorted(WHITE_SPACE.begin(), WHITE_SPACE.end()));

struct Encoded {
  std::array<char, 4> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// UTF-8 form of a Unicode scalar value.
constexpr Encoded encode(char32_t cp) noexcept {
  // No range check here: append_utf8 and encode_utf8 call require_scalar first. Example: U+00A0
  // takes the two-byte branch, 0xC0 | 2 and 0x80 | 0x20, giving C2 A0.
  Encoded e;
  const auto put = [&](std::uint32_t byte) { e.bytes[e.size++] = static_cast<char>(byte); };
  const auto c = static_cast<std::uint32_t>(cp);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return e;
}

// The UTF-8 forms of the non-ASCII white space, for matching bytes without decoding them.
constexpr auto WIDE_WHITE_SPACE = [] {
  // The first entry at 0x80 or above is U+0085, which leaves 19 non-ASCII entries to encode.
  constexpr auto first_wide = std::ranges::find_if(WHITE_SPACE, [](char32_t cp) { return cp >= 0x80; });
  constexpr auto count = static_cast<std::size_t>(WHITE_SPACE.end() - first_wide);
  std::array<Encoded, count> forms{};
  std::transform(first_wide, WHITE_SPACE.end(), forms.begin(), encode);
  return forms;
}();

// The ASCII part of the table as a bit mask (all of it lies below 0x40).
constexpr std::uint64_t ASCII_WHITE_SPACE = [] {
  std::uint64_t mask = 0;
  for (const char32_t cp : WHITE_SPACE) {
    // The ten ASCII entries set bits 9 to 13 and 28 to 32 of the mask.
    if (cp < 0x40) mask |= std::uint64_t{1} << cp;
  }
  return mask;
}();

bool is_ascii_white_space(unsigned char c) noexcept { return c < 0x40 && ((ASCII_WHITE_SPACE >> c) & 1U) != 0; }

// Length of the white-space character that starts `text`, or 0.
std::size_t space_at_start(std::string_view text) noexcept {
  // Precondition: text is not empty; lstrip checks this before each call.
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
  // UTF-8 is prefix-free, so at most one form can match; any other non-ASCII start, valid or not,
  // gives 0 and ends the strip.
  for (const Encoded& form : WIDE_WHITE_SPACE) {
    if (text.starts_with(form.view())) return form.size;
  }
  return 0;
}

// Length of the white-space character that ends `text`, or 0. In UTF-8 a lead byte never appears
// inside a sequence, so matching the last bytes is exact.
std::size_t space_at_end(std::string_view text) noexcept {
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  for (const Encoded& form : WIDE_WHITE_SPACE) {
    if (text.ends_with(form.view())) return form.size;
  }
  return 0;
}

// Length of the strict UTF-8 sequence at the start of `text`, or 0. Kept internal so that the
// decoders of this file call it directly.
std::size_t sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0 and C1 (overlong only), F5 to FF (above U+10FFFF) and bare continuation bytes
  // all reach the final branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Example: E0 9F BF fails here because 9F is under the A0 floor (an overlong U+07FF), and ED A0
  // 80 fails because A0 is over the 9F ceiling (U+D800).
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// The one decoder: see decode_code_point.
std::size_t decode_at(std::string_view text, char32_t& cp) noexcept {
  const std::size_t length = sequence_length(text);
  if (length == 0) return 0;
  // Indexed by length, the table strips the lead byte's length marker. Example: C2 A0 gives 0xC2 &
  // 0x1F = 2, then (2 << 6) | 0x20 = 0xA0.
  static constexpr std::array<unsigned char, 5> LEAD_BITS = {0, 0x7F, 0x1F, 0x0F, 0x07};
  auto value = static_cast<std::uint32_t>(static_cast<unsigned char>(text[0]) & LEAD_BITS[length]);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  cp = static_cast<char32_t>(value);
  return length;
}

// Throws for a value that is no Unicode scalar value and so has no UTF-8 form.
void require_scalar(char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    throw ValueError("code point " + std::to_string(static_cast<std::uint32_t>(cp)) + " has no UTF-8 form");
  }
}

}  // namespace

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_white_space(static_cast<unsigned char>(cp));
  return std::binary_search(WHITE_SPACE.begin(), WHITE_SPACE.end(), cp);
}

std::string_view lstrip(std::string_view text) noexcept {
  // Removes one whole white-space character per round and stops at anything else, invalid bytes
  // included; the result views the caller's buffer.
  while (!text.empty()) {
    const std::size_t n = space_at_start(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view rstrip(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t n = space_at_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view strip(std::string_view text) noexcept { return rstrip(lstrip(text)); }

bool is_blank(std::string_view text) noexcept { return lstrip(text).empty(); }

std::u32string_view lstrip(std::u32string_view text) noexcept {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::u32string_view rstrip(std::u32string_view text) noexcept {
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u32string_view strip(std::u32string_view text) noexcept { return rstrip(lstrip(text)); }

std::size_t utf8_sequence_length(std::string_view text) noexcept { return sequence_length(text); }

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip ASCII eight bytes at a time: most text is mostly ASCII.
    std::uint64_t word = 0;
    // A word is read only when eight bytes remain; memcpy avoids an unaligned load, and the mask
    // test passes only when no byte has its high bit set.
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    // Otherwise one sequence is validated at i before the fast path is tried again; a tail under
    // eight bytes goes sequence by sequence. Empty text is valid.
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  require_scalar(cp);
  out.append(encode(cp).view());
}

std::size_t decode_code_point(std::string_view text, char32_t& cp) noexcept { return decode_at(text, cp); }

bool decode_utf8(std::string_view text, std::u32string& out) {
  const std::size_t old_size = out.size();
  // Every code point takes at least one byte, so this one reservation is enough.
  out.reserve(old_size + text.size());  // never more code points than bytes
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = decode_at(text.substr(i), cp);
    if (length == 0) {
      // out is only appended to, so truncating drops exactly what this call added.
      out.resize(old_size);
      return false;
    }
    out.push_back(cp);
    i += length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  if (!decode_utf8(text, out)) return std::nullopt;
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  // The first pass sizes the output exactly and runs require_scalar on each non-ASCII value, so a
  // bad value throws before anything is allocated. Example: a, U+00A0 and U+3000 need 1 + 2 + 3 =
  // 6 bytes.
  std::size_t size = 0;
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      ++size;
      continue;
    }
    require_scalar(cp);
    size += cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  std::string out(size, '\0');
  char* next = out.data();
  // These sizes match encode's branches, so next ends exactly at the end of out.
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      *next++ = static_cast<char>(cp);
    } else {
      const Encoded form = encode(cp);
      next = std::copy_n(form.bytes.data(), form.size, next);
    }
  }
  return out;
}

// A byte starts a character unless it is a continuation byte (10xxxxxx).
std::size_t code_point_count(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view cut_code_points(std::string_view text, std::size_t count) noexcept {
  std::size_t i = 0;
  // Thanks to the short-circuit, only lead bytes decrement count, and the lead of character count
  // + 1 breaks the loop. Example: 61 C3 A9 62 with count 2 stops at index 3 and keeps 61 C3 A9.
  // Count 0 gives an empty view, and too few characters keep the whole text.
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count-- == 0) break;
  }
  return text.substr(0, i);
}

bool is_punctuation(char32_t cp) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0;
}

bool is_digit(char32_t cp) noexcept {
  const int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  // Characters whose numeric type is Numeric, such as vulgar fractions, give false.
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

std::string to_lower(std::string_view text) {
  // ICU lengths are int32_t, so longer text is refused before the narrowing cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ValueError("text too long for case mapping");
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale applies no language-specific rules, so the result does not follow the
  // process's default locale.
  lowered.toLower(icu::Locale::getRoot());
  std::string out;
  lowered.toUTF8String(out);
  return out;
}

}  // namespace kelmo::core::platform
