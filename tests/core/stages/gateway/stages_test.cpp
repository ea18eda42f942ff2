/*
 * Exercises the gateway stage helpers in several groups: the failure guard, which turns an
 * exception from a stage body into a sanitised gateway error or into silence depending on the
 * cancellation signal; the status check, which reads a bounded part of a failed body; and the
 * response road, which maps server-sent payloads through a small state machine and closes the
 * response. It also covers the record, stream-id and frame builders and the whole-body mappers.
 * Most tests queue replies, stalls and failures on a scripted transport, then collect frames and
 * the way the stream ended through drain and ending_of, so each table row compares one Ending.
 * Coroutine tests run to completion inside aio::run. Cancellation comes either from a
 * CancellationScope passed as the signal or from cancelling the consuming task. The last test
 * repeats the failed-status path with the real transport over a loopback TLS gateway.
 */
#include "core/stages/gateway/stages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/gateway/transport.hpp"
#include "core/json/reader.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/detail.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/failure.hpp"
#include "support/gateway_stage_access.hpp"
#include "support/scripted_transport.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::stages::gateway {

namespace {

namespace gw = core::gateway;
using protocols::TextStageFrame;
using runtime::CancellationScope;
using testing::ScriptedReply;
using testing::ScriptedSend;
using testing::ScriptedTransport;

// Fixed request used wherever the request itself is not under test.
gw::GatewayRequest any_request() {
  return gw::GatewayRequest{.method = "POST", .url = gw::gateway_url(gw::LLM_PATH), .headers = {}, .body = JsonObject{}};
}

// How a stream or an operation ended, as one comparable value.
struct Ending {
  // ending_of also produces "gateway-cancelled" when the cancellation sentinel was raised.
  std::string kind;  // "end", "gateway", "cancelled", "exit", "other"
  std::string message = {};
  std::optional<int> status = std::nullopt;
  std::optional<std::string> trace_id = std::nullopt;
  bool has_cause = false;
  const void* object = nullptr;  // the object raised, for identity checks
};

// A null pointer means the stream ended normally. GatewayError is caught first so its status,
// trace id and cause can be read. A thrown value not derived from any caught type, such as a plain
// int, is not caught here and leaves ending_of.
Ending ending_of(const std::exception_ptr& failure) {
  if (!failure) return {.kind = "end"};
  try {
    std::rethrow_exception(failure);
  } catch (const GatewayError& e) {
    return {.kind = "gateway",
            .message = e.what(),
            .status = e.status_code(),
            .trace_id = e.trace_id(),
            .has_cause = e.cause() != nullptr,
            .object = &e};
  } catch (const aio::Cancelled&) {
    return {.kind = "cancelled"};
  } catch (const aio::GeneratorExit&) {
    return {.kind = "exit"};
  } catch (const gw::GatewayCancelled& e) {
    return {.kind = "gateway-cancelled", .object = &e};
  } catch (const std::exception& e) {
    return {.kind = "other", .message = e.what(), .object = &e};
  }
}

// Compares two failures by the address of the object each one rethrows.
const void* object_of(const std::exception_ptr& failure) { return ending_of(failure).object; }

template <class Frame>
struct Drained {
  std::vector<Frame> frames;
  Ending ending;
};

// Reads `stream` to its end inside the running task.
template <class Frame>
aio::Coro<Drained<Frame>> drain(aio::AsyncGenerator<Frame> stream) {
  // Frames received before a failure are kept, so a test sees both what was yielded and how the
  // stream stopped.
  Drained<Frame> drained;
  std::exception_ptr failure;
  try {
    while (auto frame = co_await stream.next()) drained.frames.push_back(std::move(*frame));
  } catch (...) {
    // Every exception is captured, including task cancellation, so draining itself never throws.
    failure = std::current_exception();
  }
  drained.ending = ending_of(failure);
  co_return drained;
}

// A partial "llm" frame on stream "s"; tests only look at its text and, where given, its sequence.
TextStageFrame frame_of(std::string text_value, std::int64_t sequence = 0) {
  return detail::text_frame(
      {.kind = "llm", .stream_id = "s", .sequence = sequence, .text = std::move(text_value), .final = false});
}

// ---------------------------------------------------------------------------------------------------
// The failure guard

// Yields one frame, then raises `failure` (or ends), after the test's `before_failure` ran.
aio::AsyncGenerator<TextStageFrame> one_then(std::exception_ptr failure, std::shared_ptr<CancellationScope> cancel) {
  TextStageFrame first = frame_of("first");
  // The consumer always receives this frame before any cancel or failure, which is why every guard
  // row expects exactly one frame.
  co_yield std::move(first);
  // The signal is set before the failure is raised, so the guard already sees it cancelled when
  // the exception reaches it; the "after cancel" rows depend on this order.
  if (cancel) cancel->cancel();
  if (failure) std::rethrow_exception(failure);
}

// Each row pairs what the body raises with whether the signal fired first. Gateway errors pass
// through unchanged, other errors become a generic "Gateway request failed", and both become a
// quiet end once the signal has fired. aio::Cancelled and GeneratorExit always pass through.
TEST(GatewayStageGuard, SettlesWhatTheBodyRaisesAgainstTheSignal) {
  // A single exception pointer is shared by two rows, so the unchanged-object check compares
  // against the very object that was thrown.
  const auto gateway_500 = std::make_exception_ptr(
      gw::gateway_error({.provider = "llm", .status_code = 500, .headers = {}, .error_type = "server_error"}));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool cancelled;
    Ending expected;
    // Set only where the guard must rethrow the body's own GatewayError rather than a new one.
    bool same_object = false;
  };
  const Ending quiet{.kind = "end"};
  const Ending request_failed{.kind = "gateway", .message = "Gateway request failed"};
  // The ValueError text "secret detail" must not appear in the result; the sanitised message is
  // the same whatever the original said, and an int thrown by the body gets the same treatment.
  const std::vector<Case> cases = {
      {"normal end", nullptr, false, quiet},
      {"sentinel", std::make_exception_ptr(gw::GatewayCancelled()), false, quiet},
      {"gateway error", gateway_500, false,
       {.kind = "gateway", .message = "Gateway request failed with status 500: server_error", .status = 500},
       true},
      {"gateway error after cancel", gateway_500, true, quiet},
      {"value error", std::make_exception_ptr(ValueError("secret detail")), false, request_failed},
      {"value error after cancel", std::make_exception_ptr(ValueError("x")), true, quiet},
      {"closed transport", std::make_exception_ptr(StateError("Gateway transport is closed")), false, request_failed},
      {"standard exception", std::make_exception_ptr(std::runtime_error("boom")), false, request_failed},
      {"foreign throw", std::make_exception_ptr(42), false, request_failed},
      {"foreign throw after cancel", std::make_exception_ptr(42), true, quiet},
      {"task cancellation", std::make_exception_ptr(aio::Cancelled{}), false, {.kind = "cancelled"}},
      {"task cancellation after cancel", std::make_exception_ptr(aio::Cancelled{}), true, {.kind = "cancelled"}},
      {"generator exit", std::make_exception_ptr(aio::GeneratorExit{}), true, {.kind = "exit"}},
  };
  for (const Case& c : cases) {
    auto scope = std::make_shared<CancellationScope>();
    // The guard watches the same scope that the body cancels, and the body receives it only for
    // rows marked cancelled.
    auto drained = aio::run(drain(detail::guarded<TextStageFrame>(
        "llm", scope, one_then(c.failure, c.cancelled ? scope : nullptr))));
    ASSERT_EQ(drained.frames.size(), 1u) << c.name;
    EXPECT_EQ(drained.frames[0].text(), "first") << c.name;
    const Ending& got = drained.ending;
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    // Sanitised errors carry no trace id and no cause, so nothing about the original failure leaks
    // through them.
    EXPECT_EQ(got.trace_id, std::nullopt) << c.name;
    EXPECT_FALSE(got.has_cause) << c.name;
    if (c.same_object) {
      // Identity is checked, not equality: the guard must rethrow the body's GatewayError object
      // itself.
      EXPECT_EQ(got.object, object_of(c.failure)) << c.name;
    }
  }
}

