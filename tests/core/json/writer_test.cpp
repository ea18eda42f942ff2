#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "kelmo/error.hpp"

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

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(write(boost::json::value(bad)), ValueError);
    EXPECT_THROW(write(boost::json::object{{"a", boost::json::array{1, bad}}}), ValueError);
  }
}

}  // namespace
}  // namespace kelmo::core::json
