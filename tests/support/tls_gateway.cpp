/*
 * Implements the scripted HTTPS test server. Each accepted TCP connection gets its own coroutine
 * task. The task completes a TLS handshake, reads HTTP/1.1 requests one after another with Beast,
 * records each one, and answers it with a Reply taken from the queue, the responder or the
 * default. A Reply is a list of steps that play() walks in order, writing the status line and
 * headers only when the first chunk or body step needs them. The gateway and all of its tasks hold
 * one State through shared_ptr, so a task can run on after the TlsGateway is destroyed. The
 * destructor closes the acceptor and cancels every task kept in the State's task map.
 */
#include "support/tls_gateway.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include <kelmo/aio/loop.hpp>
#include <kelmo/aio/sleep.hpp>
#include <kelmo/aio/task.hpp>
#include <kelmo/aio/use_coro.hpp>
#include <kelmo/aio/wait.hpp>

#include "core/gateway/constants.hpp"
#include "support/test_pki.hpp"

namespace kelmo::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Compares ASCII letters without regard to case. The four-iterator std::equal returns false when
// the lengths differ, and the cast to unsigned char keeps std::tolower away from negative values.
bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Scans in order and returns the first match, so when a header name repeats only its first value
// is seen.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// The value of `key="..."` (or unquoted) in a header value such as Content-Disposition.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Only text after a ';' is tried, so the leading token (such as form-data) never counts as a
  // parameter. With key "name" in `form-data; name="a"; filename="b.pcm"`, the first ';' leads to
  // `name="a"`, which gives a. With key "filename", the `name=` segment fails the prefix test and
  // the scan moves on to `filename="b.pcm"`.
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    // The key must sit at the start of a parameter and be followed directly by '='. On a mismatch,
    // the next find starts just past this ';'.
    if (value.substr(pos, key.size()) != key || value.substr(pos + key.size(), 1) != "=") continue;
    std::string_view rest = value.substr(pos + key.size() + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t end = rest.find('"', 1);
      // A quoted value runs to the next double quote; if none follows, the header is refused.
      if (end == std::string_view::npos) throw std::runtime_error("unterminated quoted parameter");
      return std::string(rest.substr(1, end - 1));
    }
    // An unquoted value runs to the next ';', or to the end when find returns npos.
    return std::string(rest.substr(0, rest.find(';')));
  }
  // nullopt when no parameter carries this key.
  return std::nullopt;
}

}  // namespace

// ---- Reply ---------------------------------------------------------------------------------------

Reply Reply::event_stream(const std::vector<std::string>& events) {
  // Every event becomes a Chunk step, so the reply is sent chunked. An empty events list leaves no
  // chunk steps, and the head then carries Content-Length: 0.
  Reply reply(200);
  reply.header("Content-Type", "text/event-stream");
  for (const auto& event : events) reply.chunk(event);
  return reply;
}

// A single Body step, so head_text derives Content-Length from its size.
Reply Reply::json(int status, std::string body) {
  Reply reply(status);
  reply.header("Content-Type", "application/json");
  reply.body(std::move(body));
  return reply;
}

// Appends instead of replacing: repeated names are all sent, in the order added.
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
// In play() a Head step falls through to the head check without writing a body, so it forces the
// head out at that point; a second Head does nothing.
Reply& Reply::head() {
  steps_.emplace_back(Head{});
  return *this;
}
Reply& Reply::chunk(std::string bytes) {
  steps_.emplace_back(Chunk{std::move(bytes)});
  return *this;
}
Reply& Reply::body(std::string bytes) {
  steps_.emplace_back(Body{std::move(bytes)});
  return *this;
}
Reply& Reply::raw(std::string bytes) {
  steps_.emplace_back(Raw{std::move(bytes)});
  return *this;
}
// A null `until` makes the stall wait on the state's never-set event, which only cancellation
// ends.
Reply& Reply::stall(std::shared_ptr<aio::Event> until, std::shared_ptr<aio::Event> reached) {
  steps_.emplace_back(Stall{std::move(until), std::move(reached)});
  return *this;
}
Reply& Reply::pause(double seconds) {
  steps_.emplace_back(Pause{seconds});
  return *this;
}
Reply& Reply::note(std::function<void()> at) {
  steps_.emplace_back(Note{std::move(at)});
  return *this;
}
Reply& Reply::close() {
  steps_.emplace_back(Close{});
  return *this;
}

