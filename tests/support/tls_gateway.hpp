#pragma once
// TlsGateway: an in-process HTTPS server on 127.0.0.1 (an ephemeral port unless given one), run on
// the test's own event loop, that answers each request from a per-test script and records what it
// received.
//
//   TlsGateway gateway;                                   // inside aio::run
//   gateway.enqueue(Reply::event_stream({"data: a\n\n", "data: [DONE]\n\n"}));
//   gateway.enqueue(Reply(429).header("corvane-trace-id", "t-1").body(R"({"error":{"type":"x"}})"));
//   HttpsClient client(gateway.client_options());         // trusts the test CA, connects to the port
//   ...
//   co_await gateway.wait_for_requests(1);
//   gateway.requests()[0].json();
//
// A Reply is a timeline. Steps run in the order they were added: `head()` sends the status line and
// headers; `chunk()` sends one HTTP chunk (the body is then chunked); `body()` sends a whole body with
// Content-Length; `raw()` writes bytes as they are (an interim response, a broken chunk line);
// `stall()` waits for an event (or for ever); `pause()` waits a while; `note()` calls a function on
// the loop as the timeline reaches it (after the previous write has completed); `close()` drops the TCP
// connection at once, without a TLS close. The head goes out by itself before the first chunk or
// body, or at the end; a raw write, stall, pause or close before that happens before the head. A
// client that hangs up during a stall or pause ends the connection there. A finished reply keeps the
// connection for the next request unless it has a "Connection: close" header.
//
// Requests beyond the scripted queue go to the responder when one is set (it may suspend while it
// renders its answer), else get the default reply.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <kelmo/aio/coro.hpp>
#include <kelmo/aio/event.hpp>

#include "core/gateway/https_client.hpp"

namespace kelmo::testing {

using HttpHeaders = core::gateway::HttpHeaders;

class Reply {
 public:
  explicit Reply(int status = 200) : status_(status) {}

  // 200 with Content-Type "text/event-stream" and one chunk per event.
  static Reply event_stream(const std::vector<std::string>& events);
  // `status` with a JSON body of fixed length.
  static Reply json(int status, std::string body);

  // Adds a header field (names may repeat; sent in order, as written).
  Reply& header(std::string name, std::string value);
  Reply& head();
  Reply& chunk(std::string bytes);
  Reply& body(std::string bytes);
  Reply& raw(std::string bytes);
  // Waits until `until` is set; without an event, until the gateway stops. `reached`, when given, is
  // set as the wait begins.
  Reply& stall(std::shared_ptr<aio::Event> until = nullptr, std::shared_ptr<aio::Event> reached = nullptr);
  Reply& pause(double seconds);
  Reply& note(std::function<void()> at);
  Reply& close();

  struct Head {};
  struct Chunk {
    std::string bytes;
  };
  struct Body {
    std::string bytes;
  };
  struct Raw {
    std::string bytes;
  };
  struct Stall {
    std::shared_ptr<aio::Event> until;
    std::shared_ptr<aio::Event> reached;
  };
  struct Pause {
    double seconds;
  };
  struct Note {
    std::function<void()> at;
  };
  struct Close {};
  using Step = std::variant<Head, Chunk, Body, Raw, Stall, Pause, Note, Close>;

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const HttpHeaders& headers() const noexcept { return headers_; }
  [[nodiscard]] const std::vector<Step>& steps() const noexcept { return steps_; }
  [[nodiscard]] bool chunked() const noexcept;

 private:
  int status_;
  HttpHeaders headers_;
  std::vector<Step> steps_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;  // as received, in order
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of `name`, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The body as a JSON object; throws when it is not one.
  [[nodiscard]] boost::json::object json() const;
  // The parts of a multipart/form-data body, in order; throws when the body is not well-formed.
  [[nodiscard]] std::vector<FormPart> form_parts() const;
};

struct TlsGatewayOptions {
  // Names (or addresses) the server certificate is issued for; empty: default_host_names(), so the
  // library's own gateway URLs reach this server.
  std::vector<std::string> host_names = {};
  // The loopback port to listen on; 0: any free port.
  std::uint16_t port = 0;
  // The certificate comes from a CA that no test client trusts.
  bool untrusted = false;
  // Accepts TCP connections and never answers the TLS handshake.
  bool stall_handshake = false;
  // Completes the handshake and then never reads.
  bool stall_reading = false;
};

class TlsGateway {
 public:
  // Starts listening; needs the running loop.
  explicit TlsGateway(TlsGatewayOptions options = {});
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;
  // Stops accepting and drops every connection.
  ~TlsGateway();

  [[nodiscard]] std::uint16_t port() const noexcept;
  // Client options that trust the test CA and connect to this server (the URL's host is kept).
  [[nodiscard]] core::gateway::HttpsClientOptions client_options() const;
  // An https URL of this server's certificate host with `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  // The answer to the next request without one; requests beyond the queue go to the responder, or
  // get the default reply (500 unless set) when there is none.
  void enqueue(Reply reply);
  void set_default_reply(Reply reply);
  // Answers each request beyond the queue. It gets its own copy of the request, since the request
  // list may grow while it suspends; a failure it raises is answered with a 500.
  using Responder = std::function<aio::Coro<Reply>(RecordedRequest)>;
  void set_responder(Responder responder);

  [[nodiscard]] const std::vector<RecordedRequest>& requests() const noexcept;
  [[nodiscard]] std::size_t connections_accepted() const noexcept;
  // Connections accepted and not yet ended by either side.
  [[nodiscard]] std::size_t open_connections() const noexcept;
  // Completes once at least `count` requests have been received.
  aio::Coro<void> wait_for_requests(std::size_t count);
  // Completes once at most `count` connections are open.
  aio::Coro<void> wait_for_open_connections(std::size_t count);
  // The PEM certificate of the CA that issued the server certificate.
  [[nodiscard]] const std::string& ca_certificate_pem() const noexcept;

  // A loopback port on which nothing listens.
  static std::uint16_t refused_port();
  // The names the certificate covers when the options give none: "gateway.test", the host of the
  // built-in gateway URL and 127.0.0.1.
  static std::vector<std::string> default_host_names();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelmo::testing