// settle_failure reports its result by throwing. The provider label it is given must end up on the
// sanitised error for each of the three stage kinds.
TEST(GatewayStageGuard, ProviderOfTheStageNamesTheSanitisedError) {
  for (const std::string provider : {"asr", "llm", "tts"}) {
    auto scope = std::make_shared<CancellationScope>();
    std::exception_ptr failure;
    try {
      detail::settle_failure(std::make_exception_ptr(ValueError("x")), provider, *scope);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      std::rethrow_exception(failure);
    } catch (const GatewayError& e) {
      EXPECT_EQ(e.provider(), provider);
    }
  }
}

// A body whose clean-up awaits, as a mapping that closes its response does.
aio::AsyncGenerator<TextStageFrame> body_with_awaited_cleanup(std::shared_ptr<int> cleanups) {
  // Catching here keeps the close request (or any other exception) so the awaited cleanup below
  // runs first and the exception is then raised again.
  std::exception_ptr exit;
  try {
    for (int i = 0; i < 3; ++i) {
      TextStageFrame frame = frame_of("f", i);
      co_yield std::move(frame);
    }
  } catch (...) {
    exit = std::current_exception();
  }
  // The cleanup suspends, so the guard has to let an awaiting cleanup finish while the consumer is
  // closing.
  co_await aio::sleep(0);
  ++*cleanups;
  if (exit) std::rethrow_exception(exit);
}

// Closing after one frame must run the body's cleanup exactly once and must not turn the close
// into a sanitised error.
TEST(GatewayStageGuard, ConsumerClosingEarlyClosesTheBodyAndRaisesNothing) {
  aio::run([]() -> aio::Coro<void> {
    auto cleanups = std::make_shared<int>(0);
    auto scope = std::make_shared<CancellationScope>();
    auto stream = detail::guarded<TextStageFrame>("tts", scope, body_with_awaited_cleanup(cleanups));
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    co_await stream.aclose();
    EXPECT_EQ(*cleanups, 1);
  }());
}

// The event is never set in the test, so the body only leaves its wait by task cancellation, then
// awaits during cleanup before re-raising it.
aio::AsyncGenerator<TextStageFrame> waits_for(std::shared_ptr<aio::Event> event, std::shared_ptr<int> cleanups) {
  std::exception_ptr failure;
  try {
    co_await event->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await aio::sleep(0);
  ++*cleanups;
  if (failure) std::rethrow_exception(failure);
}

TEST(GatewayStageGuard, TaskCancellationReachesTheConsumerAfterTheBodysCleanup) {
  aio::run([]() -> aio::Coro<void> {
    auto cleanups = std::make_shared<int>(0);
    auto scope = std::make_shared<CancellationScope>();
    auto event = std::make_shared<aio::Event>();
    // The task consumes the guarded stream on a different task than the test's, so cancelling it
    // delivers aio::Cancelled into the body.
    auto task = aio::create_task(drain(detail::guarded<TextStageFrame>("asr", scope, waits_for(event, cleanups))));
    // One yield lets the task start and park on the event before it is cancelled.
    co_await aio::sleep(0);
    task.cancel();
    const auto drained = co_await task;
    EXPECT_EQ(drained.ending.kind, "cancelled");
    // The count proves the cancellation reached the consumer only after the body's awaited cleanup
    // had finished.
    EXPECT_EQ(*cleanups, 1);
  }());
}

// ---------------------------------------------------------------------------------------------------
// Status check over the fake transport

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A JSON error body of exactly `size` bytes whose error type is "server_error".
std::string typed_error_body(std::size_t size) {
  // The head is 40 bytes and the tail 2, so size must be at least 42; typed_error_body(300000)
  // pads with 299958 'x' bytes.
  const std::string head = R"({"error":{"type":"server_error"},"pad":")";
  const std::string tail = R"("})";
  return head + repeat('x', size - head.size() - tail.size()) + tail;
}

