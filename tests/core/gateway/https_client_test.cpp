/*
 * Tests HttpsClient against TlsGateway, a local TLS server that plays back queued scripted replies
 * and records each request with the number of the connection it came on. Each test runs as a
 * coroutine under aio::run. send() completes once the response head has arrived, and the body is
 * then pulled with next_chunk() until it returns empty. The cases cover how requests are written,
 * interim and redirect statuses, when a connection goes back to the pool, chunked and
 * close-delimited bodies, a separate time limit for each wait, certificate checks, requests
 * refused before connecting, cancellation and close().
 */
#include "core/gateway/https_client.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <kelmo/aio.hpp>
#include <string>
#include <vector>

#include "support/tls_gateway.hpp"

namespace kelmo::core::gateway {
namespace {

using testing::Reply;
using testing::TlsGateway;
using testing::TlsGatewayOptions;

using namespace std::string_literals;

// Struck only by a wait that never ends; the waits that do end stay far below it on a busy machine.
constexpr double SHORT = 0.5;

// A POST with no body to the gateway's URL for path; most tests use the default path.
HttpsRequest post(const TlsGateway& gateway, std::string path = "/v1/audio/speech") {
  return HttpsRequest{.method = "POST", .url = gateway.url(path), .headers = {}, .body = std::monostate{}};
}

// A short limit for the wait under test only, so that the other waits never race it.
HttpsClientOptions short_limit(const TlsGateway& gateway, double HttpsClientOptions::*limit) {
  auto options = gateway.client_options();
  // limit points to a member, so one helper can shorten any of the time-limit fields;
  // &HttpsClientOptions::read_timeout sets only the read limit to SHORT and leaves the others as
  // the gateway gives them.
  options.*limit = SHORT;
  return options;
}

// Copies the bytes into a string unchanged, so bodies holding NUL or non-text bytes compare
// exactly.
std::string text(const Bytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// Reads until next_chunk() yields nothing, which the reuse test relies on to return the connection
// to the pool.
aio::Coro<std::string> read_all(HttpsResponse& response) {
  std::string body;
  while (auto chunk = co_await response.next_chunk()) body += text(*chunk);
  co_return body;
}

// The response is read to its end before it goes out of scope at the end of this coroutine.
aio::Coro<std::string> send_and_read(HttpsClient& client, HttpsRequest request) {
  HttpsResponse response = co_await client.send(std::move(request));
  co_return co_await read_all(response);
}

// Drops every header whose name matches exactly, with case, and keeps the others in order; it
// strips headers that the server or client adds on their own.
HttpHeaders without(const HttpHeaders& headers, std::string_view name) {
  HttpHeaders kept;
  for (const auto& h : headers) {
    if (h.first != name) kept.push_back(h);
  }
  return kept;
}

TEST(HttpsClient, SendCompletesAtTheHeadAndTheBodyStreamsAfterIt) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    auto gate = std::make_shared<aio::Event>();
    // The head goes out, then the reply stalls until gate is set, so send() can only have
    // completed on the head alone.
    gateway.enqueue(Reply(200)
                        .header("corvane-trace-id", "trace-1")
                        .header("X-Multi", "a")
                        .header("x-multi", "b")
                        .head()
                        .stall(gate)
                        .chunk("data: one\n\n")
                        .chunk("data: two\n\n"));
    HttpsClient client(gateway.client_options());
    HttpsRequest request = post(gateway, "/llm/v1/chat/completions?stream=1#fragment");
    // Names that differ only in case stay separate headers and keep their order.
    request.headers = {{"Authorization", "Bearer key"}, {"X-Order", "1"}, {"x-order", "2"}};
    // Members z, a, m are out of sorted order, to show the JSON body is written in insertion
    // order.
    boost::json::object body{{"z", 1}, {"a", "two"}, {"m", boost::json::array{true, nullptr, 0.7, 1.0}}};
    request.body = body;

    HttpsResponse response = co_await client.send(std::move(request));  // the body is still held back
    EXPECT_EQ(response.status_code(), 200);
    // Transfer-Encoding is left out of the comparison since it comes from the chunked framing, not
    // the scripted headers; the rest keep their order and case.
    EXPECT_EQ(without(response.headers(), "Transfer-Encoding"),
              (HttpHeaders{{"corvane-trace-id", "trace-1"}, {"X-Multi", "a"}, {"x-multi", "b"}}));
    gate->set();
    EXPECT_EQ(co_await read_all(response), "data: one\n\ndata: two\n\n");
    // Once the body has ended, next_chunk() keeps returning nothing.
    EXPECT_FALSE((co_await response.next_chunk()).has_value());

    const auto& seen = gateway.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    // The query string is sent; the fragment is not.
    EXPECT_EQ(seen.target, "/llm/v1/chat/completions?stream=1");
    EXPECT_EQ(seen.header("Host"), "gateway.test");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Accept-Encoding"), std::nullopt);
    // Apart from Host, Content-Type and Content-Length, the client sends exactly the caller's
    // headers, in order and case.
    EXPECT_EQ(without(without(without(seen.headers, "Host"), "Content-Type"), "Content-Length"),
              (HttpHeaders{{"Authorization", "Bearer key"}, {"X-Order", "1"}, {"x-order", "2"}}));
    EXPECT_EQ(seen.body, R"({"z":1,"a":"two","m":[true,null,0.7,1.0]})");  // members in order
  }());
}

