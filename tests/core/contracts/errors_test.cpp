/*
 * Tests the library's error model. KelmoSdkError and its kinds expose a public dictionary with
 * source, message and fatal, plus fields specific to each kind. normalize_error turns an
 * exception_ptr into a StructuredErrorPtr: library errors pass through as the same object, and
 * foreign failures get a generic message that never holds their text. StructuredErrorPtr accepts
 * only structured errors and compares by identity.
 */
#include "kelmo/contracts/errors.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "kelmo/aio/errors.hpp"

namespace kelmo {
namespace {

// A kind derived from KelmoSdkError, as a module marks its own errors.
class MarkerError : public KelmoSdkError {
 public:
  using KelmoSdkError::KelmoSdkError;
};

// Serializes a dictionary so two errors' public views can be compared as text.
std::string text_of(const JsonObject& dict) { return boost::json::serialize(dict); }

TEST(KelmoSdkError, FromSafeMessageBuildsTheRequestedKind) {
  const auto plain = KelmoSdkError::from_safe_message("agent is not running");
  EXPECT_STREQ(plain.what(), "agent is not running");
  EXPECT_FALSE(plain.fatal());
  // With no source given, a plain error reports "runtime" and is not fatal.
  EXPECT_EQ(plain.source(), "runtime");
  EXPECT_EQ(plain.to_public_dict(),
            (JsonObject{{"source", "runtime"}, {"message", "agent is not running"}, {"fatal", false}}));

  const auto marked = KelmoSdkError::from_safe_message<MarkerError>("model failed", true);
  // The template argument decides the returned static type, so the result is a MarkerError without
  // any cast.
  static_assert(std::is_same_v<decltype(marked), const MarkerError>);
  EXPECT_TRUE(marked.fatal());
  EXPECT_EQ(marked.message(), "model failed");
}

TEST(GatewayError, CarriesProviderStatusAndTraceAndTakesANewMessage) {
  GatewayError error({.provider = "llm", .status_code = 429, .trace_id = "t-1"});
  // Without a given message the gateway error uses a fixed default; set_message then replaces both
  // message() and what().
  EXPECT_EQ(error.message(), "Gateway request failed");
  error.set_message("Gateway request failed with status 429: rate_limit_exceeded");
  EXPECT_STREQ(error.what(), "Gateway request failed with status 429: rate_limit_exceeded");
  EXPECT_EQ(error.to_public_dict(), (JsonObject{{"source", "provider"},
                                                {"message", "Gateway request failed with status 429: rate_limit_exceeded"},
                                                {"fatal", false},
                                                {"provider", "llm"},
                                                {"status_code", 429},
                                                {"trace_id", "t-1"}}));
  const GatewayError bare({.provider = "tts"});
  // A missing status code or trace id still appears as a key in the dictionary, holding JSON null.
  EXPECT_TRUE(bare.to_public_dict().at("status_code").is_null());
  EXPECT_TRUE(bare.to_public_dict().at("trace_id").is_null());
}

TEST(MediaError, HelperCarriesTheFourValues) {
  const MediaError error = media_error({.role = "mic-input", .operation = "frames", .reason = "operation_failed", .fatal = false});
  EXPECT_EQ(error.role(), "mic-input");
  EXPECT_EQ(error.operation(), "frames");
  EXPECT_EQ(error.reason(), "operation_failed");
  EXPECT_FALSE(error.fatal());
  // The message is built from role, operation, "failed:" and reason, in that order.
  EXPECT_EQ(error.message(), "mic-input frames failed: operation_failed");
  const auto dict = error.to_public_dict();
  EXPECT_EQ(dict.at("source"), "media");
  EXPECT_EQ(dict.at("role"), "mic-input");
  EXPECT_EQ(dict.at("operation"), "frames");
  EXPECT_EQ(dict.at("reason"), "operation_failed");
  const KelmoSdkError& as_sdk = error;  // hosts catch every library error as KelmoSdkError
  EXPECT_EQ(&as_sdk, &error);
}

TEST(NormalizeError, StructuredErrorsPassThroughAsTheSameObject) {
  const auto failure = std::make_exception_ptr(MediaError({.role = "camera", .operation = "stop", .reason = "timeout", .fatal = true}));
  const auto normalized = normalize_error(failure, {.source = "provider", .provider = "llm", .fatal = false});
  // The same exception_ptr comes back, so the options passed here (provider source, not fatal) do
  // not override the error's own fields.
  EXPECT_EQ(normalized.exception(), failure);
  EXPECT_TRUE(normalized->fatal());  // its own facts stay
  EXPECT_EQ(normalized->source(), "media");
  try {
    // raise rethrows the held object itself, so the caught address equals the stored one.
    normalized.raise();
  } catch (const MediaError& raised) {
    EXPECT_EQ(&raised, normalized.get());
  }
}

TEST(NormalizeError, ForeignFailuresNeverShowTheirText) {
  struct Case {
    std::exception_ptr failure;
    NormalizeErrorOptions options;
    JsonObject expected;
  };
  // Each case pairs a foreign failure with options and the only dictionary allowed for it. The
  // message is a fixed text, naming the provider when one is given, and a thrown int is handled
  // the same way.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("body: Bearer sk-secret")),
       {},
       {{"source", "runtime"}, {"message", "Unexpected error"}, {"fatal", false}}},
      {std::make_exception_ptr(ValueError("Bearer sk-secret")),
       {.source = "provider", .provider = "llm", .fatal = false},
       {{"source", "provider"}, {"message", "Unexpected llm provider error"}, {"fatal", false}, {"provider", "llm"}}},
      {std::make_exception_ptr(42), {.fatal = true}, {{"source", "runtime"}, {"message", "Unexpected error"}, {"fatal", true}}},
  };
  for (const auto& c : cases) {
    const auto normalized = normalize_error(c.failure, c.options);
    EXPECT_EQ(normalized->to_public_dict(), c.expected);
    // The original failure stays reachable through cause(), though neither the stream form nor
    // what() carries its text.
    EXPECT_EQ(normalized->cause(), c.failure);
    std::ostringstream os;
    os << normalized << " " << normalized->what();
    EXPECT_EQ(os.str().find("secret"), std::string::npos) << os.str();
  }
  // A null exception_ptr is refused rather than normalized.
  EXPECT_THROW(normalize_error(nullptr), TypeError);
}

TEST(NormalizeError, CancellationPassesThrough) {
  // Cancellation is rethrown as aio::Cancelled instead of becoming a structured error.
  EXPECT_THROW(normalize_error(std::make_exception_ptr(aio::Cancelled{})), aio::Cancelled);
}

TEST(StructuredErrorPtr, HoldsOnlyStructuredErrorsAndComparesByIdentity) {
  EXPECT_THROW(StructuredErrorPtr(std::make_exception_ptr(std::runtime_error("x"))), TypeError);
  EXPECT_THROW(StructuredErrorPtr(nullptr), TypeError);
  const auto a = StructuredErrorPtr::make(KelmoSdkError("same text"));
  const auto b = StructuredErrorPtr::make(KelmoSdkError("same text"));
  const auto a_again = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a, a_again);
  // Two errors with equal content are still different pointers; only copies of one pointer compare
  // equal, while their public views serialize the same.
  EXPECT_NE(a, b);
  EXPECT_EQ(text_of(a->to_public_dict()), text_of(b->to_public_dict()));
}

}  // namespace
}  // namespace kelmo