ScriptedReply in_chunks(ScriptedReply reply, const std::string& body, std::size_t chunk_size) {
  // Splits the body into pieces of chunk_size bytes, the last one possibly shorter; 3 MiB at 65536
  // gives 48 chunks.
  for (std::size_t at = 0; at < body.size(); at += chunk_size) reply.chunk(std::string_view(body).substr(at, chunk_size));
  return reply;
}

// Returns the ending of the status check alone; the response is not closed here.
aio::Coro<Ending> check_status(ScriptedTransport& transport, std::shared_ptr<CancellationSignal> signal) {
  gw::GatewayResponse response = co_await transport.send(any_request(), signal);
  std::exception_ptr failure;
  try {
    co_await detail::raise_for_status(response, "tts", signal);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return ending_of(failure);
}

// A status from 200 to 299 passes without touching the body, and 199 and 300 fail. A failed body
// is drained whole, but only its first mebibyte is parsed for a safe error type, and the trace id
// comes from the first header matching in any letter case.
TEST(GatewayResponseRoad, StatusCheckKeepsTheFirstMebibyteOfAFailedBody) {
  // 1 MiB, the cap on how much of a failed body is inspected.
  constexpr std::size_t MiB = 1048576;
  const std::string typed = R"({"error":{"type":"server_error"}})";
  struct Case {
    const char* name;
    ScriptedReply reply;
    Ending expected;
  };
  // In the 3 MiB row the cut falls inside the padding string, so the JSON is incomplete and the
  // type is dropped. In the exactly-1 MiB rows the whole object fits under the cap and the type
  // survives the extra bytes that follow.
  const std::vector<Case> cases = {
      {"200 reads nothing", ScriptedReply(200).chunk("data: x\n\n"), {.kind = "end"}},
      {"299 reads nothing", ScriptedReply(299).chunk("x"), {.kind = "end"}},
      {"199 without body", ScriptedReply(199),
       {.kind = "gateway", .message = "Gateway request failed with status 199", .status = 199}},
      {"300 typed", ScriptedReply(300).chunk(typed),
       {.kind = "gateway", .message = "Gateway request failed with status 300: server_error", .status = 300}},
      {"404 untyped with trace", ScriptedReply(404).header("Corvane-Trace-Id", "t-404").chunk("not found"),
       {.kind = "gateway", .message = "Gateway request failed with status 404", .status = 404, .trace_id = "t-404"}},
      {"500 typed in pieces with trace",
       ScriptedReply(500).header("x", "1").header("corvane-trace-id", "t-1").header("CORVANE-TRACE-ID", "t-2")
           .chunk(typed.substr(0, 7)).chunk(typed.substr(7)),
       {.kind = "gateway", .message = "Gateway request failed with status 500: server_error", .status = 500,
        .trace_id = "t-1"}},
      {"500 type not safe", ScriptedReply(500).chunk(R"({"error":{"type":"no spaces"}})"),
       {.kind = "gateway", .message = "Gateway request failed with status 500", .status = 500}},
      {"3 MiB of JSON cut at the cap", in_chunks(ScriptedReply(500), typed_error_body(3 * MiB), 65536),
       {.kind = "gateway", .message = "Gateway request failed with status 500", .status = 500}},
      {"JSON of exactly 1 MiB, then 2 MiB more",
       in_chunks(ScriptedReply(503), typed_error_body(MiB) + repeat('#', 2 * MiB), 65536),
       {.kind = "gateway", .message = "Gateway request failed with status 503: server_error", .status = 503}},
      {"first chunk over 1 MiB", ScriptedReply(502).chunk(typed_error_body(MiB) + "####").chunk("####"),
       {.kind = "gateway", .message = "Gateway request failed with status 502: server_error", .status = 502}},
  };
  for (const Case& c : cases) {
    ScriptedTransport transport;
    transport.enqueue(c.reply);
    auto scope = std::make_shared<CancellationScope>();
    const Ending got = aio::run(check_status(transport, scope));
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.trace_id, c.expected.trace_id) << c.name;
    // Every scripted step is expected to be handed out on failure, which shows the rest of the
    // body is read even after the cap.
    const std::size_t scripted_chunks = c.reply.steps().size();
    const bool success = c.expected.kind == "end";
    EXPECT_EQ(transport.response(0).chunks_handed_out, success ? 0 : scripted_chunks) << c.name << ": drained whole";
    // Successful responses leave the body unopened for the caller to stream.
    EXPECT_EQ(transport.response(0).body_started, !success) << c.name;
  }
}

// While a failed body is being drained, the status check reacts to the signal and lets body-read
// failures through as they are.
TEST(GatewayResponseRoad, StatusCheckPassesTheSignalAndBodyFailures) {
  aio::run([]() -> aio::Coro<void> {
    {  // the signal fires during the drain
      ScriptedTransport transport;
      auto reached = std::make_shared<aio::Event>();
      // The reply hands out one chunk and then stalls; reached fires at the stall, and the last
      // chunk is never delivered.
      transport.enqueue(ScriptedReply(500).chunk("x").stall(nullptr, reached).chunk("never"));
      auto scope = std::make_shared<CancellationScope>();
      auto task = aio::create_task(check_status(transport, scope));
      co_await reached->wait();
      scope->cancel();
      const Ending got = co_await task;
      // The signal firing mid-drain ends the check with the cancellation sentinel instead of a
      // status error.
      EXPECT_EQ(got.kind, "gateway-cancelled");
      // Only the chunk before the stall was read.
      EXPECT_EQ(transport.response(0).chunks_handed_out, 1u);
    }
    {  // a failing body stream: the same object goes on
      ScriptedTransport transport;
      const auto failure = std::make_exception_ptr(ValueError("read failed"));
      transport.enqueue(ScriptedReply(500).chunk("x").fail(failure));
      const Ending got = co_await check_status(transport, std::make_shared<CancellationScope>());
      EXPECT_EQ(got.kind, "other");
      // The status check rethrows the body's own exception unsanitised; only the guard, which is
      // not used here, would replace it.
      EXPECT_EQ(got.object, object_of(failure));
    }
  }());
}