// A single Chunk step anywhere switches the head to Transfer-Encoding: chunked, and makes play()
// send the terminating zero-size chunk at the end.
bool Reply::chunked() const noexcept {
  return std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return std::holds_alternative<Chunk>(s); });
}

// ---- RecordedRequest -----------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

// parse throws on text that is not JSON, and as_object throws when the top-level value is not an
// object.
boost::json::object RecordedRequest::json() const { return boost::json::parse(body).as_object(); }

// Walks the body with a string_view. It first requires the opening delimiter line. For each part
// it then reads headers up to a blank line and data up to CRLF plus the delimiter. The part is
// followed either by "--\r\n", which ends the body, or by CRLF, which starts the next part. With
// boundary X, the body "--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--X--\r\n"
// gives one part, named a, with data "1".
std::vector<FormPart> RecordedRequest::form_parts() const {
  auto content_type = header("Content-Type");
  // The media type must be followed by a ';' parameter list; a bare multipart/form-data is
  // refused.
  if (!content_type || !content_type->starts_with("multipart/form-data;")) throw std::runtime_error("not form data");
  auto boundary = header_parameter(*content_type, "boundary");
  // An empty boundary is refused, since the delimiter would then be just "--".
  if (!boundary || boundary->empty()) throw std::runtime_error("no boundary");
  const std::string delimiter = "--" + *boundary;
  std::string_view rest = body;
  // The body must begin with the delimiter line itself; no preamble is accepted.
  if (!rest.starts_with(delimiter + "\r\n")) throw std::runtime_error("body does not start with the boundary");
  rest.remove_prefix(delimiter.size() + 2);
  std::vector<FormPart> parts;
  for (;;) {
    std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) throw std::runtime_error("part without header end");
    FormPart part;
    std::string_view head = rest.substr(0, head_end);
    // The `<=` lets the last header line, which has no trailing CRLF, be read, and std::min turns
    // npos into the end of the head. A part with no header lines gives one empty line with no
    // colon, so it is refused.
    for (std::size_t line_start = 0; line_start <= head.size();) {
      std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
      std::string_view line = head.substr(line_start, line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw std::runtime_error("bad part header");
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequal(line.substr(0, colon), "Content-Disposition")) {
        if (!value.starts_with("form-data;")) throw std::runtime_error("not a form-data part");
        // A part without a name parameter gets an empty name; filename stays nullopt when absent.
        part.name = header_parameter(value, "name").value_or("");
        part.filename = header_parameter(value, "filename");
      } else if (iequal(line.substr(0, colon), "Content-Type")) {
        part.content_type = std::string(value);
      }
      line_start = line_end + 2;
    }
    // Skips the header block and its blank line (the 4 bytes of "\r\n\r\n").
    rest.remove_prefix(head_end + 4);
    // The data may itself contain CRLF; only CRLF directly followed by the delimiter ends it.
    std::size_t data_end = rest.find("\r\n" + delimiter);
    if (data_end == std::string_view::npos) throw std::runtime_error("part without end");
    part.data = std::string(rest.substr(0, data_end));
    parts.push_back(std::move(part));
    // Drops the CRLF and the delimiter, leaving either "--\r\n" (the last part) or "\r\n" (another
    // part follows).
    rest.remove_prefix(data_end + 2 + delimiter.size());
    // The closing line must be the very end of the body; any trailing text fails the CRLF check
    // below.
    if (rest == "--\r\n") return parts;
    if (!rest.starts_with("\r\n")) throw std::runtime_error("bad boundary line");
    rest.remove_prefix(2);
  }
}

