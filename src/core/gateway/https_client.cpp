#include "core/gateway/https_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include <kelmo/aio/errors.hpp>
#include <kelmo/aio/event.hpp>
#include <kelmo/aio/loop.hpp>
#include <kelmo/aio/use_coro.hpp>
#include <kelmo/aio/wait.hpp>

#include "core/json/writer.hpp"
#include "core/platform/random.hpp"

namespace kelmo::core::gateway {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

constexpr std::size_t CHUNK_BUFFER_SIZE = 16 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// Bytes read but not yet parsed: at most an unfinished head, chunk line or trailer (none legitimately
// longer than a head) plus one read of the stream (Beast reads at most 64 KiB at a time). A peer
// that sends a line without end fails the read instead of growing the buffer.
constexpr std::size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 64 * 1024;

std::chrono::steady_clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// ---- request checks ----------------------------------------------------------------------------

bool is_token(std::string_view text) {
  static constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           EXTRA.find(c) != std::string_view::npos;
  });
}

bool has_line_break_or_nul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

void check_headers(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // A name outside the token grammar (a CR, LF or NUL included) or a value with a line break or NUL
    // could smuggle a header or a second request into the connection.
    if (!is_token(name)) throw HttpsError("HTTPS request refused: invalid header name");
    if (has_line_break_or_nul(value)) throw HttpsError("HTTPS request refused: invalid header value");
    // The client frames the message itself; a second length would desynchronise a reused connection.
    if (ascii_iequal(name, "Content-Length") || ascii_iequal(name, "Transfer-Encoding")) {
      throw HttpsError("HTTPS request refused: the client sets the message framing headers");
    }
  }
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequal(h.first, name); });
}

struct Target {
  std::string host;  // lower case; an IPv6 address without brackets
  std::uint16_t port = 443;
  std::string path;  // path and query, at least "/"
  std::string host_header;
  [[nodiscard]] std::string key() const { return host + " " + std::to_string(port); }
};

Target parse_url(std::string_view url) {
  auto refuse = [] { return HttpsError("HTTPS request refused: unusable URL"); };
  constexpr std::string_view SCHEME = "https://";
  if (url.size() < SCHEME.size() || !ascii_iequal(url.substr(0, SCHEME.size()), SCHEME)) throw refuse();
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    throw refuse();
  }
  std::string_view rest = url.substr(SCHEME.size());
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  tail = tail.substr(0, tail.find('#'));  // a fragment never goes on the wire
  if (authority.find('@') != std::string_view::npos) throw refuse();

  Target target;
  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw refuse();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw refuse();
      port_text = after.substr(1);
    }
    bracketed = true;
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) throw refuse();
  if (!bracketed && host.find_first_of("[]") != std::string_view::npos) throw refuse();
  if (!port_text.empty() || authority.ends_with(':')) {
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw refuse();
    }
    unsigned long port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) throw refuse();
    target.port = static_cast<std::uint16_t>(port);
  }
  target.host.reserve(host.size());
  for (char c : host) target.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  target.path = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  target.host_header = bracketed ? "[" + target.host + "]" : target.host;
  if (target.port != 443) target.host_header += ":" + std::to_string(target.port);
  return target;
}

// ---- bodies ------------------------------------------------------------------------------------