// ---------------------------------------------------------------------------------------------------
// The road of one response, around a small state machine

// Maps every payload to a partial "llm" frame of its text; "bad" after a frame raises a violation;
// "[DONE]" is required before the end.
struct EchoMachine {
  // Set by the "[DONE]" payload; on_end treats its absence as a violation.
  bool done = false;
  // Numbers frames from 0 in the order their payloads arrive, and skips "[DONE]".
  std::int64_t sequence = 0;

  void on_payload(std::string payload, const detail::MappedResponse& mapped, std::vector<TextStageFrame>& out) {
    if (payload == "[DONE]") {
      done = true;
      return;
    }
    // json_record rejects any payload that is not a JSON object, and raise_embedded_error rejects
    // any record with an "error" key, both before a frame is made.
    const JsonObject record = detail::json_record(payload, mapped.provider, mapped.response);
    detail::raise_embedded_error(record, mapped.provider, mapped.response);
    out.push_back(detail::text_frame({.kind = "llm",
                                      .stream_id = mapped.stream_id,
                                      .sequence = sequence++,
                                      .text = std::string(record.at("t").as_string()),
                                      .final = false}));
    // The frame is pushed before throwing, so a payload that triggers a violation still has its
    // frame emitted first.
    if (record.contains("bad")) throw gw::gateway_error({.provider = mapped.provider, .headers = mapped.response.headers});
  }
  // Called once the body ends without a failure; ending without "[DONE]" is a protocol violation
  // carrying the response headers, hence their trace id.
  void on_end(const detail::MappedResponse& mapped) const {
    if (!done) throw gw::gateway_error({.provider = mapped.provider, .headers = mapped.response.headers});
  }
};

aio::AsyncGenerator<TextStageFrame> echo_road(ScriptedTransport& transport, std::shared_ptr<CancellationSignal> signal,
                                              gw::GatewayResponse response) {
  (void)transport;
  // The machine is passed by value, so each road keeps its own done flag and sequence.
  return detail::map_response<TextStageFrame>(std::move(response), "llm", std::move(signal), EchoMachine{});
}

aio::Coro<Drained<TextStageFrame>> run_road(ScriptedTransport& transport, std::shared_ptr<CancellationSignal> signal) {
  gw::GatewayResponse response = co_await transport.send(any_request(), signal);
  // Sends first and then drains the mapped road inside one coroutine, so aio::run can drive both.
  co_return co_await drain(echo_road(transport, signal, std::move(response)));
}

TEST(GatewayResponseRoad, MapsPayloadsAndClosesTheResponseOnEveryWayOut) {
  const std::string a = "data: {\"t\":\"a\"}\n\n";
  const std::string b = "data: {\"t\":\"b\"}\n\n";
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> texts;
    Ending expected;
  };
  // Violations built from the response headers carry the trace id that every row below adds as a
  // header.
  const Ending violation{.kind = "gateway", .message = "Gateway request failed", .trace_id = "t-9"};
  const std::vector<Case> cases = {
      {"normal end", ScriptedReply::event_stream({a, b, "data: [DONE]\n\n"}), {"a", "b"}, {.kind = "end"}},
      {"frame of the failing payload first", ScriptedReply::event_stream({a, "data: {\"t\":\"c\",\"bad\":1}\n\n", b}),
       {"a", "c"}, violation},
      {"end without the marker", ScriptedReply::event_stream({a}), {"a"}, violation},
      {"not an object", ScriptedReply::event_stream({a, "data: [1]\n\n"}), {"a"}, violation},
      {"embedded error", ScriptedReply::event_stream({"data: {\"error\":{\"type\":\"quota\"}}\n\n"}), {},
       {.kind = "gateway", .message = "Gateway request failed: quota", .trace_id = "t-9"}},
      {"status 500", ScriptedReply(500).chunk(a), {},
       {.kind = "gateway", .message = "Gateway request failed with status 500", .status = 500, .trace_id = "t-9"}},
      {"body not UTF-8", ScriptedReply::event_stream({a, "data: \xff\n\n"}), {"a"},
       {.kind = "gateway", .message = "Gateway request failed"}},
      {"failing close changes nothing", ScriptedReply::event_stream({a, "data: [DONE]\n\n"}).close_raises(ValueError("c")),
       {"a"}, {.kind = "end"}},
      {"failing close keeps the violation", ScriptedReply::event_stream({a}).close_raises(std::runtime_error("c")),
       {"a"}, violation},
  };
  // Each row is copied so a header can be added to its reply without touching the table.
  for (Case c : cases) {
    ScriptedTransport transport;
    c.reply.header("corvane-trace-id", "t-9");
    transport.enqueue(c.reply);
    const auto drained = aio::run(run_road(transport, std::make_shared<CancellationScope>()));
    std::vector<std::string> texts;
    for (const auto& frame : drained.frames) {
      texts.push_back(frame.text());
      // Every frame of one response shares a single stream id, which starts with "gateway-llm-".
      EXPECT_EQ(frame.envelope().stream_id(), drained.frames[0].envelope().stream_id()) << c.name;
      EXPECT_EQ(frame.envelope().stream_id().rfind("gateway-llm-", 0), 0u) << c.name;
    }
    // Frames from before a failure still arrive, and nothing is mapped after it.
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(drained.ending.kind, c.expected.kind) << c.name;
    EXPECT_EQ(drained.ending.message, c.expected.message) << c.name;
    EXPECT_EQ(drained.ending.status, c.expected.status) << c.name;
    EXPECT_EQ(drained.ending.trace_id, c.expected.trace_id) << c.name;
    // Whatever the ending, the response is closed exactly once and closing is the last thing
    // logged; an exception from close does not replace the ending.
    EXPECT_EQ(transport.response(0).close_calls, 1u) << c.name;
    EXPECT_EQ(transport.log().back(), "close") << c.name;
  }
}