// No redirect is followed and no status is turned into an exception: both come back as responses,
// and the gateway sees exactly two requests.
TEST(HttpsClient, RedirectsAndErrorStatusesComeBackAsResponses) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(302).header("Location", gateway.url("/elsewhere")));
    gateway.enqueue(Reply::json(429, R"({"error":{"type":"rate_limited"}})"));
    HttpsClient client(gateway.client_options());
    HttpsResponse moved = co_await client.send(post(gateway));
    EXPECT_EQ(moved.status_code(), 302);
    EXPECT_EQ(co_await read_all(moved), "");
    HttpsResponse limited = co_await client.send(post(gateway));
    EXPECT_EQ(limited.status_code(), 429);
    EXPECT_EQ(co_await read_all(limited), R"({"error":{"type":"rate_limited"}})");
    EXPECT_EQ(gateway.requests().size(), 2u);
  }());
}

// Interim responses precede the real one on the same connection; the next request on it must get
// its own answer. A switch of protocols is no answer to an HTTPS request.
TEST(HttpsClient, InterimResponsesAreSkippedAndASwitchOfProtocolsFails) {
  // refused marks the protocol switch, which send() must reject.
  struct Case {
    const char* name;
    std::string interim;
    bool refused;
  };
  const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"103 Early Hints", early_hints, false},
      {"two interim heads", "HTTP/1.1 100 Continue\r\n\r\n" + early_hints, false},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    aio::run([](const Case* c) -> aio::Coro<void> {
      TlsGateway gateway;
      // For the switch the reply then stalls, so nothing else ever arrives on that connection;
      // otherwise the interim heads are followed by a 200 with body 'first'.
      gateway.enqueue(c->refused ? Reply(200).raw(c->interim).stall() : Reply(200).raw(c->interim).body("first"));
      gateway.enqueue(Reply(200).body("second"));
      HttpsClient client(gateway.client_options());
      if (c->refused) {
        EXPECT_THROW(co_await client.send(post(gateway)), HttpsError) << c->name;
      } else {
        HttpsResponse response = co_await client.send(post(gateway));
        EXPECT_EQ(response.status_code(), 200) << c->name;
        EXPECT_EQ(co_await read_all(response), "first") << c->name;
      }
      // The next request must get 'second', not a head left over from the first exchange.
      EXPECT_EQ(co_await send_and_read(client, post(gateway)), "second") << c->name;
      // After skipped interim heads the connection is reused, so one is accepted in all; after the
      // refused switch it is dropped and a second is opened.
      EXPECT_EQ(gateway.connections_accepted(), c->refused ? 2u : 1u) << c->name;
    }(&c));
  }
}