// Quotes a form-data parameter the way browsers do, so a name can neither end its quoted string nor
// its header line.
std::string form_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// RFC 7578 body with a random boundary that occurs in none of the parts.
std::pair<std::string, std::string> encode_form_data(const HttpsFormData& form) {
  if (has_line_break_or_nul(form.file.content_type)) {
    throw HttpsError("HTTPS request refused: invalid form-data content type");
  }
  std::string_view data(reinterpret_cast<const char*>(form.file.data.data()), form.file.data.size());
  std::string boundary;
  for (;;) {
    boundary = "kelmo-" + platform::random_hex(16);
    bool clash = contains(data, boundary) || std::any_of(form.fields.begin(), form.fields.end(), [&](const auto& f) {
                   return contains(f.first, boundary) || contains(f.second, boundary);
                 });
    if (!clash) break;
  }
  std::string body;
  body.reserve(data.size() + 256 * (form.fields.size() + 1));
  for (const auto& [name, value] : form.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(name) + "\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(form.file.field_name) +
          "; filename=" + form_quoted(form.file.filename) + "\r\nContent-Type: " + form.file.content_type + "\r\n\r\n";
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

using RequestMessage = http::request<http::string_body>;

RequestMessage build_message(HttpsRequest& request, const Target& target) {
  if (!is_token(request.method)) throw HttpsError("HTTPS request refused: invalid method");
  check_headers(request.headers);
  RequestMessage message;
  message.method_string(request.method);
  message.target(target.path);
  message.version(11);
  if (!has_header(request.headers, "Host")) message.set(http::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (auto* json = std::get_if<boost::json::object>(&request.body)) {
    message.body() = core::json::write(*json);
    if (!has_header(request.headers, "Content-Type")) message.set(http::field::content_type, "application/json");
  } else if (auto* form = std::get_if<HttpsFormData>(&request.body)) {
    // The content type carries the boundary, so the caller cannot supply it.
    if (has_header(request.headers, "Content-Type")) {
      throw HttpsError("HTTPS request refused: a form-data body sets its own Content-Type");
    }
    auto [body, content_type] = encode_form_data(*form);
    message.body() = std::move(body);
    message.set(http::field::content_type, content_type);
  }
  message.prepare_payload();
  return message;
}

}  // namespace

// ---- connections and the pool ------------------------------------------------------------------

namespace {

using Stream = ssl::stream<beast::tcp_stream>;

struct Connection {
  Connection(const net::any_io_executor& executor, std::shared_ptr<ssl::context> tls, std::string key)
      : tls(std::move(tls)), stream(executor, *this->tls), key(std::move(key)) {}
  ~Connection() { close(); }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }
  void close() noexcept {
    if (!closed) {
      closed = true;
      tcp().close();
    }
  }
  // An idle HTTP/1.1 connection has nothing to read; data or an end of stream means the server has
  // closed it or broken the protocol.
  [[nodiscard]] bool quiet() {
    pollfd fd{tcp().socket().native_handle(), POLLIN, 0};
    return !closed && buffer.size() == 0 && ::poll(&fd, 1, 0) == 0;
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream
  Stream stream;
  beast::flat_buffer buffer{READ_BUFFER_LIMIT};  // bytes read past the last parsed message
  std::string key;
  double idle_since = 0;
  bool closed = false;
};

}  // namespace

struct HttpsClient::State {
  HttpsClientOptions options;
  std::shared_ptr<ssl::context> tls;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> active;
  bool closed = false;

  void drop_expired(std::vector<std::shared_ptr<Connection>>& list, double now) {
    std::erase_if(list, [&](const std::shared_ptr<Connection>& c) {
      if (now - c->idle_since <= options.idle_expiry && c->quiet()) return false;
      c->close();
      return true;
    });
  }

  std::shared_ptr<Connection> take_idle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    drop_expired(it->second, aio::get_running_loop().time());
    if (it->second.empty()) return nullptr;
    auto connection = std::move(it->second.back());  // the most recently used one
    it->second.pop_back();
    return connection;
  }

  void give_back(std::shared_ptr<Connection> connection) {
    active.erase(connection.get());
    if (closed || connection->closed || !connection->quiet()) {
      connection->close();
      return;
    }
    auto& list = idle[connection->key];
    double now = aio::get_running_loop().time();
    drop_expired(list, now);
    if (list.size() >= options.max_idle_per_host) {
      connection->close();
      return;
    }
    connection->tcp().expires_never();
    connection->idle_since = now;
    list.push_back(std::move(connection));
  }
};

namespace {

using ClientState = HttpsClient::State;

// One connection in use. Dropping it unreturned closes the connection: whatever was in flight on it
// left it in an unknown state.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<ClientState> client, std::shared_ptr<Connection> connection)
      : client_(std::move(client)), connection_(std::move(connection)) {
    client_->active.emplace(connection_.get(), connection_);
  }
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      drop();
      client_ = std::move(other.client_);
      connection_ = std::move(other.connection_);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { drop(); }

  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(connection_); }
  [[nodiscard]] const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }
  [[nodiscard]] const HttpsClientOptions& options() const noexcept { return client_->options; }

  void give_back() {
    if (connection_) client_->give_back(std::move(connection_));
    connection_ = nullptr;
  }
  void drop() noexcept {
    if (connection_) {
      connection_->close();
      client_->active.erase(connection_.get());
      connection_ = nullptr;
    }
  }

 private:
  std::shared_ptr<ClientState> client_;
  std::shared_ptr<Connection> connection_;
};