// ---- TlsGateway ----------------------------------------------------------------------------------

struct TlsGateway::State {
  // Copied from the constructor argument; stall_handshake, stall_reading and untrusted are read
  // from here later.
  TlsGatewayOptions options;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::deque<Reply> replies;
  // Used for any request when the queue is empty and no responder is set; set_default_reply
  // replaces it.
  Reply default_reply = Reply::json(500, R"({"error":{"type":"no_scripted_reply"}})");
  TlsGateway::Responder responder;
  std::vector<RecordedRequest> requests;
  // Only grows. Its pre-incremented value numbers connections from 1, leaving key 0 free for the
  // acceptor task.
  std::size_t accepted = 0;
  // Incremented on accept and decremented when serve_connection finishes.
  std::size_t open = 0;
  // Set and cleared at once, so it wakes only the coroutines waiting at that moment; waiters
  // recheck their condition in a loop.
  aio::Event request_arrived;
  aio::Event connection_ended;
  // Never set: waits on it end only through cancellation.
  aio::Event never;
  // Connection tasks remove their own entry when they finish.
  std::unordered_map<std::size_t, aio::TaskRef> tasks;  // 0: the acceptor
  bool stopped = false;

  // The acceptor takes its executor from the running loop, so a State must be built on that loop.
  explicit State(TlsGatewayOptions opts)
      : options(std::move(opts)), acceptor(aio::get_running_loop().executor()) {}
};

namespace {

using GatewayState = TlsGateway::State;
using ServerStream = ssl::stream<tcp::socket>;

// Builds the status line, then the headers in the order given, then exactly one framing header. It
// uses Transfer-Encoding: chunked when there is any Chunk step, and otherwise Content-Length as
// the sum of all Body steps: body("ab").body("cde") gives Content-Length: 5. Raw bytes are not
// counted.
std::string head_text(const Reply& reply) {
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status()))));
  std::string text = "HTTP/1.1 " + std::to_string(reply.status()) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
  for (const auto& [name, value] : reply.headers()) text += name + ": " + value + "\r\n";
  if (reply.chunked()) {
    text += "Transfer-Encoding: chunked\r\n";
  } else {
    std::size_t length = 0;
    for (const auto& step : reply.steps()) {
      if (auto* body = std::get_if<Reply::Body>(&step)) length += body->bytes.size();
    }
    text += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  return text + "\r\n";
}

// `text` is taken by value, so the bytes live in the coroutine frame until async_write completes,
// even when the caller passed a temporary.
aio::Coro<void> write_text(ServerStream& stream, std::string text) {
  co_await net::async_write(stream, net::buffer(text), aio::use_coro);
}

// Holding `state` keeps `never` alive for as long as this wait is suspended.
aio::Coro<void> wait_event(std::shared_ptr<GatewayState> state, std::shared_ptr<aio::Event> until) {
  aio::Event& event = until ? *until : state->never;
  co_await event.wait();
}

aio::Coro<void> wait_seconds(double seconds) { co_await aio::sleep(seconds); }

// The caller passes a raw pointer and must keep the socket alive until this task has finished. A
// connection error ends the wait just as readable data does.
aio::Coro<void> wait_readable(tcp::socket* socket) {
  try {
    co_await socket->async_wait(tcp::socket::wait_read, aio::use_coro);
  } catch (const boost::system::system_error&) {
    // A broken connection counts as a client that left.
  }
}

