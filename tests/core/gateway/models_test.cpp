/*
 * Checks two gateway model helpers. header_value looks up a header by case-insensitive name in an
 * ordered list of pairs and returns the first match's value untouched. json_object gives an
 * independent copy of a JSON object that keeps member order.
 */
#include "core/gateway/models.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace kelmo::core::gateway {
namespace {

// Only the first of the two trace headers counts, and its value keeps its spaces. A prefix of a
// name does not match, and an empty value is still a match rather than nullopt.
TEST(HeaderValue, FirstMatchIgnoringCase) {
  const HeaderPairs headers{
      {"Content-Type", "text/event-stream"}, {"Corvane-Trace-ID", " abc "}, {"corvane-trace-id", "second"}};
  EXPECT_EQ(header_value(headers, TRACE_HEADER), " abc ");
  EXPECT_EQ(header_value(headers, "CONTENT-TYPE"), "text/event-stream");
  EXPECT_EQ(header_value(headers, "content-typ"), std::nullopt);
  EXPECT_EQ(header_value({}, TRACE_HEADER), std::nullopt);
  EXPECT_EQ(header_value(HeaderPairs{{"x", ""}}, "X"), "");
}

// Names are compared after full case folding, which can change their length. A name that is not
// valid UTF-8 matches only its exact bytes, so upper-casing its ASCII letters finds nothing.
TEST(HeaderValue, NonAsciiNamesCompareUnderFullCaseFolding) {
  const HeaderPairs headers{{"STRASSE", "1"}, {"\xc3\x84rger", "2"}, {"\xe2\x84\xaa", "3"}, {"bad\xff", "4"}};
  EXPECT_EQ(header_value(headers,
                         "stra\xc3\x9f"
                         "e"),
            "1");  // "ß" folds to "ss"
  EXPECT_EQ(header_value(headers, "\xc3\xa4RGER"), "2");
  EXPECT_EQ(header_value(headers, "K"), "3");  // KELVIN SIGN folds to "k"
  EXPECT_EQ(header_value(headers, "bad\xff"), "4");
  EXPECT_EQ(header_value(headers, "BAD\xff"), std::nullopt);
  EXPECT_EQ(header_value(headers, "\xef\xbf\xbd"), std::nullopt);
}

// Changes made to the source after copying, down to an object nested inside an array, leave the
// copy as it was.
TEST(JsonObject, IsADeepCopyInSourceOrder) {
  JsonObject source{
      {"z", 1}, {"a", boost::json::array{1, JsonObject{{"y", true}, {"b", nullptr}}}}, {"m", "text"}};
  const JsonObject copy = json_object(source);
  EXPECT_EQ(copy, source);
  source["a"].as_array().push_back(2);
  source["a"].as_array()[1].as_object()["y"] = false;
  source["z"] = 3;
  EXPECT_EQ(boost::json::serialize(copy), R"({"z":1,"a":[1,{"y":true,"b":null}],"m":"text"})");
  EXPECT_TRUE(json_object(JsonObject{}).empty());
}

}  // namespace
}  // namespace kelmo::core::gateway