[[noreturn]] void raise_step_failure(const system_error& failure, std::string_view step, const std::string& host) {
  if (failure.code() == beast::error::timeout) throw HttpsTimeoutError("HTTPS " + std::string(step) + " timed out (" + host + ")");
  throw HttpsError("HTTPS " + std::string(step) + " failed (" + host + "): " + failure.code().message());
}

void check_open(const Connection& connection, const std::string& host) {
  if (connection.closed) throw HttpsError("HTTPS connection closed (" + host + ")");
}

// Resolution runs on Asio's resolver thread, which cannot be interrupted: the waiter waits on an event
// so that a cancellation or time-out ends its wait at once, and a late answer goes nowhere.
struct Resolution {
  explicit Resolution(const net::any_io_executor& executor) : resolver(executor) {}
  tcp::resolver resolver;
  error_code ec;
  tcp::resolver::results_type results;
  aio::Event done;
};

aio::Coro<tcp::resolver::results_type> resolve(std::string host, std::uint16_t port) {
  auto resolution = std::make_shared<Resolution>(aio::get_running_loop().executor());
  resolution->resolver.async_resolve(host, std::to_string(port),
                                     [resolution](const error_code& ec, tcp::resolver::results_type results) {
                                       resolution->ec = ec;
                                       resolution->results = std::move(results);
                                       resolution->done.set();
                                     });
  co_await resolution->done.wait();
  if (resolution->ec) throw system_error(resolution->ec);
  co_return resolution->results;
}

aio::Coro<Lease> connect(std::shared_ptr<ClientState> client, Target target) {
  const HttpsClientOptions& options = client->options;
  auto connection = std::make_shared<Connection>(aio::get_running_loop().executor(), client->tls, target.key());
  Lease lease(client, connection);  // a client closed meanwhile closes this connection too
  double deadline = aio::get_running_loop().time() + options.connect_timeout;
  auto remaining = [&] { return std::max(0.0, deadline - aio::get_running_loop().time()); };

  std::string connect_host = options.connect_to ? options.connect_to->host : target.host;
  std::uint16_t connect_port = options.connect_to ? options.connect_to->port : target.port;
  error_code not_address;
  auto address = net::ip::make_address(connect_host, not_address);
  std::vector<tcp::endpoint> endpoints;
  if (!not_address) {
    endpoints.emplace_back(address, connect_port);
  } else {
    try {
      auto results = co_await aio::wait_for(resolve(connect_host, connect_port), remaining());
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    } catch (const aio::TimeoutError&) {
      throw HttpsTimeoutError("HTTPS connect timed out (" + target.host + ")");
    } catch (const system_error& failure) {
      raise_step_failure(failure, "name resolution", target.host);
    }
    check_open(*connection, target.host);
  }

  // The certificate must name the URL's host; SNI carries names only, never an address.
  SSL* ssl = connection->stream.native_handle();
  error_code host_not_address;
  net::ip::make_address(target.host, host_not_address);
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = host_not_address.failed();
  int set = named ? X509_VERIFY_PARAM_set1_host(verify, target.host.c_str(), target.host.size())
                  : X509_VERIFY_PARAM_set1_ip_asc(verify, target.host.c_str());
  if (set != 1 || (named && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)) {
    throw HttpsError("HTTPS request refused: unusable host name");
  }
  connection->stream.set_verify_mode(ssl::verify_peer);

  try {
    // Each address in turn, under the one connect limit.
    for (std::size_t i = 0;; ++i) {
      try {
        connection->tcp().expires_after(to_duration(remaining()));
        co_await connection->tcp().async_connect(endpoints.at(i), aio::use_coro);
        break;
      } catch (const system_error& failure) {
        if (i + 1 == endpoints.size() || failure.code() == beast::error::timeout) throw;
        error_code ignored;
        connection->tcp().socket().close(ignored);
      }
      check_open(*connection, target.host);
    }
    check_open(*connection, target.host);
    // Requests and streamed answers are small writes that must not wait for earlier ones to be acknowledged.
    connection->tcp().socket().set_option(tcp::no_delay(true));
    connection->tcp().expires_after(to_duration(remaining()));
    co_await connection->stream.async_handshake(ssl::stream_base::client, aio::use_coro);
  } catch (const system_error& failure) {
    raise_step_failure(failure, "connect", target.host);
  }
  check_open(*connection, target.host);
  connection->tcp().expires_never();
  co_return lease;
}