// A chunk line or trailer that never ends must not grow the client's memory: the read fails soon,
// not at its time limit, and the connection is closed rather than pooled.
TEST(HttpsClient, AnEndlessChunkLineOrTrailerFailsTheReadAndClosesTheConnection) {
  // 1 << 20 = 1,048,576 bytes of '0' with no line end in them, so a client that buffered until a
  // line end would hold all of it.
  const std::string endless(1 << 20, '0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"chunk size", endless},
      {"chunk extension", "1;ext=" + endless},
      {"trailer", "0\r\nX-Trailer: " + endless},
  };
  for (const auto& [name, line] : cases) {
    aio::run([](const char* name, const std::string* line) -> aio::Coro<void> {
      TlsGateway gateway;
      // After the chunk 'a' the raw line is sent with no terminator and the reply stalls.
      gateway.enqueue(Reply(200).chunk("a").raw(*line).stall());
      gateway.enqueue(Reply(200).body("second"));
      auto options = gateway.client_options();
      // The read must fail with a plain HttpsError before this limit; if it runs into the limit,
      // it fails with a timeout and the test fails.
      options.read_timeout = 1.0;
      HttpsClient client(options);
      HttpsResponse response = co_await client.send(post(gateway));
      auto first = co_await response.next_chunk();
      EXPECT_EQ(first ? text(*first) : "", "a") << name;
      try {
        co_await response.next_chunk();
        ADD_FAILURE() << name << ": no failure";
      } catch (const HttpsTimeoutError&) {
        ADD_FAILURE() << name << ": the read ran to its time limit";
      } catch (const HttpsError&) {
      }
      EXPECT_EQ(co_await send_and_read(client, post(gateway)), "second") << name;
      // Two connections: the failed one was closed, not pooled, so the second request opened a new
      // one.
      EXPECT_EQ(gateway.connections_accepted(), 2u) << name;
    }(name, &line));
  }
}

TEST(HttpsClient, FormDataCarriesFieldsAndFileIntact) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200));
    gateway.enqueue(Reply(200));
    HttpsClient client(gateway.client_options());
    // The s literal keeps the embedded NUL and the full length; the data holds CR LF and '--', so
    // a part that is not framed correctly would come apart.
    const std::string binary = "RIFF\0\r\n--\r\n\xff\x00 data"s;
    HttpsRequest request = post(gateway, "/v1/audio/transcriptions");
    request.body = HttpsFormData{
        .fields = {{"model", "m-1"}, {"quote\"d\r\nname", "line one\r\nline two"}, {"empty", ""}},
        .file = {.field_name = "file", .filename = "utter\"ance.wav", .content_type = "audio/wav",
                 .data = Bytes::from_text(binary)}};
    // A copy sent as a second request, so the two Content-Type headers, and the boundaries in
    // them, can be compared.
    HttpsRequest again = request;
    co_await send_and_read(client, std::move(request));
    co_await send_and_read(client, std::move(again));

    auto parts = gateway.requests().at(0).form_parts();
    EXPECT_EQ(parts.size(), 4u);
    if (parts.size() == 4) {
      EXPECT_EQ(parts[0].name, "model");
      EXPECT_EQ(parts[0].data, "m-1");
      // The quote, CR and LF in the field name are percent-encoded, while the field's value keeps
      // its line break.
      EXPECT_EQ(parts[1].name, "quote%22d%0D%0Aname");  // cannot end its quoted string or its line
      EXPECT_EQ(parts[1].data, "line one\r\nline two");
      // An empty field still makes its own part.
      EXPECT_EQ(parts[2].data, "");
      EXPECT_EQ(parts[3].name, "file");
      // The filename is escaped the same way as field names.
      EXPECT_EQ(parts[3].filename, "utter%22ance.wav");
      EXPECT_EQ(parts[3].content_type, "audio/wav");
      EXPECT_EQ(parts[3].data, binary);
    }
    EXPECT_NE(gateway.requests().at(0).header("Content-Type"), gateway.requests().at(1).header("Content-Type"))
        << "each body has its own random boundary";
  }());
}