// Runs `wait` unless the client hangs up first. A client sends nothing while its answer is on the
// way, so a readable socket means it left (a FIN or a TLS close). True when it left.
aio::Coro<bool> unless_client_leaves(tcp::socket& socket, aio::Coro<void> wait) {
  // Both run as tasks, so the wait and the watch proceed side by side.
  auto waiting = aio::create_task(std::move(wait), "tls-gateway-wait");
  auto watching = aio::create_task(wait_readable(&socket), "tls-gateway-watch");
  std::vector<aio::TaskRef> both{waiting, watching};
  std::exception_ptr failure;
  try {
    // A failure here (for example, cancellation of this coroutine) is held back so both tasks can
    // be stopped before it is rethrown.
    co_await aio::wait(both, std::nullopt, aio::FIRST_COMPLETED);
  } catch (...) {
    failure = std::current_exception();
  }
  // "Left" means the watcher won while the real wait had not finished. If both are done, the wait
  // counts as completed. If the wait itself failed, the result is false and the failure is
  // rethrown.
  const bool left = !failure && !waiting.done();
  waiting.cancel();
  watching.cancel();
  co_await aio::wait(both);  // the watcher refers to the socket
  if (failure) std::rethrow_exception(failure);
  co_return left;
}

// Plays one reply; false when the connection must end.
aio::Coro<bool> play(std::shared_ptr<GatewayState> state, ServerStream& stream, const Reply& reply) {
  bool head_sent = false;
  for (const auto& step : reply.steps()) {
    // Closes the TCP socket under the TLS stream, so no TLS close is sent. The false result makes
    // serve_connection stop reading.
    if (std::holds_alternative<Reply::Close>(step)) {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      co_return false;
    }
    if (const auto* stall = std::get_if<Reply::Stall>(&step)) {
      // Set before waiting, so a test that awaits `reached` knows every earlier write has
      // completed and the stall has begun.
      if (stall->reached) stall->reached->set();
      const bool left = co_await unless_client_leaves(stream.next_layer(), wait_event(state, stall->until));
      if (left) co_return false;
      continue;
    }
    if (const auto* pause = std::get_if<Reply::Pause>(&step)) {
      const bool left = co_await unless_client_leaves(stream.next_layer(), wait_seconds(pause->seconds));
      if (left) co_return false;
      continue;
    }
    if (const auto* note = std::get_if<Reply::Note>(&step)) {
      // Runs synchronously on the loop; an empty function is skipped.
      if (note->at) note->at();
      continue;
    }
    if (const auto* raw = std::get_if<Reply::Raw>(&step)) {
      // Raw bytes skip the head logic, so raw steps added before any chunk or body go out ahead of
      // the status line.
      co_await write_text(stream, raw->bytes);
      continue;
    }
    // Any remaining step kind (Head, Chunk or Body) first sends the head if it has not gone out
    // yet.
    if (!head_sent) {
      head_sent = true;
      co_await write_text(stream, head_text(reply));
    }
    if (const auto* chunk = std::get_if<Reply::Chunk>(&step)) {
      if (chunk->bytes.empty()) continue;  // an empty chunk would end the body
      char size[20];
      // The chunk size is written in hex: 10 bytes give "a\r\n". Twenty characters hold the 16 hex
      // digits of a 64-bit size plus CRLF and the terminator.
      std::snprintf(size, sizeof size, "%zx\r\n", chunk->bytes.size());
      co_await write_text(stream, size + chunk->bytes + "\r\n");
    } else if (const auto* body = std::get_if<Reply::Body>(&step)) {
      co_await write_text(stream, body->bytes);
    }
  }
  // A reply with no Head, Chunk or Body step still sends its head here. For example, Reply(204)
  // with no steps gives a head with Content-Length: 0.
  if (!head_sent) co_await write_text(stream, head_text(reply));
  if (reply.chunked()) co_await write_text(stream, "0\r\n\r\n");
  auto connection = find_header(reply.headers(), "Connection");
  // Only the first Connection header counts, compared without regard to case; any other value
  // keeps the connection for the next request.
  co_return !(connection && iequal(*connection, "close"));
}