// One read of the response into `parser`, under the read limit. A full body buffer is progress, not a
// failure.
template <class Parser>
aio::Coro<void> read_some(const std::shared_ptr<Connection>& connection, Parser& parser, double timeout) {
  connection->tcp().expires_after(to_duration(timeout));
  try {
    co_await http::async_read_some(connection->stream, connection->buffer, parser, aio::use_coro);
  } catch (const system_error& failure) {
    if (failure.code() != http::error::need_buffer) throw;
  }
  connection->tcp().expires_never();
}

// A body delimited by the connection's close ends at the TCP end also when the server sent no TLS
// close_notify, as many servers close: true when `failure` is that end and the body is now complete.
// A body with a length or chunked framing that ends early stays a failure.
template <class Parser>
bool ended_by_close(const system_error& failure, Parser& parser) {
  if (failure.code() != ssl::error::stream_truncated || !parser.is_header_done() || !parser.need_eof()) return false;
  error_code ec;
  parser.put_eof(ec);
  return !ec && parser.is_done();
}

}  // namespace

struct HttpsResponse::Impl {
  Impl(Lease lease, std::string host) : lease(std::move(lease)), host(std::move(host)) {}
  ~Impl() { lease.drop(); }

  // A parser for the next response head on the connection (a parser reads one message only).
  void expect_head(bool head_only) {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // a stream may run as long as it likes
    parser->skip(head_only);
  }

  // The body has ended: the connection may serve the next request at once, unless the server said
  // it ends the connection (it may not have closed it yet).
  void finish() {
    ended = true;
    if (parser->keep_alive()) {
      lease.give_back();
    } else {
      lease.drop();
    }
  }

  Lease lease;
  std::string host;
  std::optional<http::response_parser<http::buffer_body>> parser;
  int status = 0;
  HttpHeaders headers;
  std::array<char, CHUNK_BUFFER_SIZE> scratch{};
  bool reading = false;
  bool ended = false;
};