TEST(GatewayResponseRoad, SignalTaskCancellationAndEarlyCloseAllCloseTheResponse) {
  aio::run([]() -> aio::Coro<void> {
    const std::string a = "data: {\"t\":\"a\"}\n\n";
    {  // the signal fires between two payloads: GatewayCancelled, nothing more mapped
      ScriptedTransport transport;
      auto scope = std::make_shared<CancellationScope>();
      // The callback fires as chunk index 1, the second a, is handed out, so the signal is set
      // before that payload is mapped.
      transport.enqueue(ScriptedReply::event_stream({a}).on_chunk([scope](std::size_t index, const Bytes&) {
        if (index == 1) scope->cancel();
      }).chunk(a));
      const auto drained = co_await run_road(transport, scope);
      EXPECT_EQ(drained.frames.size(), 1u);
      // Only the first payload became a frame, and the road ended with the cancellation sentinel.
      EXPECT_EQ(drained.ending.kind, "gateway-cancelled");
      EXPECT_EQ(transport.response(0).close_calls, 1u);
    }
    {  // the consumer's task is cancelled while a chunk is awaited
      ScriptedTransport transport;
      auto reached = std::make_shared<aio::Event>();
      // The stall after the first payload gives a point where the consumer's task can be cancelled
      // while a chunk is awaited.
      transport.enqueue(ScriptedReply::event_stream({a}).stall(nullptr, reached));
      auto task = aio::create_task(run_road(transport, std::make_shared<CancellationScope>()));
      co_await reached->wait();
      task.cancel();
      const auto drained = co_await task;
      EXPECT_EQ(drained.ending.kind, "cancelled");
      EXPECT_EQ(transport.response(0).close_calls, 1u);
    }
    {  // the consumer closes after the first frame
      ScriptedTransport transport;
      auto scope = std::make_shared<CancellationScope>();
      transport.enqueue(ScriptedReply::event_stream({a, a, "data: [DONE]\n\n"}));
      gw::GatewayResponse response = co_await transport.send(any_request(), scope);
      auto road = echo_road(transport, scope, std::move(response));
      auto first = co_await road.next();
      EXPECT_TRUE(first.has_value());
      // Closing the road early closes the response and reads no further chunks.
      co_await road.aclose();
      EXPECT_EQ(transport.response(0).close_calls, 1u);
      EXPECT_EQ(transport.response(0).chunks_handed_out, 1u);
    }
    {  // never started: nothing read, nothing closed, the response released with it
      ScriptedTransport transport;
      auto scope = std::make_shared<CancellationScope>();
      transport.enqueue(ScriptedReply::event_stream({a}));
      {
        gw::GatewayResponse response = co_await transport.send(any_request(), scope);
        auto road = echo_road(transport, scope, std::move(response));
        // Creating the road does not start it; the response stays held until the road is
        // destroyed.
        EXPECT_FALSE(transport.response(0).released);
      }
      EXPECT_TRUE(transport.response(0).released);
      EXPECT_FALSE(transport.response(0).body_started);
      // A road that never ran leaves the body unread and close uncalled, but the response is still
      // released.
      EXPECT_EQ(transport.response(0).close_calls, 0u);
    }
  }());
}

TEST(GatewayResponseRoad, CancellationDuringAStalledCloseIsSwallowed) {
  aio::run([]() -> aio::Coro<void> {
    // Runs once ending normally after "[DONE]" and once ending with the missing-marker violation.
    for (const bool violation : {false, true}) {
      ScriptedTransport transport;
      auto reached = std::make_shared<aio::Event>();
      auto reply = ScriptedReply::event_stream({"data: {\"t\":\"a\"}\n\n"});
      if (!violation) reply.chunk("data: [DONE]\n\n");
      // Close stalls and signals reached, so the task is cancelled while the response is closing.
      transport.enqueue(reply.close_stalls(nullptr, reached));
      auto task = aio::create_task(run_road(transport, std::make_shared<CancellationScope>()));
      co_await reached->wait();
      task.cancel();
      const auto drained = co_await task;
      EXPECT_EQ(drained.frames.size(), 1u);
      // Cancellation during the close is swallowed, so the ending decided before the close is
      // kept.
      EXPECT_EQ(drained.ending.kind, violation ? "gateway" : "end");
      EXPECT_EQ(transport.response(0).close_calls, 1u);
    }
  }());
}