TEST(HttpsClient, ConnectionsAreReusedOnlyAfterABodyReadToItsEnd) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.set_default_reply(Reply::event_stream({"data: a\n\n", "data: b\n\n"}));
    HttpsClient client(gateway.client_options());
    std::vector<std::size_t> connections;
    // connection is the gateway's number for the connection that carried the latest request,
    // counted from 1.
    auto last_connection = [&] { return gateway.requests().back().connection; };

    co_await send_and_read(client, post(gateway));  // read to its end: the connection goes back
    connections.push_back(last_connection());
    co_await send_and_read(client, post(gateway));
    connections.push_back(last_connection());
    {
      HttpsResponse early = co_await client.send(post(gateway));  // closed before its end
      co_await early.next_chunk();
      early.close();
      connections.push_back(last_connection());
    }
    {
      HttpsResponse dropped = co_await client.send(post(gateway));  // destroyed unread
      connections.push_back(last_connection());
    }
    gateway.enqueue(Reply(200).header("Connection", "close").body("bye"));  // the server ends it
    co_await send_and_read(client, post(gateway));
    connections.push_back(last_connection());
    co_await send_and_read(client, post(gateway));
    connections.push_back(last_connection());
    // 1, 1, 1, 2, 3, 4: both full reads share connection 1; the response closed early also ran on
    // 1, which is then not returned; the dropped one needs connection 2 and loses it; the
    // 'Connection: close' reply comes on 3, which the server ends, so the last send opens 4.
    EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 2, 3, 4}));

    // Two exchanges at once need two connections; both go back to the pool afterwards.
    auto first = aio::create_task(send_and_read(client, post(gateway)));
    auto second = aio::create_task(send_and_read(client, post(gateway)));
    std::vector<aio::Task<std::string>> both{first, second};
    co_await aio::gather(std::move(both));
    co_await send_and_read(client, post(gateway));
    co_await send_and_read(client, post(gateway));
    EXPECT_EQ(gateway.connections_accepted(), 5u);
  }());
}

// Once a reply carries 'Connection: close', the client must not choose that connection for the
// next request, even though the server, stalled on gate, has not closed it yet.
TEST(HttpsClient, AConnectionTheServerEndsIsNotReusedEvenBeforeItCloses) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    auto gate = std::make_shared<aio::Event>();
    // The server announces the end of the connection but closes it only later.
    gateway.enqueue(Reply(200).header("Connection", "close").body("bye").stall(gate));
    gateway.enqueue(Reply(200).body("ok"));
    HttpsClient client(gateway.client_options());
    EXPECT_EQ(co_await send_and_read(client, post(gateway)), "bye");
    auto second = aio::create_task(send_and_read(client, post(gateway)));
    std::vector<aio::TaskRef> pending{second};
    // Gives the second exchange up to 0.5 to finish or get stuck on the announced-closing
    // connection before the gate lets the server close it.
    co_await aio::wait(std::move(pending), 0.5, aio::ALL_COMPLETED);
    gate->set();
    std::string answer;
    // A failure is turned into the string 'failed' so the assertion below reports the outcome
    // instead of throwing.
    try {
      answer = co_await second;
    } catch (const HttpsError&) {
      answer = "failed";
    }
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(gateway.connections_accepted(), 2u);
  }());
}

// The server closes TCP without a TLS close_notify right after the bytes, as Python's http.server
// over ssl does. Only a body that the close delimits ends there; its connection is not reused.
TEST(HttpsClient, ABodyDelimitedByTheCloseEndsAtATcpEndWithoutTlsClose) {
  struct Case {
    const char* name;
    std::string raw;
    // whole is true when the close is what delimits the body, false when a length or the chunked
    // framing is cut short.
    bool whole;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world", true},
      {"HTTP/1.1 with Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", true},
      {"a length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello world", false},
      {"chunks without the last one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n",
       false},
  };
  for (const Case& c : cases) {
    aio::run([](const Case* c) -> aio::Coro<void> {
      TlsGateway gateway;
      // The server ends TCP right after the raw bytes.
      gateway.enqueue(Reply(200).raw(c->raw).close());
      gateway.enqueue(Reply(200).body("next"));
      HttpsClient client(gateway.client_options());
      std::string outcome;
      try {
        outcome = co_await send_and_read(client, post(gateway));
      } catch (const HttpsError& e) {
        outcome = e.what();
      }
      if (c->whole) {
        EXPECT_EQ(outcome, "hello world") << c->name;
      } else {
        // A body cut short must fail with a message that names the truncated stream.
        EXPECT_NE(outcome.find("stream truncated"), std::string::npos) << c->name << ": " << outcome;
      }
      EXPECT_EQ(co_await send_and_read(client, post(gateway)), "next") << c->name;
      // The second request runs on connection 2 in every case, so even a whole close-delimited
      // body leaves its connection out of the pool.
      EXPECT_EQ(gateway.requests().at(1).connection, 2u) << c->name;
    }(&c));
  }
}

