/*
 * Tests the observability module's two log records. log_structured_error writes a
 * StructuredError's public fields as JSON, together with the stream id and turn id.
 * log_listener_exception names the event kind, the event's ids, and the thrown type and message.
 * LogCapture collects each record as one "level|message" line so it can be compared exactly. The
 * last test runs without a capture to show that both records then reach standard error.
 */
#include "core/runtime/observability.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/log_capture.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::failure_of;
using kelmo::testing::LogCapture;
using Lines = std::vector<std::string>;

TEST(Observability, StructuredErrorRecordCarriesTheIdsAndThePublicViewOnly) {
  // The cause holds what must never be logged: a raw body with a credential.
  const StructuredError with_cause({.message = "Gateway request failed", .source = "provider", .provider = "asr"},
                                   std::make_exception_ptr(std::runtime_error("body: sk-secret-key")));
  // The gateway error supplies its own message and source. Its status_code and trace_id follow the
  // base fields in the JSON.
  const GatewayError gateway({.provider = "llm", .status_code = 503, .trace_id = "trace-1"});
  struct Case {
    const char* name;
    const StructuredError& error;
    // A missing turn id is printed as turn_id=null.
    std::optional<std::string> turn_id;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a voice error without a turn", with_cause, std::nullopt,
       "error|kelmo agent error surfaced (stream_id=mic, turn_id=null): "
       R"({"source":"provider","message":"Gateway request failed","fatal":false,"provider":"asr"})"},
      {"a turn's error with the fields of its kind", gateway, "t1",
       "error|kelmo agent error surfaced (stream_id=mic, turn_id=t1): "
       R"({"source":"provider","message":"Gateway request failed","fatal":false,"provider":"llm",)"
       R"("status_code":503,"trace_id":"trace-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    log_structured_error(c.error, "mic", c.turn_id);
    // Exactly one line per call, with level "error".
    EXPECT_EQ(log.lines(), Lines{c.line});
  }
}

TEST(Observability, ListenerRecordNamesTheEventAndTheFailureButNoContent) {
  // The transcript's text must stay out of the record; only its kind, stream_id and turn_id
  // appear.
  const AgentEvent transcript = TranscriptFinalEvent{
      .stream_id = "mic", .turn_id = "t1", .sequence = 4, .text = "my pin is 1234", .source = "speech"};
  // An error event has no turn id, so its record prints turn_id=null.
  const AgentEvent error = ErrorEvent{.stream_id = "mic", .error = StructuredErrorPtr::make(KelmoSdkError("boom"))};
  struct Case {
    const char* name;
    const AgentEvent& event;
    std::exception_ptr failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a standard failure", transcript, std::make_exception_ptr(std::runtime_error("listener broke")),
       "error|kelmo agent-event listener raised while handling a transcript.final event (stream_id=mic, "
       "turn_id=t1): std::runtime_error: listener broke"},
      {"a library error of an event without a turn", error, std::make_exception_ptr(ValueError("bad value")),
       "error|kelmo agent-event listener raised while handling a error event (stream_id=mic, turn_id=null): "
       "kelmo::ValueError: bad value"},
      {"a thrown value that is no std::exception", transcript, std::make_exception_ptr(7),
       "error|kelmo agent-event listener raised while handling a transcript.final event (stream_id=mic, "
       "turn_id=t1): int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    log_listener_exception(c.failure, c.event);
    EXPECT_EQ(log.lines(), Lines{c.line});
  }

  LogCapture log;
  // A null exception pointer is refused with a TypeError before anything is logged.
  EXPECT_EQ(failure_of([&] { log_listener_exception(nullptr, transcript); }), "TypeError: exc must be an exception");
  EXPECT_TRUE(log.lines().empty());
}

TEST(Observability, WithoutAHostLoggerBothRecordsReachStandardError) {
  ::testing::internal::CaptureStderr();
  // A plain KelmoSdkError reports source "runtime" and gets turn_id=null because no turn id is
  // passed.
  log_structured_error(KelmoSdkError("surfaced"), "mic");
  log_listener_exception(std::make_exception_ptr(std::runtime_error("listener broke")),
                         SpeechStartedEvent{.stream_id = "mic", .turn_id = "t1", .sequence = 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Checks only that each message appears somewhere in the captured text, leaving the surrounding
  // format free.
  EXPECT_NE(err.find(R"(kelmo agent error surfaced (stream_id=mic, turn_id=null): {"source":"runtime")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("while handling a speech.started event (stream_id=mic, turn_id=t1): std::runtime_error"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kelmo::core::runtime
