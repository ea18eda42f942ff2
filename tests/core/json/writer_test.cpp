/*
 * Tests write, which turns a boost::json::value or object into compact JSON text and refuses NaN
 * and infinities. print sends the same text to a stream but spells such numbers as Boost does, and
 * has_non_finite looks for them anywhere in a value. Doubles are expected in Python repr's layout
 * and must read back through read to the same value. Strings, integers and member order follow
 * Boost's serialiser. JsonDepth builds values 100000 levels deep on a monotonic resource to check
 * nesting for all three functions.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "kelmo/error.hpp"
#include "support/deep_json.hpp"

namespace kelmo::core::json {
namespace {

TEST(JsonWriter, DoublesAsPythonReprWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.7, "0.7"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    const std::string text = write(boost::json::value(c.value));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(read(text).as_double(), c.value) << text;  // reads back to the same value
  }
}

TEST(JsonWriter, CompactInMemberOrderWithStringsAsBoostWritesThem) {
  // This text holds quotes, a backslash, a slash, control bytes and multi-byte characters. Its
  // expected form comes from boost::json::serialize rather than being spelt out, and it serves as
  // both key and value.
  const std::string text = "caf\u00e9 \"q\" \\ / \n\t\x01\x1f \u4e2d\U0001F600";
  const boost::json::object object{
      {"z", 1},
      {"a", boost::json::array{true, false, nullptr, -7, std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}},
      {text, text},
      {"n", boost::json::object{{"x", 2.0}, {"e", boost::json::object()}, {"l", boost::json::array()}}},
  };
  const std::string expected = R"({"z":1,"a":[true,false,null,-7,18446744073709551615,-9223372036854775808],)" +
                               boost::json::serialize(text) + ":" + boost::json::serialize(text) +
                               R"(,"n":{"x":2.0,"e":{},"l":[]}})";
  EXPECT_EQ(write(object), expected);
  EXPECT_EQ(write(boost::json::value(object)), expected);
  EXPECT_EQ(write(boost::json::value("x")), "\"x\"");
  EXPECT_EQ(write(boost::json::value(nullptr)), "null");
}

// A non-finite number is refused with ValueError both alone and nested in an array inside an
// object.
TEST(JsonWriter, RefusesNonFiniteNumbers) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(write(boost::json::value(bad)), ValueError);
    EXPECT_THROW(write(boost::json::object{{"a", boost::json::array{1, bad}}}), ValueError);
  }
}

template <class Json>
std::string print_of(const Json& json) {
  std::ostringstream os;
  print(os, json);
  return os.str();
}

// Both overloads of `write` and of `print` give `text` for a value without a NaN or an infinity.
void expect_written_as(const boost::json::value& value, const std::string& text) {
  EXPECT_EQ(write(value), text);
  EXPECT_EQ(print_of(value), text);
  // Only an object also has its get_object() form checked against both overloads.
  if (value.is_object()) {
    EXPECT_EQ(write(value.get_object()), text);
    EXPECT_EQ(print_of(value.get_object()), text);
  }
}

// Each text is read and must come back byte for byte. A container closed too late, such as
// "[[[1]],2]" coming out as "[[[1],2]]", fails.
TEST(JsonWriter, ClosesEachContainerBeforeItsNextSibling) {
  const char* const texts[] = {
      "[]",
      "{}",
      "[[],[]]",
      "[{},{}]",
      "[[[1]],2]",
      R"([1,[2,[3,4],5],6])",
      R"({"a":[1,[2,3]],"b":{"c":{}},"d":4})",
      R"({"a":{"b":{"c":1},"d":[]},"e":[{"f":null},{}],"g":"h"})",
      R"([{"a":[{"b":[]}],"c":1},[[{}]],true])",
  };
  for (const char* text : texts) {
    expect_written_as(read(text), text);
  }
}

// For NaN of either sign, Infinity and -Infinity, print's text must equal Boost's serialiser.
// Finite numbers inside a value still follow write's rules, so 1e16 prints as 1e+16.
TEST(JsonWriter, PrintSpellsNonFiniteNumbersAsBoostAndTheRestAsWriteDoes) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{nan, "NaN"}, {-nan, "NaN"}, {inf, "Infinity"}, {-inf, "-Infinity"}};
  for (const Case& c : cases) {
    const boost::json::value value(c.value);
    EXPECT_EQ(print_of(value), c.text);
    EXPECT_EQ(print_of(value), boost::json::serialize(value));  // the spelling of this machine's Boost
  }
  const boost::json::object object{{"a", boost::json::array{nan, 0.5, 1e16}}, {"b", inf}, {"c", -inf}, {"d", 3}};
  EXPECT_EQ(print_of(object), R"({"a":[NaN,0.5,1e+16],"b":Infinity,"c":-Infinity,"d":3})");
  EXPECT_EQ(print_of(boost::json::value(object)), R"({"a":[NaN,0.5,1e+16],"b":Infinity,"c":-Infinity,"d":3})");
}

// The string "NaN" and the largest finite double do not count. A non-finite number is found
// whether it comes first, after a finished nested sibling, or deep inside an object's array.
TEST(JsonHasNonFinite, FindsANaNOrAnInfinityAnywhere) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    boost::json::value value;
    bool non_finite;
  };
  const Case cases[] = {
      {"finite scalars", boost::json::array{1, 2.5, -0.0, true, nullptr, "NaN", std::numeric_limits<double>::max()},
       false},
      {"empty containers", boost::json::array{boost::json::array(), boost::json::object()}, false},
      {"NaN alone", nan, true},
      {"negative infinity alone", -inf, true},
      {"after a finite nested sibling", boost::json::array{boost::json::array{1.5}, inf}, true},
      {"in a later member", boost::json::object{{"a", boost::json::object{{"b", 1.0}}}, {"c", -inf}}, true},
      {"in the first member", boost::json::object{{"a", nan}, {"c", 1}}, true},
      {"nested in an object's array", boost::json::object{{"a", boost::json::array{1, boost::json::array{nan}}}},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_non_finite(c.value), c.non_finite) << c.name;
}

// Values far deeper than the thread's stack would allow a recursive walk, one nesting a case.
class JsonDepth : public ::testing::TestWithParam<test::Nesting> {
 protected:
  static constexpr std::size_t levels = 100'000;

  // Builds the nested value on resource_, with bottom as the innermost element and the nesting
  // taken from the parameter.
  boost::json::value deep(const boost::json::value& bottom) {
    return test::deep_json(resource_, levels, bottom, GetParam());
  }
  // The expected text for the same nesting, with bottom written as given.
  static std::string deep_text(std::string_view bottom) { return test::deep_json_text(levels, bottom, GetParam()); }

 private:
  boost::json::monotonic_resource resource_;  // outlives the values built on it
};

TEST_P(JsonDepth, WritesAndPrintsAnyDepth) { expect_written_as(deep(7), deep_text("7")); }

// write refuses with this exact message even at the bottom of 100000 levels, while print still
// gives the full text with NaN at the bottom.
TEST_P(JsonDepth, NonFiniteNumberAtTheBottom) {
  const boost::json::value value = deep(std::numeric_limits<double>::quiet_NaN());
  try {
    (void)write(value);
    ADD_FAILURE() << "a NaN was written";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "a NaN or an infinity has no JSON form");
  }
  EXPECT_EQ(print_of(value), deep_text("NaN"));
}

TEST_P(JsonDepth, HasNonFiniteLooksThroughAnyDepth) {
  EXPECT_FALSE(has_non_finite(deep(0.5)));
  EXPECT_TRUE(has_non_finite(deep(-std::numeric_limits<double>::infinity())));
}

// Names each instance after its nesting, so failures read as Arrays, Objects or Alternating.
INSTANTIATE_TEST_SUITE_P(Nestings, JsonDepth,
                         ::testing::Values(test::Nesting::arrays, test::Nesting::objects, test::Nesting::alternating),
                         [](const ::testing::TestParamInfo<test::Nesting>& info) -> std::string {
                           switch (info.param) {
                             case test::Nesting::arrays:
                               return "Arrays";
                             case test::Nesting::objects:
                               return "Objects";
                             case test::Nesting::alternating:
                               return "Alternating";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace kelmo::core::json
