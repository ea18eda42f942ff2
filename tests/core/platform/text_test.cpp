/*
 * Tests the Unicode text helpers: the exact set of white-space code points and the strip functions
 * built on it, strict UTF-8 validation, decoding and encoding that refuse overlong, surrogate,
 * out-of-range and truncated input, code point counting and cutting, and the punctuation, digit
 * and lowercasing properties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/text.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::platform {
namespace {

// Every code point once: exactly the 29 are white space, and the byte scanners behind strip agree
// with is_white_space on the UTF-8 form of each (up to the last three-byte one, beyond which no form
// can match), alone and after a letter.
TEST(WhiteSpace, ExactlyTheTwentyNineCodePoints) {
  const std::vector<char32_t> expected = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
      0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_white_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, expected);
  // The first value past the Unicode range is not white space.
  EXPECT_FALSE(is_white_space(0x110000));

  std::string form;
  // Room for one leading 'a' plus the longest form in the scanned range, three bytes.
  std::array<char, 4> letter_then_form{'a'};
  for (char32_t cp = 0; cp <= 0xFFFF; ++cp) {
    // Surrogates are skipped because append_utf8 throws on them, as a later test checks.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool space = is_white_space(cp);
    form.clear();
    append_utf8(form, cp);
    std::copy(form.begin(), form.end(), letter_then_form.begin() + 1);
    const std::string_view after_letter(letter_then_form.data(), form.size() + 1);
    // Each encoded form must be exactly one complete sequence.
    ASSERT_EQ(utf8_sequence_length(form), form.size()) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(is_blank(form), space) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(lstrip(form).empty(), space) << std::hex << static_cast<unsigned>(cp);
    // rstrip leaves exactly "a" only when the form after the letter is white space.
    ASSERT_EQ(rstrip(after_letter) == "a", space) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(WhiteSpace, StripTakesOnlyTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view lstripped;
    std::string_view rstripped;
  };
  // The string is split after "\x1c" because a hex escape would otherwise also take the following
  // "a" as a digit.
  const Case cases[] = {
      {"", "", ""},
      {"a b", "a b", "a b"},
      {" \t\r\n\x1c" "a b\x1f\x0b ", "a b\x1f\x0b ", " \t\r\n\x1c" "a b"},
      {"\u3000\u00a0\u2028x\u205f\u0085", "x\u205f\u0085", "\u3000\u00a0\u2028x"},
      // Zero-width space and the Mongolian vowel separator are not white space.
      {"\u200bx\u180e", "\u200bx\u180e", "\u200bx\u180e"},
      // Bytes that are not a white-space form stay, even where they end like one.
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
      {"\x85x\xc3\x85", "\x85x\xc3\x85", "\x85x\xc3\x85"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lstrip(c.text), c.lstripped) << c.text;
    EXPECT_EQ(rstrip(c.text), c.rstripped) << c.text;
    // strip equals lstrip followed by rstrip.
    EXPECT_EQ(strip(c.text), rstrip(c.lstripped)) << c.text;
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank(" \u200b "));
}

TEST(Utf8, StrictCheck) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii longer than one word", true},
      {"\u00e9\u4e2d\U0001F600\U0010FFFF\uD7FF\uE000", true},
      {"eight ch\u00e9rs then more", true},
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},              // truncated
      {"\x80", false},                  // lone continuation
      {"\xFF", false},
      {"eight by\xFFtes then more", false},
      {"twelve bytes\xE2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  // An empty or truncated sequence has length 0; a complete euro sign has length 3 whatever
  // follows it.
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xACrest"), 3u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82rest"), 0u);
}

TEST(Utf8, EncoderRefusesWhatHasNoForm) {
  std::string out = "x";
  append_utf8(out, 0x20AC);
  append_utf8(out, 0x10FFFF);
  EXPECT_EQ(out, "x\u20AC\U0010FFFF");
  EXPECT_THROW(append_utf8(out, 0xD800), ValueError);
  EXPECT_THROW(append_utf8(out, 0xDFFF), ValueError);
  EXPECT_THROW(append_utf8(out, 0x110000), ValueError);
  // A refused code point leaves the output string unchanged.
  EXPECT_EQ(out, "x\u20AC\U0010FFFF");
}

TEST(Utf8, DecodesStrictlyAndEncodesBack) {
  struct Case {
    std::string_view text;
    std::optional<std::u32string> code_points;
  };
  const Case cases[] = {
      {"", U""},
      {"a\u00e9\u4e2d\U0001F600\U0010FFFF\uD7FF\uE000", U"a\u00e9\u4e2d\U0001F600\U0010FFFF\uD7FF\uE000"},
      {"\xE2\x82\xAC\xE2\x82", std::nullopt},  // truncated at the end
      {"a\xC0\xAF" "b", std::nullopt},         // overlong
      {"\xED\xA0\x80", std::nullopt},          // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},      // above U+10FFFF
      {"\x80" "a", std::nullopt},              // lone continuation at the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8(c.text), c.code_points) << c.text;
    if (c.code_points) {
      EXPECT_EQ(encode_utf8(*c.code_points), c.text);
    }
  }
  char32_t cp = U'x';
  // Returns the number of bytes consumed and stores the code point.
  EXPECT_EQ(decode_code_point("\xF0\x9F\x98\x80z", cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(decode_code_point("\xF0\x9F\x98", cp), 0u);
  EXPECT_EQ(decode_code_point("", cp), 0u);
  // A failed decode returns 0 and leaves cp as it was.
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_THROW((void)encode_utf8(std::u32string(1, char32_t{0xD800})), ValueError);
}

TEST(Utf8, CountsAndCutsCodePoints) {
  const std::string_view text = "a\u00e9\u4e2d\U0001F600z";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count(text), 5u);
  // Counts of 5 and 6 both give the whole text, so a count above the length cuts nothing.
  const std::vector<std::string_view> cuts = {"", "a", "a\u00e9", "a\u00e9\u4e2d", "a\u00e9\u4e2d\U0001F600", text, text};
  for (std::size_t count = 0; count < cuts.size(); ++count) EXPECT_EQ(cut_code_points(text, count), cuts[count]) << count;
  EXPECT_EQ(cut_code_points("", 3), "");
}

TEST(UnicodeProperties, PunctuationDigitsAndLowerCase) {
  struct Case {
    char32_t cp;
    bool punctuation;
    bool digit;
  };
  const Case cases[] = {
      {U'.', true, false},       {U'_', true, false},        {U'(', true, false},
      {U'\u2014', true, false},  {U'\u00AB', true, false},   {U'\u00BB', true, false},
      {U'\u06D4', true, false},  {U'$', false, false},       {U'\u060F', false, false},  // a symbol
      {U'\u200B', false, false}, {U'a', false, false},       {U'\u0ECC', false, false},  // a mark
      {U'7', false, true},       {U'\u0663', false, true},   {U'\u00B2', false, true},   // superscript two
      {U'\u2460', false, true},  {U'\u2155', false, false},  {U'\u4E09', false, false},  // fraction, han three
      {U'\uE000', false, false}, {U'\U0010FFFF', false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_punctuation(c.cp), c.punctuation) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_digit(c.cp), c.digit) << std::hex << static_cast<unsigned>(c.cp);
  }

  // Each pair maps an input string to its expected lowercase form.
  const std::pair<std::string_view, std::string_view> lowered[] = {
      {"", ""},
      {"HeLLo, World", "hello, world"},
      {"I\u0130", "ii\u0307"},                             // root locale, not Turkish; full mapping
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u212A", "k"},                                     // Kelvin sign
      {"\u4E2D\U0001F600", "\u4E2D\U0001F600"},
  };
  for (const auto& [text, lower] : lowered) EXPECT_EQ(to_lower(text), lower) << text;
}

}  // namespace
}  // namespace kelmo::core::platform
