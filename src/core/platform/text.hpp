#pragma once
// Text helpers shared by the library: the one white-space set, the one strict UTF-8 check and decoder,
// code-point counts and cuts, and the few Unicode properties the library needs (from ICU).
//
// White space is exactly these 29 code points, the set Python's str.strip() uses:
// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Never use std::isspace, iswspace or ICU's white-space properties in its place:
// each of them differs from this set somewhere.
//
// Strict UTF-8 means no overlong form, no encoded surrogate and nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::core::platform {

// True for the 29 white-space code points above.
bool is_white_space(char32_t cp) noexcept;

// `text` (UTF-8) without the white space at its start, at its end, or at both ends. Bytes that are not
// the UTF-8 form of a white-space code point are kept as they are.
std::string_view lstrip(std::string_view text) noexcept;
std::string_view rstrip(std::string_view text) noexcept;
std::string_view strip(std::string_view text) noexcept;

// True when `text` is empty or white space only.
bool is_blank(std::string_view text) noexcept;

// The same over code points.
std::u32string_view lstrip(std::u32string_view text) noexcept;
std::u32string_view rstrip(std::u32string_view text) noexcept;
std::u32string_view strip(std::u32string_view text) noexcept;

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

// True when the whole of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `cp`; throws ValueError for a surrogate or a value above U+10FFFF, which
// have none.
void append_utf8(std::string& out, char32_t cp);

// Decodes the well-formed UTF-8 sequence at the start of `text` into `cp` and returns its length in
// bytes; returns 0 and leaves `cp` as it was when `text` is empty or starts with no such sequence.
std::size_t decode_code_point(std::string_view text, char32_t& cp) noexcept;

// The code points of `text`; absent when it is not strict UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
// Appends the code points of `text` to `out` and returns true; when `text` is not strict UTF-8,
// returns false and leaves `out` as it was.
bool decode_utf8(std::string_view text, std::u32string& out);

// The UTF-8 form of `text`; throws ValueError for a surrogate or a value above U+10FFFF.
std::string encode_utf8(std::u32string_view text);

// Number of code points of `text`, which must be strict UTF-8 (else the count is unspecified).
std::size_t code_point_count(std::string_view text) noexcept;

// The first `count` code points of `text` (strict UTF-8), all of it when it has no more; never splits
// a character.
std::string_view cut_code_points(std::string_view text, std::size_t count) noexcept;

// True when the general category of `cp` is punctuation (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool is_punctuation(char32_t cp) noexcept;

// True when the numeric type of `cp` is Decimal or Digit: decimal digits of every script,
// superscript and circled digits.
bool is_digit(char32_t cp) noexcept;

// The full lower-case mapping of `text` (strict UTF-8) in the root locale: one character may become
// several ("\u0130" gives "i\u0307"), and context counts (a final capital sigma gives "\u03c2").
std::string to_lower(std::string_view text);

}  // namespace kelmo::core::platform