struct LimitCase {
  const char* name;
  TlsGatewayOptions server;
  Reply reply;
  // Points to the one time-limit field this case shortens.
  double HttpsClientOptions::*limit;
  std::size_t upload_bytes;  // a form-data body of this size
  std::size_t chunks_first;  // read before the limit strikes; none: send() itself fails
};

// Lets gtest print a case by its name.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class HttpsClientLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HttpsClientLimit, EachWaitHasItsOwnLimit) {
  aio::run([](const LimitCase* c) -> aio::Coro<void> {
    TlsGateway gateway(c->server);
    gateway.enqueue(c->reply);
    HttpsClient client(short_limit(gateway, c->limit));
    HttpsRequest request = post(gateway);
    if (c->upload_bytes > 0) {
      request.body = HttpsFormData{.fields = {},
                                   .file = {.field_name = "file", .filename = "a.wav", .content_type = "audio/wav",
                                            .data = Bytes(std::vector<std::byte>(c->upload_bytes))}};
    }
    // No chunks before the limit means the wait under test happens inside send().
    if (c->chunks_first == 0) {
      EXPECT_THROW(co_await client.send(std::move(request)), HttpsTimeoutError);
      co_return;
    }
    HttpsResponse response = co_await client.send(std::move(request));
    for (std::size_t i = 0; i < c->chunks_first; ++i) EXPECT_TRUE(co_await response.next_chunk());
    EXPECT_THROW(co_await response.next_chunk(), HttpsTimeoutError);
    EXPECT_THROW(co_await response.next_chunk(), HttpsError) << "a failed response stays failed";
  }(&GetParam()));
}

// Each case shortens only the limit of the wait that stalls: the read limit for a head that never
// comes and for a body stalled after one chunk, the connect limit for a handshake that never
// completes, and the write limit for an upload of 8 << 20 = 8,388,608 bytes that the server stops
// reading.
INSTANTIATE_TEST_SUITE_P(
    Waits, HttpsClientLimit,
    ::testing::Values(
        LimitCase{"HeadNeverComes", {}, Reply(200).stall(), &HttpsClientOptions::read_timeout, 0, 0},
        LimitCase{"BodyStopsAfterAChunk", {}, Reply(200).chunk("data: a\n\n").stall().chunk("data: b\n\n"),
                  &HttpsClientOptions::read_timeout, 0, 1},
        LimitCase{"HandshakeNeverCompletes", {.stall_handshake = true}, Reply(200),
                  &HttpsClientOptions::connect_timeout, 0, 0},
        // The server's receive window is small, so the upload outgrows every socket buffer.
        LimitCase{"ServerStopsReadingTheUpload", {.stall_reading = true}, Reply(200),
                  &HttpsClientOptions::write_timeout, 8 << 20, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The read limit covers only time spent waiting inside a read: sleeping 2 * SHORT between send()
// and the reads, twice the limit, must not fail, and both chunks still arrive.
TEST(HttpsClient, TimeBetweenReadsDoesNotCountAgainstTheReadLimit) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).chunk("a").chunk("b"));
    HttpsClient client(short_limit(gateway, &HttpsClientOptions::read_timeout));
    HttpsResponse response = co_await client.send(post(gateway));
    co_await aio::sleep(2 * SHORT);
    EXPECT_EQ(co_await read_all(response), "ab");
  }());
}

TEST(HttpsClient, ConnectsToANameThroughTheResolver) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).body("ok"));
    auto options = gateway.client_options();
    // Dialling a host name instead of an address makes the connection go through name resolution.
    options.connect_to->host = "localhost";
    HttpsClient client(options);
    EXPECT_EQ(co_await send_and_read(client, post(gateway)), "ok");
  }());
}

