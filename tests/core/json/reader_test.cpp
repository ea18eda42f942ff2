/*
 * Tests read, which parses text into a boost::json::value. It takes exactly one value with JSON
 * whitespace, strict UTF-8 and escapes, and no lone surrogates. It keeps integer kinds, collapses
 * repeated member names, and accepts only the spellings NaN, Infinity and -Infinity as non-finite
 * floats. Results are compared through Boost's serialiser, so member order and each number's kind
 * are visible. ReadOptions set how over-wide integers read and how deep nesting may go, and each
 * refusal is a ReadError that reports a byte offset.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"

namespace kelmo::core::json {
namespace {

using namespace std::string_literals;

// Serialised form of a read value: shows member order and number kinds (1 versus 1E0).
std::string shape(const boost::json::value& v) { return boost::json::serialize(v); }

// expected is parsed by Boost, so it must itself be standard JSON.
struct Case {
  const char* name;
  std::string text;
  // Standard JSON whose value the text must read as; absent when the text must be refused.
  std::optional<std::string> expected;
};

TEST(JsonReader, ReadsOrRefusesByTheReadingRules) {
  // By default an integer beyond 64 bits becomes the nearest float, so 18446744073709551616 reads
  // as 1.8446744073709552E19. -0 stays the integer 0 while -0.0 stays a float, and underflow gives
  // a zero of the same sign.
  const Case cases[] = {
      // Exactly one value, JSON whitespace around it.
      {"object", R"({"a": 1, "b": [true, false, null], "c": "x"})", R"({"a":1,"b":[true,false,null],"c":"x"})"},
      {"whitespace around", " \t\r\n[ 1 , 2 ]\n ", "[1,2]"},
      {"scalar at top", "\"text\"", "\"text\""},
      {"empty containers", R"({"a": {}, "b": [], "c": [{}, []]})", R"({"a":{},"b":[],"c":[{},[]]})"},
      {"empty text", "", std::nullopt},
      {"only whitespace", "  \n", std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"text after value", "1 x", std::nullopt},
      {"unclosed object", R"({"a": 1)", std::nullopt},
      {"unclosed array", "[1, 2", std::nullopt},
      {"unclosed string", "\"abc", std::nullopt},
      {"trailing comma in array", "[1,]", std::nullopt},
      {"trailing comma in object", R"({"a":1,})", std::nullopt},
      {"missing colon", R"({"a" 1})", std::nullopt},
      {"unquoted name", "{a: 1}", std::nullopt},
      {"single quotes", "'a'", std::nullopt},
      {"comment", "[1 /* c */]", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"non-JSON whitespace", "\v1", std::nullopt},
      {"mismatched close", "[1}", std::nullopt},
      // Numbers: integers stay integers; a fraction or an exponent makes a float.
      {"integer kinds", "[0, -0, 42, -7, 9223372036854775807, -9223372036854775808]",
       "[0,0,42,-7,9223372036854775807,-9223372036854775808]"},
      {"unsigned 64-bit", "18446744073709551615", "18446744073709551615"},
      {"floats", "[1.0, 3.5, 1e2, 1E-2, 2.5e+1, -0.0]", "[1E0,3.5E0,1E2,1E-2,2.5E1,-0E0]"},
      {"integer beyond 64 bits", "18446744073709551616", "1.8446744073709552E19"},
      {"smallest subnormal", "4.9e-324", "5E-324"},
      {"underflow to zero", "[1e-400, -2e-324]", "[0E0,-0E0]"},
      {"leading zero", "01", std::nullopt},
      {"bare minus", "-", std::nullopt},
      {"plus sign", "+1", std::nullopt},
      {"point without digits", "1.", std::nullopt},
      {"leading point", ".5", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"hex number", "0x10", std::nullopt},
      // Non-standard literals: exactly these spellings.
      {"lower-case nan", "nan", std::nullopt},
      {"negative NaN", "-NaN", std::nullopt},
      {"plus Infinity", "+Infinity", std::nullopt},
      {"short Infinity", "Inf", std::nullopt},
      {"capital True", "True", std::nullopt},
      // Strings: escapes, strict UTF-8, no lone surrogates.
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u20AC")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\u20ac\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\U0001F600\""},
      {"escaped nul", R"("a\u0000b")", R"("a\u0000b")"},
      {"raw UTF-8", "\"\u00e9\u4e2d\U0001F600\"", "\"\u00e9\u4e2d\U0001F600\""},
      {"lone high surrogate", R"("\ud83d")", std::nullopt},
      {"high surrogate then letter", R"("\ud83dx")", std::nullopt},
      {"high surrogate then non-low escape", R"("\ud83d\u0041")", std::nullopt},
      {"lone low surrogate", R"("\ude00")", std::nullopt},
      {"short \\u escape", R"("\u12")", std::nullopt},
      {"non-hex \\u escape", R"("\u12g4")", std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"raw control character", "\"a\tb\"", std::nullopt},
      {"raw newline", "\"a\nb\"", std::nullopt},
      {"truncated UTF-8", "\"\xC3\"", std::nullopt},
      {"stray continuation byte", "\"\x80\"", std::nullopt},
      {"overlong UTF-8", "\"\xC0\xAF\"", std::nullopt},
      {"encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", std::nullopt},
      {"non-ASCII outside string", "\xC3\xA9", std::nullopt},
      // A repeated member name keeps its last value at its first place.
      {"duplicate member", R"({"x": 1, "y": 2, "x": 3})", R"({"x":3,"y":2})"},
      {"duplicate nested member", R"({"o": {"k": "a", "k": {"z": 1}}})", R"({"o":{"k":{"z":1}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      // Comparing serialised text makes member order and number kind part of the check: in
      // "floats", 1.0 must read as the float 1E0, not the integer 1.
      EXPECT_EQ(shape(read(c.text)), shape(boost::json::parse(*c.expected)));
    } else {
      EXPECT_THROW(read(c.text), ReadError);
    }
  }
}