aio::Coro<Reply> respond(std::shared_ptr<GatewayState> state) {
  // The copy keeps the callable alive even if set_responder replaces state->responder while this
  // coroutine is suspended.
  const TlsGateway::Responder responder = state->responder;  // may be replaced while it runs
  // The request just pushed by serve_connection: nothing suspends between that push and this copy.
  RecordedRequest request = state->requests.back();
  try {
    // An exception derived from std::exception becomes the 500 below; other exception types
    // propagate.
    co_return co_await responder(std::move(request));
  } catch (const std::exception&) {
    // Answered below: no co_await inside a handler.
  }
  co_return Reply::json(500, R"({"error":{"type":"responder_failed"}})");
}

aio::Coro<void> serve_connection(std::shared_ptr<GatewayState> state, std::shared_ptr<tcp::socket> socket,
                                 std::size_t number) {
  // The socket is moved into the TLS stream; the shared_ptr from accept_loop is left holding a
  // moved-from socket.
  ServerStream stream(std::move(*socket), state->tls);
  std::exception_ptr failure;
  try {
    // The connection is accepted, but the handshake is never answered until the task is cancelled.
    if (state->options.stall_handshake) co_await state->never.wait();
    co_await stream.async_handshake(ssl::stream_base::server, aio::use_coro);
    if (state->options.stall_reading) co_await state->never.wait();
    // Declared outside the loop, so bytes read beyond one request stay buffered for the next
    // parser.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser for each request, since one parser handles one message.
      http::request_parser<http::string_body> parser;
      // Raises the body limit to 256 MiB so that large uploads are read whole.
      parser.body_limit(256 * 1024 * 1024);
      // End of stream and read errors throw system_error, which ends the connection below.
      co_await http::async_read(stream, buffer, parser, aio::use_coro);
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.connection = number;
      state->requests.push_back(std::move(request));
      state->request_arrived.set();
      state->request_arrived.clear();
      // The default reply is copied first; a queued reply takes precedence, then the responder.
      Reply reply = state->default_reply;
      if (!state->replies.empty()) {
        reply = std::move(state->replies.front());
        state->replies.pop_front();
      } else if (state->responder) {
        reply = co_await respond(state);
      }
      const bool keep_open = co_await play(state, stream, reply);
      if (!keep_open) break;
    }
  } catch (const boost::system::system_error&) {
    // The client went away or refused the handshake: the connection just ends.
  }
  // Runs after a break or a caught network error. It closes the socket, lowers the open count,
  // wakes wait_for_open_connections and removes this task's entry from the map.
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  --state->open;
  state->connection_ended.set();
  state->connection_ended.clear();
  state->tasks.erase(number);
}

aio::Coro<void> accept_loop(std::shared_ptr<GatewayState> state) {
  try {
    for (;;) {
      // Each socket is made on the running loop's executor and shared with the connection
      // coroutine.
      auto socket = std::make_shared<tcp::socket>(aio::get_running_loop().executor());
      co_await state->acceptor.async_accept(*socket, aio::use_coro);
      // Disables Nagle's algorithm so small writes such as chunk lines go out immediately.
      socket->set_option(tcp::no_delay(true));
      std::size_t number = ++state->accepted;
      ++state->open;
      // A connection task can outlive the gateway, because it holds its own copy of `state`.
      state->tasks.emplace(number, aio::create_task(serve_connection(state, socket, number), "tls-gateway-connection"));
    }
  } catch (const boost::system::system_error&) {
    // The acceptor was closed.
  }
}

}  // namespace

