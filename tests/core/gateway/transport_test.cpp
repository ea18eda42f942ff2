/*
 * Exercises HttpxGatewayTransport against a loopback TLS gateway from the test support code, which
 * records each request with its connection and replays queued or default replies. A Rig wires the
 * transport to a client factory that counts its calls. Helpers send a chat request, drain and
 * close the response, or capture how a send that must fail ended. The tests cover lazy creation
 * and reuse of the single client, how headers and multipart fields reach the wire, and handing
 * over the head before the body. They also cover closing, cancellation by signal or by task, and a
 * table of failures that all become the provider's plain "Gateway request failed".
 */
#include "core/gateway/transport.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::gateway {
namespace {

using runtime::CancellationScope;
using testing::Reply;
using testing::TlsGateway;
using testing::TlsGatewayOptions;

// Written into whichever HttpsClientOptions limit a failure case names, so a stalled handshake or
// head runs into that limit quickly.
constexpr double SHORT = 0.05;

// A transport whose client trusts the test CA and reaches the loopback gateway; counts its clients.
struct Rig {
  // The factory runs only when the transport asks for a client and bumps clients_made on each
  // call. options is captured by value, so the caller's object need not outlive the Rig.
  explicit Rig(const HttpsClientOptions& options)
      : transport(HttpxGatewayTransport::Options{.client_factory = [this, options] {
          ++clients_made;
          return std::make_shared<HttpsClient>(options);
        }}) {}
  explicit Rig(const TlsGateway& gateway) : Rig(gateway.client_options()) {}
  // The factory captures this, so a copied Rig's transport would count clients against the Rig it
  // came from; deleting the copy also leaves Rig without an implicit move.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // clients_made and scope are declared before transport, so they are built before it and
  // destroyed after it.
  int clients_made = 0;
  std::shared_ptr<CancellationScope> scope = std::make_shared<CancellationScope>();
  HttpxGatewayTransport transport;
};

// Builds a streaming chat request with bearer auth and a JSON content type, whose body goes out as
// {"model":"m","stream":true,"messages":[]}. The failure table passes other URLs, and the URL
// decides the provider named in an error.
GatewayRequest chat_request(std::string url = gateway_url(LLM_PATH)) {
  JsonObject body{{"model", "m"}, {"stream", true}, {"messages", boost::json::array{}}};
  return GatewayRequest{.method = "POST",
                        .url = std::move(url),
                        .headers = bearer_headers("sk-test", {.json_content = true}),
                        .body = json_object(body)};
}

// Takes the received bytes as chars one for one, without decoding, so multi-byte and binary data
// pass through unchanged.
std::string text(const Bytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// Reads the body to its end and closes the response, as a stage does.
aio::Coro<std::string> drain(GatewayResponse response) {
  // The loop stops when next() yields an empty optional. The response is then closed, which the
  // connection-reuse checks depend on before the next send.
  std::string body;
  while (auto chunk = co_await response.chunks.next()) body += text(*chunk);
  co_await response.close();
  co_return body;
}

aio::Coro<std::string> send_and_drain(Rig& rig, GatewayRequest request) {
  GatewayResponse response = co_await rig.transport.send(std::move(request), rig.scope);
  co_return co_await drain(std::move(response));
}

// The outcome of a send that must fail: the GatewayError, or a note of what came instead.
struct Failure {
  std::optional<GatewayError> gateway_error;
  bool cancelled_sentinel = false;
};

// A send that returns is itself a test failure. GatewayCancelled sets the sentinel, another
// GatewayError is kept for inspection, and any other exception escapes the coroutine and fails the
// test.
aio::Coro<Failure> failing_send(Rig& rig, GatewayRequest request) {
  Failure failure;
  try {
    co_await rig.transport.send(std::move(request), rig.scope);
    ADD_FAILURE() << "send succeeded";
  } catch (const GatewayCancelled&) {
    failure.cancelled_sentinel = true;
  } catch (const GatewayError& e) {
    failure.gateway_error = e;
  }
  co_return failure;
}

// The error may carry only the fixed message and the provider, with no status code, no trace id
// and no cause, so nothing of the client's failure reaches the caller. context labels every
// assertion.
void expect_request_failed(const Failure& failure, const std::string& provider, const std::string& context) {
  ASSERT_TRUE(failure.gateway_error.has_value()) << context;
  const GatewayError& error = *failure.gateway_error;
  EXPECT_STREQ(error.what(), "Gateway request failed") << context;
  EXPECT_EQ(error.provider(), provider) << context;
  EXPECT_EQ(error.status_code(), std::nullopt) << context;
  EXPECT_EQ(error.trace_id(), std::nullopt) << context;
  EXPECT_EQ(error.cause(), nullptr) << context;
}

// Closing an unused transport makes no client and may be repeated, and a send on it makes none
// either. Once a transport is open, two sends share one client and one connection. After aclose it
// stays closed, so the gateway sees only those two requests.
TEST(HttpxGatewayTransport, MakesOneClientOnFirstSendAndClosesForGood) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    {
      Rig rig(gateway);
      co_await rig.transport.aclose();
      co_await rig.transport.aclose();
      EXPECT_EQ(rig.clients_made, 0);
      rig.scope->cancel();  // the closed state is reported before the signal is looked at
      try {
        co_await rig.transport.send(chat_request(), rig.scope);
        ADD_FAILURE() << "send on a closed transport";
      } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Gateway transport is closed");
      }
      EXPECT_EQ(rig.clients_made, 0);
    }
    {
      Rig rig(gateway);
      gateway.set_default_reply(Reply::event_stream({"data: a\n\n"}));
      EXPECT_EQ(co_await send_and_drain(rig, chat_request()), "data: a\n\n");
      EXPECT_EQ(co_await send_and_drain(rig, chat_request()), "data: a\n\n");
      EXPECT_EQ(rig.clients_made, 1);
      EXPECT_EQ(gateway.requests().at(0).connection, gateway.requests().at(1).connection) << "connection reused";
      co_await rig.transport.aclose();
      EXPECT_THROW(co_await rig.transport.send(chat_request(), rig.scope), StateError);
    }
    EXPECT_EQ(gateway.requests().size(), 2u);
  }());
}