// The double the endpoint tests rely on: each scripted send outcome against the signal.
TEST(ScriptedTransport, SendOutcomesFollowTheRealTransport) {
  // The scripted double must match the real transport: an already-cancelled signal raises the
  // sentinel unless the row says otherwise, a scripted failure rethrows the same object, and a
  // hanging send ends only by the signal or by task cancellation.
  aio::run([]() -> aio::Coro<void> {
    const auto failure = std::make_exception_ptr(StateError("Gateway transport is closed"));
    ScriptedTransport transport;
    auto cancelled = std::make_shared<CancellationScope>();
    cancelled->cancel();
    // Outcomes are consumed in queue order, one per send.
    transport.enqueue(ScriptedReply(201));
    transport.enqueue(ScriptedSend::reply_despite_signal(ScriptedReply(202)));
    transport.enqueue(ScriptedSend::raise(failure));
    std::exception_ptr raised;
    try {
      co_await transport.send(any_request(), cancelled);
    } catch (...) {
      raised = std::current_exception();
    }
    // The 201 reply is used up without being handed out; the counts at the end show this.
    EXPECT_EQ(ending_of(raised).kind, "gateway-cancelled");
    gw::GatewayResponse despite = co_await transport.send(any_request(), cancelled);
    EXPECT_EQ(despite.status_code, 202);
    try {
      co_await transport.send(any_request(), std::make_shared<CancellationScope>());
    } catch (...) {
      raised = std::current_exception();
    }
    EXPECT_EQ(object_of(raised), object_of(failure));

    auto reached = std::make_shared<aio::Event>();
    // The first hang announces itself through reached and waits for the signal; the second has no
    // event.
    transport.enqueue(ScriptedSend::hang(reached));
    transport.enqueue(ScriptedSend::hang());
    auto scope = std::make_shared<CancellationScope>();
    auto hanging = aio::create_task(transport.send(any_request(), scope));
    co_await reached->wait();
    scope->cancel();
    // Waiting for completion rather than awaiting the task lets its exception be inspected without
    // rethrowing it.
    co_await hanging.ref().wait_done();
    EXPECT_EQ(ending_of(hanging.exception()).kind, "gateway-cancelled");
    auto abandoned = aio::create_task(transport.send(any_request(), std::make_shared<CancellationScope>()));
    co_await aio::sleep(0);
    abandoned.cancel();
    co_await abandoned.ref().wait_done();
    // A hang with a never-fired signal ends only by cancelling the task, which leaves the task
    // cancelled rather than failed.
    EXPECT_TRUE(abandoned.cancelled());

    // All five sends are recorded even where no response came back, together with the signal
    // passed to each.
    EXPECT_EQ(transport.requests().size(), 5u);
    EXPECT_EQ(transport.signals().at(0), cancelled);
    EXPECT_EQ(transport.log(), std::vector<std::string>(5, "send"));
    EXPECT_EQ(transport.scripted_left(), 0u);
    EXPECT_EQ(transport.responses_handed_out(), 1u);
  }());
}

// ---------------------------------------------------------------------------------------------------
// Records, stream ids and frames

std::string outcome_of(const std::function<void()>& action) {
  // Renders a GatewayError with its provider and trace id, using "-" where either is absent; any
  // other exception is not caught here.
  try {
    action();
  } catch (const GatewayError& e) {
    return std::string(e.what()) + " [" + e.provider().value_or("-") + ", trace " + e.trace_id().value_or("-") + "]";
  }
  // A normal return yields failure_of's result for an action that does nothing; the tables compare
  // it with their empty expectations.
  return testing::failure_of([] {});
}

// Only a JSON object is accepted as a data-line record. Any other JSON value, malformed text or an
// empty payload becomes a violation carrying the provider and the trace id from the response
// headers.
TEST(GatewayRecords, JsonRecordOfOneDataLine) {
  const gw::GatewayResponse response{.status_code = 200, .headers = {{"corvane-trace-id", "t-7"}}, .chunks = {}, .close = {}};
  struct Case {
    std::string payload;
    std::string expected;  // "" when an object comes back
  };
  const std::string violation = "Gateway request failed [asr, trace t-7]";
  const std::vector<Case> cases = {
      {"{}", ""}, {R"({"a":[1,{"b":null}]})", ""}, {"[]", violation},    {"null", violation},
      {R"("text")", violation}, {"1", violation}, {"true", violation},   {"not json", violation},
      {"{", violation},  {"", violation},
  };
  for (const Case& c : cases) {
    JsonObject record;
    EXPECT_EQ(outcome_of([&] { record = detail::json_record(c.payload, "asr", response); }), c.expected) << c.payload;
    if (c.expected.empty()) {
      // An accepted record is exactly the parsed payload.
      EXPECT_EQ(JsonValue(record), json::read(c.payload)) << c.payload;
    }
  }
}

// A whole body is decoded as UTF-8 before parsing. Invalid bytes, trailing content after the
// object and a non-object are rejected, and without a response there is no trace id, hence "-".
TEST(GatewayRecords, JsonRecordOfAWholeBody) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string failed = "Gateway request failed [llm, trace -]";
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"( {"text":"h\u00e9"} )", ""},
      {"\xff{}", failed},
      {R"({"text":"\xc3"})", failed},
      {"[]", failed},
      {"", failed},
      {"{} {}", failed},
      {R"({"error":null})", failed},
      {R"({"error":{"type":"rate_limited"}})", "Gateway request failed: rate_limited [llm, trace -]"},
      {R"({"error":{"type":"not safe!"}})", failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of([&] { detail::json_bytes_record(Bytes::from_text(c.body), "llm"); }), c.expected) << c.body;
  }
}

// The check looks at the presence of the "error" key alone, whatever its value; a similar key such
// as "errors" is ignored.
TEST(GatewayRecords, EmbeddedErrorWhateverItsValue) {
  const gw::GatewayResponse response{.status_code = 200, .headers = {{"Corvane-Trace-Id", "t-3"}}, .chunks = {}, .close = {}};
  struct Case {
    std::string record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"errors":{"type":"x"}})", ""},
      {R"({"error":null})", "Gateway request failed [tts, trace t-3]"},
      {R"({"error":"text"})", "Gateway request failed [tts, trace t-3]"},
      {R"({"error":{"type":"quota_exceeded"}})", "Gateway request failed: quota_exceeded [tts, trace t-3]"},
      {R"({"error":{"type":"-bad"}})", "Gateway request failed [tts, trace t-3]"},
  };
  for (const Case& c : cases) {
    const JsonObject record = json::read(c.record).as_object();
    EXPECT_EQ(outcome_of([&] { detail::raise_embedded_error(record, "tts", response); }), c.expected) << c.record;
  }
}

