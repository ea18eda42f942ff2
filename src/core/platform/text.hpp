#pragma once
// Text helpers shared by the library: the one white-space set and the one strict UTF-8 check.
//
// White space is exactly these 29 code points, the set Python's str.strip() uses:
// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Never use std::isspace, iswspace or ICU's white-space properties in its place:
// each of them differs from this set somewhere.
//
// Strict UTF-8 means no overlong form, no encoded surrogate and nothing above U+10FFFF.

#include <cstddef>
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

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

// True when the whole of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `cp`; throws ValueError for a surrogate or a value above U+10FFFF, which
// have none.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelmo::core::platform