// The factory's own exception reaches the caller unchanged even though the scope is already
// cancelled, so the client is requested before the signal is looked at. The failed call stored no
// client, so the next send asks the factory again and calls ends at 2.
TEST(HttpxGatewayTransport, AFailingFactoryFailsTheSendAsItIsAndIsAskedAgain) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200));
    int calls = 0;
    HttpsClientOptions options = gateway.client_options();
    HttpxGatewayTransport transport(HttpxGatewayTransport::Options{.client_factory = [&calls, options] {
      if (++calls == 1) throw std::runtime_error("factory down");
      return std::make_shared<HttpsClient>(options);
    }});
    auto cancelled = std::make_shared<CancellationScope>();
    cancelled->cancel();
    try {
      co_await transport.send(chat_request(), cancelled);
      ADD_FAILURE() << "send without a client";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "factory down");
    }
    auto open = std::make_shared<CancellationScope>();
    GatewayResponse response = co_await transport.send(chat_request(), open);
    EXPECT_EQ(response.status_code, 200);
    co_await response.close();
    EXPECT_EQ(calls, 2);
  }());
}

// Headers and form fields act as mappings keyed by exact name, where a repeated name keeps its
// first position and its last value. X-A is sent once as "3", while x-a, differing only in case,
// stays separate with "2". Host, Content-Length and Content-Type are skipped as the client adds
// them. The form sends model once as "last" ahead of language, then the file part.
TEST(HttpxGatewayTransport, SendsHeadersAndFormFieldsAsMappings) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    Rig rig(gateway);
    GatewayRequest chat = chat_request();
    chat.headers = {{"X-A", "1"}, {"x-a", "2"}, {"Authorization", "Bearer k"}, {"X-A", "3"}};
    co_await send_and_drain(rig, std::move(chat));

    GatewayRequest upload{
        .method = "POST",
        .url = gateway_url(ASR_PATH),
        .headers = bearer_headers("k", {.json_content = false}),
        .body = MultipartBody{.fields = {{"model", "first"}, {"language", "en"}, {"model", "last"}},
                              .file = {.field_name = "file", .filename = "utterance.wav", .content_type = "audio/wav",
                                       .data = Bytes::from_text("RIFF....WAVE")}}};
    co_await send_and_drain(rig, std::move(upload));

    const auto& seen = gateway.requests();
    EXPECT_EQ(seen.size(), 2u);
    HttpHeaders sent;
    for (const auto& h : seen.at(0).headers) {
      if (h.first != "Host" && h.first != "Content-Length" && h.first != "Content-Type") sent.push_back(h);
    }
    EXPECT_EQ(sent, (HttpHeaders{{"X-A", "3"}, {"x-a", "2"}, {"Authorization", "Bearer k"}}));
    EXPECT_EQ(seen.at(0).body, R"({"model":"m","stream":true,"messages":[]})");
    EXPECT_EQ(seen.at(0).target, LLM_PATH);

    auto parts = seen.at(1).form_parts();
    EXPECT_EQ(parts.size(), 3u);
    if (parts.size() == 3) {
      EXPECT_EQ(std::make_pair(parts[0].name, parts[0].data), std::make_pair(std::string("model"), std::string("last")));
      EXPECT_EQ(std::make_pair(parts[1].name, parts[1].data), std::make_pair(std::string("language"), std::string("en")));
      EXPECT_EQ(parts[2].filename, "utterance.wav");
      EXPECT_EQ(parts[2].content_type, "audio/wav");
      EXPECT_EQ(parts[2].data, "RIFF....WAVE");
    }
    EXPECT_EQ(seen.at(1).header("Authorization"), "Bearer k");
  }());
}