// A URL naming an address and a port is dialled as written, and the certificate must cover that
// address: a server certificate for names only, or for another address, is refused.
TEST(HttpsClient, ReachesTheAddressAndPortOfTheUrlAndVerifiesTheAddress) {
  struct Case {
    std::vector<std::string> host_names;
    bool reached;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, true},
      {{"gateway.test"}, false},
      {{"127.0.0.2", "localhost"}, false},
  };
  for (const Case& c : cases) {
    aio::run([](const Case* c) -> aio::Coro<void> {
      TlsGateway gateway({.host_names = c->host_names});
      gateway.enqueue(Reply(200).body("ok"));
      auto options = gateway.client_options();
      // Without connect_to the client dials the address and port written in the URL.
      options.connect_to = std::nullopt;
      HttpsClient client(options);
      const std::string origin = "https://127.0.0.1:" + std::to_string(gateway.port());
      HttpsRequest request{.method = "GET", .url = origin + "/v1/audio/speech", .headers = {}, .body = std::monostate{}};
      try {
        EXPECT_EQ(co_await send_and_read(client, std::move(request)), "ok");
        EXPECT_TRUE(c->reached) << c->host_names.front() << ": reached";
        // With an address URL the Host header carries the address and the port.
        EXPECT_EQ(gateway.requests().at(0).header("Host"), "127.0.0.1:" + std::to_string(gateway.port()));
      } catch (const HttpsError& e) {
        EXPECT_FALSE(c->reached) << c->host_names.front() << ": " << e.what();
        // A refused certificate stops the exchange before any request reaches the server.
        EXPECT_TRUE(gateway.requests().empty());
      }
    }(&c));
  }
}

// Each transport or TLS failure must raise an HttpsError that is not a timeout, and its message
// must not contain the Authorization value.
TEST(HttpsClient, TransportAndTlsFailuresAreHttpsErrorsWithoutSecrets) {
  struct Case {
    const char* name;
    TlsGatewayOptions options;
    Reply reply;
    bool refused;
    bool fails_in_body;
  };
  std::vector<Case> cases = {
      {"refused", {}, Reply(200), true, false},
      {"closed before the head", {}, Reply(200).close(), false, false},
      {"closed mid-body", {}, Reply(200).chunk("data: a\n\n").close(), false, true},
      {"untrusted certificate", {.untrusted = true}, Reply(200), false, false},
      {"host name mismatch", {.host_names = {"other.test"}}, Reply(200), false, false},
  };
  for (auto& c : cases) {
    aio::run([](Case* c) -> aio::Coro<void> {
      TlsGateway gateway(c->options);
      gateway.enqueue(c->reply);
      auto options = gateway.client_options();
      // Points the client at a port where the connection is refused.
      if (c->refused) options.connect_to->port = TlsGateway::refused_port();
      HttpsClient client(options);
      HttpsRequest request = post(gateway);
      request.headers = {{"Authorization", "Bearer sk-secret-key"}};
      std::string message;
      try {
        if (c->fails_in_body) {
          HttpsResponse response = co_await client.send(std::move(request));
          co_await read_all(response);
        } else {
          co_await client.send(std::move(request));
        }
        ADD_FAILURE() << c->name << ": no failure";
      } catch (const HttpsTimeoutError& e) {
        ADD_FAILURE() << c->name << ": unexpected time-out " << e.what();
      } catch (const HttpsError& e) {
        message = e.what();
      }
      EXPECT_EQ(message.find("sk-secret"), std::string::npos) << c->name;
      // The server records a request only when it got one before closing, before the head or
      // mid-body; a refused connection or a failed TLS check records none.
      EXPECT_EQ(gateway.requests().size(), c->fails_in_body || std::string(c->name) == "closed before the head" ? 1u : 0u)
          << c->name;
    }(&c));
  }
}