namespace {

using ResponseImpl = HttpsResponse::Impl;

aio::Coro<HttpsResponse> send_request(std::shared_ptr<ClientState> client, HttpsRequest request) {
  if (client->closed) throw HttpsError("HTTPS client is closed");
  Target target = parse_url(request.url);
  RequestMessage message = build_message(request, target);
  bool head_only = request.method == "HEAD";
  const HttpsClientOptions& options = client->options;

  Lease lease;
  if (auto idle = client->take_idle(target.key())) {
    lease = Lease(client, std::move(idle));
  } else {
    lease = co_await connect(client, target);
  }
  std::shared_ptr<Connection> connection = lease.connection();
  try {
    http::request_serializer<http::string_body> serializer(message);
    while (!serializer.is_done()) {
      connection->tcp().expires_after(to_duration(options.write_timeout));
      co_await http::async_write_some(connection->stream, serializer, aio::use_coro);
      check_open(*connection, target.host);
    }
    connection->tcp().expires_never();
  } catch (const system_error& failure) {
    raise_step_failure(failure, "write", target.host);
  }

  auto impl = std::make_shared<ResponseImpl>(std::move(lease), target.host);
  try {
    // Interim heads (100 Continue, 103 Early Hints) come before the final one and are skipped: taken
    // as the answer, they would leave the real answer for the next request on this connection.
    for (;;) {
      impl->expect_head(head_only);
      while (!impl->parser->is_header_done()) {
        co_await read_some(connection, *impl->parser, options.read_timeout);
        check_open(*connection, target.host);
      }
      impl->status = static_cast<int>(impl->parser->get().result_int());
      if (impl->status == 101) {
        throw HttpsError("HTTPS response refused (" + target.host + "): the server switched protocols");
      }
      if (impl->status / 100 != 1) break;
    }
  } catch (const system_error& failure) {
    raise_step_failure(failure, "read of the response head", target.host);
  }
  for (const auto& field : impl->parser->get()) {
    impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (impl->parser->is_done()) impl->finish();
  co_return HttpsResponse(std::move(impl));
}

aio::Coro<std::optional<Bytes>> read_chunk(std::shared_ptr<ResponseImpl> impl) {
  if (impl->reading) throw StateError("a read of this HTTPS response is already in progress");
  if (impl->ended) co_return std::nullopt;
  if (!impl->lease) throw HttpsError("HTTPS response is closed");
  impl->reading = true;
  std::shared_ptr<Connection> connection = impl->lease.connection();  // alive while the read runs
  auto& body = impl->parser->get().body();
  std::optional<Bytes> chunk;
  try {
    while (!impl->parser->is_done()) {
      check_open(*connection, impl->host);
      body.data = impl->scratch.data();
      body.size = impl->scratch.size();
      try {
        co_await read_some(connection, *impl->parser, impl->lease.options().read_timeout);
      } catch (const system_error& failure) {
        if (!ended_by_close(failure, *impl->parser)) throw;
      }
      check_open(*connection, impl->host);
      std::size_t size = impl->scratch.size() - body.size;
      if (size > 0) {
        chunk.emplace(std::as_bytes(std::span(impl->scratch.data(), size)));
        break;
      }
    }
  } catch (const system_error& failure) {
    impl->reading = false;
    impl->lease.drop();
    raise_step_failure(failure, "read of the response body", impl->host);
  } catch (...) {
    impl->reading = false;
    impl->lease.drop();
    throw;
  }
  impl->reading = false;
  if (impl->parser->is_done()) impl->finish();
  co_return chunk;
}

}  // namespace

HttpsResponse::HttpsResponse(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HttpsResponse::~HttpsResponse() { close(); }

int HttpsResponse::status_code() const { return impl_->status; }
const HttpHeaders& HttpsResponse::headers() const { return impl_->headers; }
aio::Coro<std::optional<Bytes>> HttpsResponse::next_chunk() { return read_chunk(impl_); }

void HttpsResponse::close() noexcept {
  if (impl_) impl_->lease.drop();
}

HttpsClient::HttpsClient(HttpsClientOptions options) : state_(std::make_shared<State>()) {
  for (double limit : {options.connect_timeout, options.write_timeout, options.read_timeout, options.idle_expiry}) {
    if (!(limit > 0)) throw ValueError("HTTPS client time limits must be positive");
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) throw HttpsError("TLS setup failed");
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  tls->set_verify_mode(ssl::verify_peer);
  try {
    if (options.trusted_ca_pem) {
      tls->add_certificate_authority(net::buffer(*options.trusted_ca_pem));
    } else {
      tls->set_default_verify_paths();
    }
  } catch (const system_error&) {
    throw ValueError("HTTPS client trust store is not usable");
  }
  state_->options = std::move(options);
  state_->tls = std::move(tls);
}

HttpsClient::~HttpsClient() { close(); }

aio::Coro<HttpsResponse> HttpsClient::send(HttpsRequest request) { return send_request(state_, std::move(request)); }

void HttpsClient::close() noexcept {
  state_->closed = true;
  for (auto& [key, list] : state_->idle) {
    for (auto& connection : list) connection->close();
  }
  state_->idle.clear();
  for (auto& [raw, weak] : state_->active) {
    if (auto connection = weak.lock()) connection->close();
  }
}

}  // namespace kelmo::core::gateway
