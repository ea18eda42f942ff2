#include "core/gateway/models.hpp"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/platform/text.hpp"

namespace kelmo::core::gateway {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Full case folding through ICU; absent for text that is not valid UTF-8, which then matches
// nothing but its exact bytes.
std::optional<std::string> full_case_fold(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  std::string folded;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(folded);
  return folded;
}

}  // namespace

std::optional<std::string> header_value(std::span<const HeaderPair> headers, std::string_view name) {
  const bool name_is_ascii = is_ascii(name);
  std::optional<std::optional<std::string>> folded_name;  // computed at the first non-ASCII pair
  for (const auto& [header_name, value] : headers) {
    if (name_is_ascii && is_ascii(header_name)) {
      if (ascii_iequal(header_name, name)) return value;
      continue;
    }
    if (header_name == name) return value;
    // Some non-ASCII letters fold to ASCII ones (KELVIN SIGN to "k"), so fold both sides.
    if (!folded_name) folded_name = full_case_fold(name);
    if (*folded_name && full_case_fold(header_name) == **folded_name) return value;
  }
  return std::nullopt;
}

JsonObject json_object(const JsonObject& value) { return clone_json_object(value); }

}  // namespace kelmo::core::gateway
