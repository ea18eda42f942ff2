#include "core/gateway/models.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelmo::core::gateway {
namespace {

TEST(HeaderValue, FirstMatchIgnoringCase) {
  const HeaderPairs headers{
      {"Content-Type", "text/event-stream"}, {"Corvane-Trace-ID", " abc "}, {"corvane-trace-id", "second"}};
  EXPECT_EQ(header_value(headers, TRACE_HEADER), " abc ");
  EXPECT_EQ(header_value(headers, "CONTENT-TYPE"), "text/event-stream");
  EXPECT_EQ(header_value(headers, "content-typ"), std::nullopt);
  EXPECT_EQ(header_value({}, TRACE_HEADER), std::nullopt);
  EXPECT_EQ(header_value({{"x", ""}}, "X"), "");
}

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

}  // namespace
}  // namespace kelmo::core::gateway
