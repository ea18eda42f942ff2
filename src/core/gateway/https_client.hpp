#pragma once
// HttpsClient: the library's asynchronous HTTPS client, a platform piece under the gateway transport.
// HTTP/1.1 over TLS 1.2 or newer (Boost.Beast over Asio SSL and OpenSSL 3), awaited with kelmo::aio.
//
// - send() completes once the response head has arrived; the body is then read chunk by chunk as it
//   arrives (HttpsResponse::next_chunk).
// - Every wait has its own limit: connecting (resolving, TCP and the TLS handshake together), each
//   write, each read of the head and each read of the body. An exchange as a whole has none.
// - Connections are reused through a small idle pool keyed by host and port. A response read to its
//   end gives its connection back at once; a response closed or destroyed before its end, and any
//   operation that failed, timed out or was cancelled, closes its connection instead.
// - A body with neither a length nor chunked framing ends where the server closes the connection,
//   also when it closes TCP without a TLS close_notify, as many servers do; that connection is never
//   reused. Such a body therefore gets no TLS truncation detection: cut short by an attacker, it
//   reads as a shorter body. The gateway's answers rely on their own end marks there (an event
//   stream's "[DONE]"). A body with a length or chunks that ends early fails as truncated.
// - The peer certificate and host name are always verified (SNI is sent). No redirect is followed, no
//   proxy is taken from the environment, no content coding is asked for. Header names and values with
//   CR, LF or NUL are refused before anything is sent.
// Beast and Asio SSL stay out of this header: the gateway modules include it.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kelmo/aio/coro.hpp>
#include <kelmo/contracts/bytes.hpp>
#include <kelmo/error.hpp>

namespace kelmo::core::gateway {

// Header fields as (name, value) pairs in order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A failed exchange: an unusable request, connecting, TLS, writing, reading or the protocol. The
// message names the step and the host; it never carries a header value or a body.
class HttpsError : public Error {
 public:
  using Error::Error;
};

// A wait of an exchange ran past its limit.
class HttpsTimeoutError : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

// Where to connect instead of the URL's host and port. The URL, the Host header, SNI and the
// certificate check still use the URL's host (tests reach a loopback server this way).
struct HttpsEndpoint {
  std::string host;  // an address or a name
  std::uint16_t port;
};

struct HttpsClientOptions {
  double connect_timeout = 5.0;  // seconds: resolving, TCP connect and TLS handshake together
  double write_timeout = 5.0;    // seconds: each write of the request
  double read_timeout = 10.0;    // seconds: each read of the response, its head included
  std::size_t max_idle_per_host = 4;
  double idle_expiry = 30.0;  // seconds an idle connection stays reusable
  // PEM certificates that replace the system trust store (tests trust their own CA this way).
  std::optional<std::string> trusted_ca_pem = std::nullopt;
  std::optional<HttpsEndpoint> connect_to = std::nullopt;
};

// The one file part of a form-data body.
struct HttpsFormFile {
  std::string field_name;
  std::string filename;
  std::string content_type;
  Bytes data;
};

// A multipart/form-data body: text fields in order, then the file.
struct HttpsFormData {
  HttpHeaders fields;
  HttpsFormFile file;
};

struct HttpsRequest {
  std::string method;
  std::string url;  // "https://host[:port][/path][?query]"
  HttpHeaders headers;
  // No body, a JSON document (members in order) or form data. The client adds Host (unless given),
  // Content-Length and the body's Content-Type (a JSON body keeps one the caller gave; form data
  // refuses one, as its type carries the boundary).
  std::variant<std::monostate, boost::json::object, HttpsFormData> body;
};

// One streamed response. Move-only; destroying it closes it.
class HttpsResponse {
 public:
  struct Impl;
  explicit HttpsResponse(std::shared_ptr<Impl> impl) noexcept;
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;
  HttpsResponse(const HttpsResponse&) = delete;
  HttpsResponse& operator=(const HttpsResponse&) = delete;
  ~HttpsResponse();

  [[nodiscard]] int status_code() const;
  // The header fields as received: one pair per field line, in order, names in the case sent.
  [[nodiscard]] const HttpHeaders& headers() const;

  // The next piece of the body as it arrives; absent once the body has ended. One read at a time.
  // A failed or cancelled read closes the response; reading a closed response is an HttpsError.
  aio::Coro<std::optional<Bytes>> next_chunk();

  // Releases the response: a body read to its end has already given its connection back; otherwise
  // the connection is closed. Idempotent; a read in progress fails.
  void close() noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

// Shared by every send of its owner; cheap to hold by shared_ptr. Lives on one event loop.
class HttpsClient {
 public:
  // Builds the TLS context (refuses unusable trusted_ca_pem); connects nothing.
  explicit HttpsClient(HttpsClientOptions options = {});
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  ~HttpsClient();

  // Sends one request and completes once the response head has arrived. Every failure is an
  // HttpsError (an HttpsTimeoutError for a wait past its limit); cancelling the awaiting task
  // abandons the exchange and closes its connection.
  aio::Coro<HttpsResponse> send(HttpsRequest request);

  // Closes the client for good: idle connections are closed, exchanges and responses still using a
  // connection fail, and later sends are refused.
  void close() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelmo::core::gateway
