/*
 * Tests the helpers that turn Gateway failures into GatewayError values while keeping response
 * content out of the messages. safe_gateway_type filters error type strings, and
 * error_type_from_bytes reads a type only from a JSON body shaped like {"error":{"type":...}}.
 * gateway_error builds the message from a status and a safe type and takes the trace id from the
 * headers.
 */
#include "core/gateway/errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/gateway/models.hpp"

namespace kelmo::core::gateway {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
  // Views the text's bytes without copying, so the viewed text must outlive the span.
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(SafeGatewayType, AcceptsOnlyTheStrictPattern) {
  // 128 characters is the longest accepted length, and one more character is refused.
  const std::string longest = "a" + std::string(127, 'b');
  for (const std::string& safe :
       {std::string("rate_limit_exceeded"), std::string("A"), std::string("9.x-y_z"), longest}) {
    EXPECT_EQ(safe_gateway_type(safe), safe);
  }
  // Refused: too long, empty, containing a blank, starting with '.', '_' or '-', non-ASCII bytes,
  // a trailing newline, a leading blank, or a '/'.
  for (const std::string& unsafe :
       {longest + "c", std::string(""), std::string("has blank"), std::string(".x"), std::string("_x"),
        std::string("-x"), std::string("caf\xc3\xa9"), std::string("x\n"), std::string(" x"),
        std::string("x/y")}) {
    EXPECT_EQ(safe_gateway_type(unsafe), std::nullopt) << unsafe;
  }
  // A non-string JSON value yields no type, while a safe string passes through.
  EXPECT_EQ(safe_gateway_type(JsonValue(7)), std::nullopt);
  EXPECT_EQ(safe_gateway_type(JsonValue("ok")), "ok");
}

TEST(ErrorType, ReadFromTheGatewayErrorShapeOnly) {
  // Only the type is read from the body, and the message and code fields are ignored.
  EXPECT_EQ(
      error_type_from_bytes(bytes_of(R"({"error":{"message":"secret","type":"bad_request","code":1}})")),
      "bad_request");
  // Rejected bodies: empty, not JSON, invalid UTF-8 inside the type, a top-level array, an error
  // that is not an object, a non-string type, a missing type, an unsafe type, and null.
  for (const std::string& body :
       {std::string(""), std::string("not json"), std::string("{\"error\":{\"type\":\"x\xff\"}}"),
        std::string("[{\"error\":{\"type\":\"x\"}}]"), std::string(R"({"error":"x"})"),
        std::string(R"({"error":{"type":5}})"), std::string(R"({"error":{"kind":"x"}})"),
        std::string(R"({"error":{"type":"has blank"}})"), std::string("null")}) {
    EXPECT_EQ(error_type_from_bytes(bytes_of(body)), std::nullopt) << body;
  }
  // error_type_from_value expects the whole body, so a bare string has no error object to read.
  EXPECT_EQ(error_type_from_value(JsonValue("x")), std::nullopt);
}

TEST(GatewayErrorBuilder, ComposesTheMessageFromSafePartsOnly) {
  // The last case shows that status 0 is still reported while the unsafe type is dropped from the
  // message.
  const struct {
    std::optional<int> status;
    std::optional<std::string> type;
    const char* message;
  } cases[] = {
      {std::nullopt, std::nullopt, "Gateway request failed"},
      {429, std::nullopt, "Gateway request failed with status 429"},
      {std::nullopt, "server_error", "Gateway request failed: server_error"},
      {429, "rate_limit_exceeded", "Gateway request failed with status 429: rate_limit_exceeded"},
      {0, "has blank", "Gateway request failed with status 0"},
  };
  for (const auto& c : cases) {
    const GatewayError error =
        gateway_error({.provider = "llm", .status_code = c.status, .error_type = c.type});
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.provider(), "llm");
    EXPECT_EQ(error.status_code(), c.status);
    // With no headers there is no trace id, and no cause is attached.
    EXPECT_EQ(error.trace_id(), std::nullopt);
    EXPECT_EQ(error.cause(), nullptr);
  }
}

TEST(GatewayErrorBuilder, TraceIdIsTheFirstTraceHeaderInAnyCase) {
  const HeaderPairs headers{
      {"content-type", "application/json"}, {"Corvane-Trace-Id", "t-1"}, {"corvane-trace-id", "t-2"}};
  EXPECT_EQ(gateway_error({.provider = "asr", .headers = headers}).trace_id(), "t-1");
  const HeaderPairs empty_value{{"CORVANE-TRACE-ID", ""}};
  // An empty header value still counts as found, so the trace id is an empty string, not absent.
  EXPECT_EQ(gateway_error({.provider = "asr", .headers = empty_value}).trace_id(), "");
}

TEST(GatewayErrorBuilder, IncompleteTtsPcmFrame) {
  // Built without headers, the error has provider "tts" and no status or trace id.
  const GatewayError bare = incomplete_tts_pcm_frame_error();
  EXPECT_STREQ(bare.what(), "Gateway TTS response ended with an incomplete PCM channel frame");
  EXPECT_EQ(bare.provider(), "tts");
  EXPECT_EQ(bare.status_code(), std::nullopt);
  EXPECT_EQ(bare.trace_id(), std::nullopt);
  const HeaderPairs headers{{"corvane-trace-id", "t-9"}};
  EXPECT_EQ(incomplete_tts_pcm_frame_error(headers).trace_id(), "t-9");
}

}  // namespace
}  // namespace kelmo::core::gateway