TlsGateway::TlsGateway(TlsGatewayOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // untrusted picks the CA that no test client trusts.
  const auto& ca = state_->options.untrusted ? untrusted_test_ca() : trusted_test_ca();
  const auto& given = state_->options.host_names;
  TlsIdentity identity = ca.issue(given.empty() ? default_host_names() : given);
  // The PEM certificate and key issued for the host names become the server's TLS identity.
  state_->tls.use_certificate_chain(net::buffer(identity.certificate_pem));
  state_->tls.use_private_key(net::buffer(identity.private_key_pem), ssl::context::pem);
  // Listens on loopback only; port 0 asks the system for a free port, which port() reads back.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), state_->options.port);
  state_->acceptor.open(endpoint.protocol());
  // A server started again on its port must not wait for the last run's closed connections to expire.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A server that stops reading must stop a client's writes soon: keep its receive window small.
  if (state_->options.stall_reading) state_->acceptor.set_option(tcp::socket::receive_buffer_size(4096));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // The acceptor task is filed under key 0.
  state_->tasks.emplace(0, aio::create_task(accept_loop(state_), "tls-gateway-accept"));
}

// Closing the acceptor makes the pending async_accept fail, which ends accept_loop. The tasks are
// moved out first, so a connection that erases its own entry as it finishes does not change the
// map being iterated here.
TlsGateway::~TlsGateway() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  auto tasks = std::move(state_->tasks);
  for (auto& [number, task] : tasks) task.cancel();
}

// Reads the bound endpoint, so with port 0 this is the port the system actually chose.
std::uint16_t TlsGateway::port() const noexcept { return state_->acceptor.local_endpoint().port(); }

// The client trusts only the trusted CA, even for a gateway built with untrusted, so such a
// gateway's handshake fails for this client. connect_to sends the TCP connection to the loopback
// port while the request URL keeps its own host.
core::gateway::HttpsClientOptions TlsGateway::client_options() const {
  core::gateway::HttpsClientOptions options;
  options.trusted_ca_pem = trusted_test_ca().certificate_pem();
  options.connect_to = core::gateway::HttpsEndpoint{.host = "127.0.0.1", .port = port()};
  return options;
}

// Always uses the host gateway.test, which default_host_names covers.
std::string TlsGateway::url(std::string_view path) const { return "https://gateway.test" + std::string(path); }

void TlsGateway::enqueue(Reply reply) { state_->replies.push_back(std::move(reply)); }
void TlsGateway::set_default_reply(Reply reply) { state_->default_reply = std::move(reply); }
void TlsGateway::set_responder(Responder responder) { state_->responder = std::move(responder); }
const std::vector<RecordedRequest>& TlsGateway::requests() const noexcept { return state_->requests; }
std::size_t TlsGateway::connections_accepted() const noexcept { return state_->accepted; }
std::size_t TlsGateway::open_connections() const noexcept { return state_->open; }

// Selects the same CA the constructor chose, based on the untrusted option.
const std::string& TlsGateway::ca_certificate_pem() const noexcept {
  return (state_->options.untrusted ? untrusted_test_ca() : trusted_test_ca()).certificate_pem();
}

// The shared_ptr copy keeps the state alive while suspended. The loop recheck is needed because
// each wake-up follows a single request. A count of 0 returns at once.
aio::Coro<void> TlsGateway::wait_for_requests(std::size_t count) {
  auto state = state_;
  while (state->requests.size() < count) co_await state->request_arrived.wait();
}

// Same pattern as wait_for_requests: each ended connection wakes the loop, which rechecks the open
// count.
aio::Coro<void> TlsGateway::wait_for_open_connections(std::size_t count) {
  auto state = state_;
  while (state->open > count) co_await state->connection_ended.wait();
}

// Binds port 0 on a separate io_context, reads the port the system chose, and closes the probe, so
// nothing listens there afterwards.
std::uint16_t TlsGateway::refused_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  return port;
}

std::vector<std::string> TlsGateway::default_host_names() {
  std::string_view base = core::gateway::GATEWAY_BASE_URL;
  base.remove_prefix(base.find("://") + 3);
  base = base.substr(0, base.find(':'));  // the host without its port
  return {"gateway.test", std::string(base), "127.0.0.1"};
}

}  // namespace kelmo::testing