// The gate holds the body back, so send must return status and headers before any body bytes
// arrive. Both trace headers survive in order, and header_value picks "first". Transfer-Encoding
// belongs to the body's framing rather than the queued headers, so it is left out of the
// comparison.
TEST(HttpxGatewayTransport, HandsOverTheHeadAndAnUnreadBody) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    auto gate = std::make_shared<aio::Event>();
    gateway.enqueue(Reply(429)
                        .header("Corvane-Trace-Id", "first")
                        .header("corvane-trace-id", "second")
                        .head()
                        .stall(gate)
                        .chunk(R"({"error":{"type":"rate_limited"}})"));
    Rig rig(gateway);
    GatewayResponse response = co_await rig.transport.send(chat_request(), rig.scope);
    EXPECT_EQ(response.status_code, 429);
    EXPECT_EQ(header_value(response.headers, TRACE_HEADER), "first");
    HeaderPairs traces;
    for (const auto& h : response.headers) {
      if (h.first != "Transfer-Encoding") traces.push_back(h);
    }
    EXPECT_EQ(traces, (HeaderPairs{{"Corvane-Trace-Id", "first"}, {"corvane-trace-id", "second"}}));
    gate->set();
    EXPECT_EQ(co_await drain(std::move(response)), R"({"error":{"type":"rate_limited"}})");
  }());
}

// Closing a response whose body was never read gives up its connection, so the next request
// arrives on the gateway's second connection.
TEST(HttpxGatewayTransport, AResponseLeftUnreadIsReleasedByItsClose) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.set_default_reply(Reply::event_stream({"data: a\n\n", "data: b\n\n"}));
    Rig rig(gateway);
    GatewayResponse unread = co_await rig.transport.send(chat_request(), rig.scope);
    co_await unread.close();
    co_await unread.close();  // closing twice is harmless
    co_await send_and_drain(rig, chat_request());
    EXPECT_EQ(gateway.requests().at(1).connection, 2u) << "the unread response's connection was closed";
  }());
}

// One row of the failure table. server configures the gateway, and reply is queued when present.
// short_limit points at the HttpsClientOptions field set to SHORT, or is null to keep the
// defaults. refused sends the connection to a refusing port, and provider is the name the error
// must carry.
struct FailureCase {
  const char* name;
  TlsGatewayOptions server;
  std::optional<Reply> reply;
  double HttpsClientOptions::*short_limit;
  bool refused;
  std::string url;
  HeaderPairs extra_headers;
  std::string provider;
};

// Lets GoogleTest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpxGatewayTransportFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HttpxGatewayTransportFailure, BecomesTheProvidersRequestFailedWithoutItsCause) {
  aio::run([](const FailureCase* c) -> aio::Coro<void> {
    TlsGateway gateway(c->server);
    if (c->reply) gateway.enqueue(*c->reply);
    HttpsClientOptions options = gateway.client_options();
    // With HeadTimeOut, for example, the pointer selects read_timeout, which becomes 0.05 while
    // the reply stalls before its head, so the wait for the head ends in failure.
    if (c->short_limit != nullptr) options.*(c->short_limit) = SHORT;
    // Only the port of the gateway's connect_to is swapped, so nothing accepts the connection.
    if (c->refused) options.connect_to->port = TlsGateway::refused_port();
    Rig rig(options);
    GatewayRequest request = chat_request(c->url);
    for (const auto& h : c->extra_headers) request.headers.push_back(h);
    expect_request_failed(co_await failing_send(rig, std::move(request)), c->provider, c->name);
  }(&GetParam()));
}

const std::string CHAT = gateway_url(LLM_PATH);