TEST(HttpsClient, UnsafeRequestsAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    HttpsRequest request;
  };
  auto with_header = [](std::string name, std::string value) {
    return HttpsRequest{.method = "POST", .url = "https://gateway.test/v1", .headers = {{std::move(name), std::move(value)}},
                        .body = std::monostate{}};
  };
  auto with_url = [](std::string url) {
    return HttpsRequest{.method = "POST", .url = std::move(url), .headers = {}, .body = std::monostate{}};
  };
  HttpsRequest bad_method = with_url("https://gateway.test/v1");
  bad_method.method = "PO ST";
  HttpsRequest form_with_type = with_header("content-type", "text/plain");
  form_with_type.body = HttpsFormData{.fields = {}, .file = {.field_name = "f", .filename = "f", .content_type = "a/b", .data = {}}};
  HttpsRequest form_type_break = with_url("https://gateway.test/v1");
  form_type_break.body = HttpsFormData{.fields = {}, .file = {.field_name = "f", .filename = "f", .content_type = "a/b\r\nX: y", .data = {}}};
  // Header names or values with CR, LF or NUL, an empty name, a framing header the client sets
  // itself, a method with a space, a caller Content-Type on form data, a line break in a part's
  // content type, and URLs that are not https, have no host, carry user info, give a port above
  // 65535 or hold a space.
  std::vector<Case> cases = {
      {"CR in a value", with_header("X-A", "a\rb")},
      {"LF in a value", with_header("X-A", "a\nInjected: 1")},
      {"NUL in a value", with_header("X-A", std::string("a\0b", 3))},
      {"LF in a name", with_header("X-A\nB", "v")},
      {"NUL in a name", with_header(std::string("X\0A", 3), "v")},
      {"empty name", with_header("", "v")},
      {"framing header", with_header("Content-Length", "0")},
      {"bad method", bad_method},
      {"form data with a caller content type", form_with_type},
      {"line break in a part's content type", form_type_break},
      {"plain http", with_url("http://gateway.test/v1")},
      {"no host", with_url("https:///v1")},
      {"user info", with_url("https://user@gateway.test/v1")},
      {"port out of range", with_url("https://gateway.test:65536/v1")},
      {"blank in the path", with_url("https://gateway.test/a b")},
  };
  aio::run([](std::vector<Case>* cases) -> aio::Coro<void> {
    TlsGateway gateway;
    HttpsClient client(gateway.client_options());
    for (auto& c : *cases) {
      EXPECT_THROW(co_await client.send(std::move(c.request)), HttpsError) << c.name;
    }
    // None of these reached the network: not one connection was accepted.
    EXPECT_EQ(gateway.connections_accepted(), 0u);
  }(&cases));
}

TEST(HttpsClient, CancellingAnExchangeClosesItsConnection) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).stall());                  // 1: cancelled while awaiting the head
    gateway.enqueue(Reply(200).chunk("a").stall());       // 2: cancelled while reading the body
    gateway.enqueue(Reply(200).body("ok"));               // 3
    HttpsClient client(gateway.client_options());

    auto sending = aio::create_task(client.send(post(gateway)));
    // Waits until the server has the request, so the cancel hits the wait for the head.
    co_await gateway.wait_for_requests(1);
    sending.cancel();
    co_await sending.ref().wait_done();
    EXPECT_TRUE(sending.cancelled());

    HttpsResponse response = co_await client.send(post(gateway));
    EXPECT_EQ(text(*co_await response.next_chunk()), "a");
    // The server holds the rest back, so the read is still waiting when its time is up and is cancelled.
    EXPECT_THROW(co_await aio::wait_for(response.next_chunk(), SHORT), aio::TimeoutError);
    // After the cancelled read, the response stays failed.
    EXPECT_THROW(co_await response.next_chunk(), HttpsError);

    EXPECT_EQ(co_await send_and_read(client, post(gateway)), "ok");
    std::vector<std::size_t> connections;
    for (const auto& r : gateway.requests()) connections.push_back(r.connection);
    // 1, 2, 3: each cancelled exchange's connection was closed, so every request needed a new one.
    EXPECT_EQ(connections, (std::vector<std::size_t>{1, 2, 3}));
  }());
}

TEST(HttpsClient, CloseEndsExchangesInFlightAndRefusesLaterSends) {
  aio::run([]() -> aio::Coro<void> {
    TlsGateway gateway;
    gateway.enqueue(Reply(200).body("idle"));
    gateway.enqueue(Reply(200).stall());
    HttpsClient client(gateway.client_options());
    co_await send_and_read(client, post(gateway));  // leaves an idle connection
    auto sending = aio::create_task(client.send(post(gateway)));
    co_await gateway.wait_for_requests(2);
    // close() fails the exchange that is waiting on its head; later sends throw without reaching
    // the server, so the gateway records only two requests.
    client.close();
    co_await sending.ref().wait_done();
    EXPECT_THROW(sending.result(), HttpsError);
    EXPECT_THROW(co_await client.send(post(gateway)), HttpsError);
    EXPECT_EQ(gateway.requests().size(), 2u);
  }());
}

}  // namespace
}  // namespace kelmo::core::gateway