// For a 3-letter provider the id is 44 characters: the 12-character prefix "gateway-" plus the
// provider plus "-", then 32 lowercase hex digits, and it is different on each call.
TEST(GatewayRecords, StreamIdsAreFreshAndWellFormed) {
  for (const std::string provider : {"asr", "llm", "tts"}) {
    const std::string first = detail::stream_id(provider);
    const std::string second = detail::stream_id(provider);
    EXPECT_NE(first, second);
    ASSERT_EQ(first.size(), 44u);
    EXPECT_EQ(first.substr(0, 12), "gateway-" + provider + "-");
    EXPECT_EQ(first.substr(12).find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  }
}

// Only "asr" and "llm" text frames are allowed, only llm frames may carry a tool call, and the
// stream id must not be empty.
TEST(GatewayRecords, TextFrames) {
  const protocols::LlmToolCallRef call({.id = "c1", .name = "f", .arguments_json = "{}"});
  struct Case {
    std::string kind;
    bool final;
    std::optional<protocols::LlmToolCallRef> tool_call;
    std::string stream_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"asr", true, std::nullopt, "s", ""},
      {"asr", false, std::nullopt, "s", ""},
      {"llm", true, call, "s", ""},
      {"llm", false, std::nullopt, "s", ""},
      {"tts.audio", true, std::nullopt, "s", "ValueError: unsupported text frame kind"},
      {"text", false, std::nullopt, "s", "ValueError: unsupported text frame kind"},
      {"asr", true, call, "s", "ValueError: only llm frames may carry a tool_call"},
      {"llm", true, std::nullopt, "", "ValueError: frame stream_id must not be empty"},
  };
  for (const Case& c : cases) {
    std::optional<TextStageFrame> frame;
    EXPECT_EQ(testing::failure_of([&] {
                frame = detail::text_frame({.kind = c.kind,
                                            .stream_id = c.stream_id,
                                            .sequence = 4,
                                            .text = "hi",
                                            .final = c.final,
                                            .tool_call = c.tool_call});
              }),
              c.expected)
        << c.kind;
    // Rows that failed produced no frame, so there is nothing more to compare.
    if (!frame) continue;
    // partial is always the opposite of final, the turn id is left unset, and the sequence is
    // passed through unchanged.
    const protocols::FrameEnvelope expected({.kind = c.kind,
                                             .stream_id = c.stream_id,
                                             .turn_id = std::nullopt,
                                             .partial = !c.final,
                                             .final = c.final,
                                             .sequence = 4});
    EXPECT_EQ(frame->envelope(), expected);
    EXPECT_EQ(frame->text(), "hi");
    EXPECT_EQ(frame->tool_call(), c.tool_call);
  }
}

// ---------------------------------------------------------------------------------------------------
// Whole-body mappers

TEST(WholeBodyMappers, LanguageModel) {
  // The text comes from the first choice's message content, which must be a string even if empty;
  // later choices are ignored, and so are tool calls. An embedded error wins over valid content.
  struct Case {
    std::string body;
    std::string expected;  // the frame's text, or the failure
  };
  // Failures are prefixed with "! " so they cannot be mistaken for a frame text in the same
  // column.
  const std::string violation = "! Gateway request failed [llm, trace -]";
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"Hello there"}}]})", "Hello there"},
      {R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"x"}]}},{"message":{}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", violation},
      {R"({"choices":[{"message":{}}]})", violation},
      {R"({"choices":[{"message":"text"}]})", violation},
      {R"({"choices":[{}]})", violation},
      {R"({"choices":[1]})", violation},
      {R"({"choices":[]})", violation},
      {R"({"choices":{}})", violation},
      {R"({})", violation},
      {R"([])", violation},
      {R"({"error":{"type":"overloaded"},"choices":[{"message":{"content":"x"}}]})",
       "! Gateway request failed: overloaded [llm, trace -]"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string failure = outcome_of([&] {
      const TextStageFrame frame = map_llm_nonstream_body(Bytes::from_text(c.body));
      got = frame.text();
      EXPECT_EQ(frame.envelope().kind(), "llm");
      EXPECT_TRUE(frame.envelope().final());
      EXPECT_FALSE(frame.envelope().partial());
      EXPECT_EQ(frame.envelope().sequence(), 0);
      EXPECT_EQ(frame.envelope().stream_id().substr(0, 12), "gateway-llm-");
      EXPECT_EQ(frame.tool_call(), std::nullopt);
    });
    // The row passes with the frame text on success or with the marked failure.
    EXPECT_EQ(failure.empty() ? got : "! " + failure, c.expected) << c.body;
  }
  const Bytes body = Bytes::from_text(cases[0].body);
  // Two mappings of the same body get different stream ids.
  EXPECT_NE(map_llm_nonstream_body(body).envelope().stream_id(), map_llm_nonstream_body(body).envelope().stream_id());
}

TEST(WholeBodyMappers, SpeechRecognition) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string violation = "! Gateway request failed [asr, trace -]";
  // "text" must be a string; other fields are ignored, but an "error" key fails even when its
  // value is null and the text is valid.
  const std::vector<Case> cases = {
      {R"({"text":"hello world","language":"en"})", "hello world"},
      {R"({"text":""})", ""},
      {R"({"text":5})", violation},
      {R"({"text":null})", violation},
      {R"({"transcript":"x"})", violation},
      {R"("text")", violation},
      {"\xfe\xff", violation},
      {R"({"text":"x","error":null})", violation},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string failure = outcome_of([&] {
      const TextStageFrame frame = map_asr_nonstream_body(Bytes::from_text(c.body));
      got = frame.text();
      EXPECT_EQ(frame.envelope().kind(), "asr");
      EXPECT_TRUE(frame.envelope().final());
      EXPECT_EQ(frame.envelope().sequence(), 0);
      EXPECT_EQ(frame.envelope().stream_id().substr(0, 12), "gateway-asr-");
    });
    EXPECT_EQ(failure.empty() ? got : "! " + failure, c.expected) << c.body;
  }
  const Bytes body = Bytes::from_text(cases[0].body);
  EXPECT_NE(map_asr_nonstream_body(body).envelope().stream_id(), map_asr_nonstream_body(body).envelope().stream_id());
}