// The three literals read as NaN and plus or minus infinity. Numbers too large for a double,
// including 1 followed by 400 zeros, overflow to a signed infinity instead of being refused.
TEST(JsonReader, NonStandardLiteralsAndHugeNumbersReadAsNonFiniteFloats) {
  const auto v = read("[NaN, Infinity, -Infinity, 1e400, -1e400, 1e99999999999999999999, 1" +
                      std::string(400, '0') + "]");
  const auto& a = v.as_array();
  ASSERT_EQ(a.size(), 7u);
  for (const auto& item : a) ASSERT_TRUE(item.is_double());
  EXPECT_TRUE(std::isnan(a[0].as_double()));
  EXPECT_EQ(a[1].as_double(), INFINITY);
  EXPECT_EQ(a[2].as_double(), -INFINITY);
  EXPECT_EQ(a[3].as_double(), INFINITY);
  EXPECT_EQ(a[4].as_double(), -INFINITY);
  EXPECT_EQ(a[5].as_double(), INFINITY);
  EXPECT_EQ(a[6].as_double(), INFINITY);
}

// 18446744073709551615 is above the int64 range, so it reads as uint64. 2.0 stays a double
// although it is whole.
TEST(JsonReader, KeepsNumberKinds) {
  const auto v = read(R"({"i": -3, "u": 18446744073709551615, "f": 2.0})");
  EXPECT_TRUE(v.at("i").is_int64());
  EXPECT_TRUE(v.at("u").is_uint64());
  EXPECT_TRUE(v.at("f").is_double());
  EXPECT_TRUE(read("true").is_bool());
}

// With WideIntegers::infinity, an integer outside both 64-bit ranges reads as an infinity of its
// sign instead of the nearest double. Integers at the range edges stay integers, and numbers
// written with a fraction or an exponent are unaffected. The default reading gives finite doubles,
// and max_depth also works through ReadOptions.
TEST(JsonReader, WideIntegersCanReadAsInfinities) {
  const ReadOptions infinity{.wide_integers = WideIntegers::infinity};
  const auto v = read("[18446744073709551616, -9223372036854775809, 18446744073709551615, "
                      "-9223372036854775808, 18446744073709551616.0, 1e19]",
                      infinity);
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_double(), INFINITY);
  EXPECT_EQ(a[1].as_double(), -INFINITY);
  EXPECT_EQ(shape(boost::json::array(a.begin() + 2, a.end())),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552E19,1E19]");
  EXPECT_EQ(shape(read("[18446744073709551616, -9223372036854775809]")),
            "[1.8446744073709552E19,-9.223372036854776E18]");
  EXPECT_THROW(read("[[1]]", ReadOptions{.max_depth = 1}), ReadError);
}

TEST(JsonReader, NestingIsLimited) {
  // Depth counts nested containers. {"a":{"b":1}} is two deep and passes a limit of 2, one more
  // object fails it, and a limit of 0 admits only a scalar.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NO_THROW(read(nested(DEFAULT_MAX_DEPTH)));
  EXPECT_THROW(read(nested(DEFAULT_MAX_DEPTH + 1)), ReadError);
  EXPECT_NO_THROW(read(R"({"a": {"b": 1}})", 2));
  EXPECT_THROW(read(R"({"a": {"b": {}}})", 2), ReadError);
  EXPECT_NO_THROW(read("1", 0));
  EXPECT_THROW(read("[]", 0), ReadError);
  // Far deeper than the limit fails cleanly, without exhausting the stack.
  EXPECT_THROW(read(std::string(1'000'000, '[')), ReadError);
}

TEST(JsonReader, ErrorsAreValueErrorsThatSayWhere) {
  const struct {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"", 0},
      {"[1, 2", 5},
      {"[1 2]", 3},
      {R"({"a": 1} x)", 9},
      {R"("ab\q")", 3},
      {R"(["\ud800"])", 2},
      {"\"a\xFF\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read(c.text);
      ADD_FAILURE() << "read did not fail";
    } catch (const ValueError& error) {
      const auto* read_error = dynamic_cast<const ReadError*>(&error);
      ASSERT_NE(read_error, nullptr);
      EXPECT_EQ(read_error->offset(), c.offset);
      EXPECT_NE(std::string_view(error.what()).find("offset " + std::to_string(c.offset)),
                std::string_view::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace kelmo::core::json
