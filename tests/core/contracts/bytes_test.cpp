/*
 * Checks that Bytes takes over a moved-in vector's storage and shares it with copies, copies from
 * a span, compares by content, and prints only its length.
 */
#include "kelmo/contracts/bytes.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kelmo {
namespace {

// Fills n bytes with i*7 cut to one byte (index 40 gives 280 mod 256 = 24), so two calls with the
// same n give equal contents.
std::vector<std::byte> some_bytes(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7);
  return v;
}

TEST(Bytes, TakesOverVectorStorageAndCopiesShareIt) {
  auto source = some_bytes(64);
  // The pointer is taken before the move, so the checks below show the Bytes kept this allocation
  // rather than copying it.
  const std::byte* storage = source.data();
  const Bytes bytes(std::move(source));
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(bytes.size(), 64u);
  const Bytes copy = bytes;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.data(), storage);
}

TEST(Bytes, SpanConstructionCopiesAndEqualityComparesContents) {
  auto source = some_bytes(16);
  const Bytes copied{std::span<const std::byte>(source)};
  // Changing the source after construction must not reach the copy, whose first byte stays 0.
  source[0] = std::byte{0xff};
  EXPECT_NE(copied.data(), source.data());
  EXPECT_EQ(copied.span()[0], std::byte{0});
  EXPECT_EQ(copied, Bytes(some_bytes(16)));
  EXPECT_NE(copied, Bytes(some_bytes(15)));
  EXPECT_EQ(Bytes(), Bytes(std::vector<std::byte>{}));
  EXPECT_TRUE(Bytes().empty());
  EXPECT_TRUE(Bytes().span().empty());
}

TEST(Bytes, FromTextKeepsTheTextBytes) {
  const auto bytes = Bytes::from_text("h\xc3\xa9");
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes.span()[1], std::byte{0xc3});
}

TEST(Bytes, TextFormShowsTheLengthOnly) {
  std::ostringstream os;
  os << Bytes::from_text("secret");
  EXPECT_EQ(os.str(), "<6 bytes>");
}

}  // namespace
}  // namespace kelmo