TEST(WholeBodyMappers, SpeechSynthesis) {
  // Any non-empty byte sequence is accepted as audio, including zero bytes.
  for (const std::string& body : {std::string("\x01\x02\x03", 3), std::string("\x00\x00", 2), std::string(4800, 'a')}) {
    const Bytes bytes = Bytes::from_text(body);
    const protocols::AudioStageFrame frame = map_tts_nonstream_body(bytes, 22050);
    EXPECT_EQ(frame.envelope.kind(), "tts.audio");
    EXPECT_TRUE(frame.envelope.final());
    EXPECT_FALSE(frame.envelope.partial());
    EXPECT_EQ(frame.envelope.sequence(), 0);
    EXPECT_EQ(frame.envelope.turn_id(), std::nullopt);
    EXPECT_EQ(frame.envelope.stream_id().substr(0, 12), "gateway-tts-");
    // Audio is mono pcm_s16le at the sample rate the caller gives; the body bytes are used as they
    // are.
    EXPECT_EQ(frame.chunk, (AudioChunk{.data = bytes, .sample_rate = 22050, .channels = 1, .format = "pcm_s16le"}));
    // The frame points at the same storage as the input bytes.
    EXPECT_EQ(frame.chunk.data.data(), bytes.data()) << "shared, not copied";
    EXPECT_NE(map_tts_nonstream_body(bytes, 22050).envelope.stream_id(), frame.envelope.stream_id());
  }
  // An empty body is the only failure shown, and it is labelled with the tts provider.
  EXPECT_EQ(outcome_of([] { map_tts_nonstream_body(Bytes(), 24000); }), "Gateway request failed [tts, trace -]");
}

// ---------------------------------------------------------------------------------------------------
// Construction

TEST(GatewayStages, WithoutATransportEachStageMakesItsOwn) {
  // A transport given to the constructor is kept as it is.
  const auto given = std::make_shared<ScriptedTransport>();
  const GatewayAsrStage asr_given("k", AsrConfig{.model = "a"}, given);
  EXPECT_EQ(GatewayAsrStageTestAccess::transport(asr_given), given);

  const GatewayAsrStage asr("k", AsrConfig{.model = "a"});
  const GatewayLlmStage llm("k", LlmConfig{.model = "l"});
  const GatewayTtsStage tts_one("k", TtsConfig{.model = "t"});
  const GatewayTtsStage tts_two("k", TtsConfig{.model = "t"});
  const std::vector<std::shared_ptr<gw::GatewayTransport>> made = {
      GatewayAsrStageTestAccess::transport(asr), GatewayLlmStageTestAccess::transport(llm),
      GatewayTtsStageTestAccess::transport(tts_one), GatewayTtsStageTestAccess::transport(tts_two)};
  for (std::size_t i = 0; i < made.size(); ++i) {
    // Without one, each stage gets a new instance of the HTTP transport type, and the loop checks
    // that no two stages share one, even with the same config.
    EXPECT_NE(std::dynamic_pointer_cast<gw::HttpxGatewayTransport>(made[i]), nullptr) << i;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(made[i], made[j]) << i << " " << j;
  }
}

// ---------------------------------------------------------------------------------------------------
// Over the real transport

TEST(GatewayResponseRoad, FailedStatusOverLoopbackTlsDrainsTheConnectionForTheNextRequest) {
  // Against a real TLS server on loopback, draining a failed body lets the same connection carry
  // the next request.
  aio::run([]() -> aio::Coro<void> {
    testing::TlsGateway gateway;
    testing::Reply failed(429);
    failed.header("corvane-trace-id", "trace-429");
    const std::string body = typed_error_body(300000);
    // 300000 bytes in 65536-byte chunks: four full chunks and one of 37856.
    for (std::size_t at = 0; at < body.size(); at += 65536) failed.chunk(body.substr(at, 65536));
    gateway.enqueue(failed);
    gateway.enqueue(testing::Reply::event_stream({"data: {\"t\":\"ok\"}\n\n", "data: [DONE]\n\n"}));
    const auto options = gateway.client_options();
    gw::HttpxGatewayTransport transport(
        {.client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
    auto scope = std::make_shared<CancellationScope>();

    gw::GatewayResponse first = co_await transport.send(any_request(), scope);
    std::exception_ptr failure;
    try {
      co_await detail::raise_for_status(first, "llm", scope);
    } catch (...) {
      failure = std::current_exception();
    }
    // The response is closed explicitly after the status check, as the road would do on its way
    // out.
    co_await detail::close_response(first);
    const Ending got = ending_of(failure);
    EXPECT_EQ(got.kind, "gateway");
    EXPECT_EQ(got.message, "Gateway request failed with status 429: server_error");
    EXPECT_EQ(got.status, 429);
    EXPECT_EQ(got.trace_id, "trace-429");

    gw::GatewayResponse second = co_await transport.send(any_request(), scope);
    // echo_road ignores its transport, so a throwaway scripted one satisfies its signature.
    ScriptedTransport unused;
    const auto drained = co_await drain(echo_road(unused, scope, std::move(second)));
    EXPECT_EQ(drained.ending.kind, "end");
    EXPECT_EQ(drained.frames.size(), 1u);
    if (!drained.frames.empty()) {
      EXPECT_EQ(drained.frames[0].text(), "ok");
    }
    EXPECT_EQ(gateway.requests().size(), 2u);
    if (gateway.requests().size() == 2) {
      // The same connection id on both requests shows the failed body was fully read before reuse.
      EXPECT_EQ(gateway.requests()[0].connection, gateway.requests()[1].connection) << "drained connection reused";
    }
    // Closes the real transport so its connections are released before the server goes away.
    co_await transport.aclose();
  }());
}

}  // namespace
}  // namespace kelmo::core::stages::gateway
