/*
 * Tests the platform helpers: random hex ids and UUID4 layout, SHA-256 against known digests, the
 * shared error base class with its kept cause, and the logger lookup that prefers a
 * host-registered logger under LOGGER_NAME over an unregistered private fallback.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>
#include <string>

#include "core/platform/digest.hpp"
#include "core/platform/logging.hpp"
#include "core/platform/random.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::platform {
namespace {

bool is_lower_hex(const std::string& s) {
  // True when every character is a lowercase hex digit, and also true for the empty string.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomIds, HexIdsHaveTheRequestedLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = random_hex();
    // The default call gives 32 hex characters; the argument counts bytes, so random_hex(4) gives
    // 8.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(is_lower_hex(id)) << id;
    seen.insert(id);
  }
  // All 100 ids are distinct.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_hex(4).size(), 8u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(RandomIds, Uuid4CarriesVersionAndVariant) {
  for (int i = 0; i < 50; ++i) {
    const auto id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(is_lower_hex(id));
    // Position 12 is the UUID version digit and position 16 is the variant digit, which must be 8,
    // 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  }
}

TEST(Digest, Sha256KnownVectors) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(std::as_bytes(std::span(abc.data(), abc.size()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest of empty input.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Errors, KindsShareTheBaseAndKeepTheirCause) {
  const auto cause = std::make_exception_ptr(std::runtime_error("inner"));
  const ValueError error("bad value", cause);
  const Error& base = error;
  EXPECT_STREQ(base.what(), "bad value");
  EXPECT_EQ(base.cause(), cause);
  EXPECT_EQ(TypeError("x").cause(), nullptr);
  EXPECT_THROW(throw StateError("s"), Error);
}

TEST(Logging, UsesTheHostsRegisteredLoggerElseAPrivateOne) {
  const auto fallback = logger();
  ASSERT_NE(fallback, nullptr);
  // The fallback must stay out of spdlog's registry, so a host can still register its own logger
  // under this name.
  EXPECT_EQ(spdlog::get(std::string(LOGGER_NAME)), nullptr) << "the fallback must not be registered";
  EXPECT_EQ(fallback->level(), spdlog::level::err);

  std::ostringstream out;
  auto host = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME),
                                               std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  spdlog::register_logger(host);
  // While the host logger is registered, logger() returns it, so its sink receives the message.
  logger()->error("hello {}", 1);
  spdlog::drop(std::string(LOGGER_NAME));
  EXPECT_NE(out.str().find("hello 1"), std::string::npos);
  // After the host logger is dropped, logger() returns the same fallback instance as before.
  EXPECT_EQ(logger(), fallback);
}

}  // namespace
}  // namespace kelmo::core::platform