// The provider follows the URL: the speech recognition path gives "asr", the speech path "tts" and
// the chat path "llm". A URL holding both the chat and the transcription markers still gives
// "asr". The URL rows use refused connections because only the provider name is checked. The
// line-break row fails on a header value carrying CR LF with no reply queued.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, HttpxGatewayTransportFailure,
    ::testing::Values(
        FailureCase{"Refused", {}, std::nullopt, nullptr, true, CHAT, {}, "llm"},
        FailureCase{"UntrustedCertificate", {.untrusted = true}, std::nullopt, nullptr, false, CHAT, {}, "llm"},
        FailureCase{"HostNameMismatch", {.host_names = {"other.test"}}, std::nullopt, nullptr, false, CHAT, {}, "llm"},
        FailureCase{"ConnectTimeOut", {.stall_handshake = true}, std::nullopt, &HttpsClientOptions::connect_timeout,
                    false, CHAT, {}, "llm"},
        FailureCase{"HeadTimeOut", {}, Reply(200).stall(), &HttpsClientOptions::read_timeout, false, CHAT, {}, "llm"},
        FailureCase{"ClosedBeforeTheHead", {}, Reply(200).close(), nullptr, false, CHAT, {}, "llm"},
        FailureCase{"HeaderValueWithLineBreak", {}, std::nullopt, nullptr, false, CHAT, {{"X-A", "a\r\nX-B: b"}}, "llm"},
        FailureCase{"SpeechRecognitionUrl", {}, std::nullopt, nullptr, true, gateway_url(ASR_PATH), {}, "asr"},
        FailureCase{"SpeechUrl", {}, std::nullopt, nullptr, true, gateway_url(TTS_PATH), {}, "tts"},
        FailureCase{"BothMarkersMeanRecognition", {}, std::nullopt, nullptr, true,
                    "https://gateway.test/chat/completions/transcriptions", {}, "asr"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// With the scope already cancelled, the client is made but no connection is opened, so the stalled
// reply goes to the second send. Cancelling once the gateway holds that request ends the send as
// cancelled and closes its connection. The third send, answered by "ok", therefore arrives on
// connection 2.
TEST(HttpxGatewayTransport, ASignalCancelledBeforeOrDuringTheHeadEndsTheExchange) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).stall());
    gateway.enqueue(Reply(200).body("ok"));
    Rig rig(gateway);

    rig.scope->cancel();  // before: nothing is sent, but the client is made
    EXPECT_TRUE((co_await failing_send(rig, chat_request())).cancelled_sentinel);
    EXPECT_EQ(rig.clients_made, 1);
    EXPECT_EQ(gateway.connections_accepted(), 0u);

    rig.scope = std::make_shared<CancellationScope>();  // during the head
    auto sending = aio::create_task(failing_send(rig, chat_request()));
    co_await gateway.wait_for_requests(1);
    rig.scope->cancel();
    EXPECT_TRUE((co_await sending).cancelled_sentinel);

    rig.scope = std::make_shared<CancellationScope>();
    EXPECT_EQ(co_await send_and_drain(rig, chat_request()), "ok");
    EXPECT_EQ(gateway.requests().at(1).connection, 2u) << "the abandoned exchange's connection was closed";
  }());
}

// Cancelling the sending task ends it as a cancelled task and leaves the scope uncancelled. The
// caller's own cancellation is not turned into the signal or into a GatewayCancelled.
TEST(HttpxGatewayTransport, TheCallersOwnCancellationPassesUnchanged) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).stall());
    Rig rig(gateway);
    auto sending = aio::create_task(rig.transport.send(chat_request(), rig.scope));
    co_await gateway.wait_for_requests(1);
    sending.cancel();
    co_await sending.ref().wait_done();
    EXPECT_TRUE(sending.cancelled());
    EXPECT_FALSE(rig.scope->cancelled());
  }());
}

// aclose runs while one body is mid-read and another send awaits its head. The waiting send fails
// as llm's plain request failure, while the body read fails with the client's HttpsError. The
// response can still be closed, and later sends get StateError.
TEST(HttpxGatewayTransport, ClosingUnderneathSendsAndReadsFailsThemThroughTheirOwnPaths) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).chunk("data: a\n\n").stall());  // a body in progress
    gateway.enqueue(Reply(200).stall());                       // a head awaited
    Rig rig(gateway);
    GatewayResponse reading = co_await rig.transport.send(chat_request(), rig.scope);
    EXPECT_TRUE(co_await reading.chunks.next());
    auto sending = aio::create_task(failing_send(rig, chat_request()));
    co_await gateway.wait_for_requests(2);

    co_await rig.transport.aclose();
    expect_request_failed(co_await sending, "llm", "send in flight");
    EXPECT_THROW(co_await reading.chunks.next(), HttpsError) << "a body read fails as the client raised it";
    co_await reading.close();
    EXPECT_THROW(co_await rig.transport.send(chat_request(), rig.scope), StateError);
  }());
}

}  // namespace
}  // namespace kelmo::core::gateway
