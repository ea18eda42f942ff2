/*
 * Checks base64 encoding and strict decoding against the standard test vectors, runs a round trip
 * over every byte value, lists inputs that strict decoding must refuse, and checks the appending
 * form that decodes onto the end of an existing vector.
 */
#include "core/gateway/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo::core::gateway {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes::from_text(text); }

TEST(Base64, KnownVectorsRoundTrip) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain).span()), c.encoded);
    EXPECT_EQ(base64_decode_strict(c.encoded), bytes_of(c.plain)) << c.encoded;
  }
  // Encoding and decoding all 256 byte values back covers each possible input byte once.
  std::vector<std::byte> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::byte>(i);
  const Bytes all(std::move(every));
  EXPECT_EQ(base64_decode_strict(base64_encode(all.span())), all);
}

TEST(Base64, StrictDecodingRefusesAnythingElse) {
  // The refused inputs include missing or extra padding, padding in the middle, whitespace
  // anywhere, the URL-safe alphabet, non-ASCII bytes and an embedded NUL, which is built with an
  // explicit length so the string keeps it.
  const std::vector<std::string> refused{
      "Zg",    "Zg=",      "Zm9",      "Zg===",      "Z===",
      "====",  "Zg==Zg==", "Z=g=",     "Zm9v\n",     " Zm9v",
      "Zm 9v", "-_-_",     "Zm9v====", "Zm\xc3\xa9", std::string("Zm\0v", 4)};
  for (const auto& text : refused) {
    EXPECT_EQ(base64_decode_strict(text), std::nullopt) << text;
    // The vector is pre-filled with a marker byte, so the test sees that a refused decode leaves
    // it untouched instead of partly written.
    std::vector<std::byte> out{std::byte{7}};
    EXPECT_FALSE(base64_decode_strict(text, out)) << text;
    EXPECT_EQ(out, std::vector<std::byte>{std::byte{7}}) << text << ": left as it was";
  }
}

TEST(Base64, AppendingFormDecodesAfterWhatTheVectorHolds) {
  for (const std::string& plain : {std::string(), std::string("f"), std::string("fo"), std::string("foobar!")}) {
    // The marker 0xaa must stay in front of the decoded bytes, and the empty input leaves only the
    // marker.
    std::vector<std::byte> out{std::byte{0xaa}};
    EXPECT_TRUE(base64_decode_strict(base64_encode(bytes_of(plain).span()), out)) << plain;
    EXPECT_EQ(Bytes(std::move(out)), bytes_of("\xaa" + plain)) << plain;
  }
}

}  // namespace
}  // namespace kelmo::core::gateway
