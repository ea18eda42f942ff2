/*
 * Turns each GatewayRequest into an HttpsRequest, sends it on one HttpsClient that the transport
 * makes on its first send, and wraps the HttpsResponse into a GatewayResponse. The transport and
 * every send in flight share one State through shared_ptr, and its lock orders making the client
 * against closing the transport. The chunks generator and the close function share the response.
 * Any failure of the exchange other than cancellation is replaced by a gateway error naming only
 * the provider.
 */
#include "core/gateway/transport.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/gateway/cancellation.hpp"
#include "core/gateway/errors.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::core::gateway {

namespace {

constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;
constexpr double STREAM_READ_TIMEOUT_SECONDS = 10.0;

std::shared_ptr<HttpsClient> default_client() {
  HttpsClientOptions options;
  options.connect_timeout = DEFAULT_TIMEOUT_SECONDS;
  options.write_timeout = DEFAULT_TIMEOUT_SECONDS;
  options.read_timeout = STREAM_READ_TIMEOUT_SECONDS;
  return std::make_shared<HttpsClient>(std::move(options));
}

// The provider under which a failed exchange is reported.
std::string provider_for_url(std::string_view url) {
  // The first match wins and anything else counts as "tts": a URL ending in
  // "/audio/transcriptions" reports as "asr", one ending in "/audio/speech" as "tts".
  if (url.find("transcriptions") != std::string_view::npos) return "asr";
  if (url.find("chat/completions") != std::string_view::npos) return "llm";
  return "tts";
}

// Pairs as a mapping: a later pair with exactly the same name replaces the earlier value in place.
HttpHeaders as_mapping(const std::vector<std::pair<std::string, std::string>>& pairs) {
  HttpHeaders mapping;
  // Names compare exactly, so case variants stay apart: [("A","1"),("a","2"),("A","3")] becomes
  // [("A","3"),("a","2")]. The keys view strings in `pairs`, which outlive this call.
  std::unordered_map<std::string_view, std::size_t> position;
  mapping.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    if (auto it = position.find(name); it != position.end()) {
      mapping[it->second].second = value;
    } else {
      position.emplace(name, mapping.size());
      mapping.emplace_back(name, value);
    }
  }
  return mapping;
}

// Moves the JSON body out of `request`, so it is called once per request; a multipart body is
// copied, file data included.
HttpsRequest to_https_request(GatewayRequest& request) {
  HttpsRequest built{.method = request.method, .url = request.url, .headers = as_mapping(request.headers),
                     .body = std::monostate{}};
  if (auto* multipart = std::get_if<MultipartBody>(&request.body)) {
    built.body = HttpsFormData{.fields = as_mapping(multipart->fields),
                               .file = {.field_name = multipart->file.field_name,
                                        .filename = multipart->file.filename,
                                        .content_type = multipart->file.content_type,
                                        .data = multipart->file.data}};
  } else {
    // The request is ours (taken by value): its JSON body can move, members and order unchanged.
    built.body = std::move(std::get<JsonObject>(request.body));
  }
  return built;
}

// Holding the shared response keeps it alive while the caller iterates; the generator ends when
// next_chunk reports the body's end, and a failed read propagates out of the iteration.
aio::AsyncGenerator<Bytes> body_chunks(std::shared_ptr<HttpsResponse> response) {
  while (auto chunk = co_await response->next_chunk()) co_yield std::move(*chunk);
}

// HttpsResponse::close does not wait; this only gives it the awaitable shape that
// GatewayResponse::close needs.
aio::Coro<void> close_response(std::shared_ptr<HttpsResponse> response) {
  response->close();
  co_return;
}

}  // namespace

struct HttpxGatewayTransport::State {
  HttpsClientFactory client_factory;
  std::shared_ptr<HttpsClient> client;
  bool closed = false;
  aio::Lock client_lock;  // serialises creating the client and closing the transport
};

namespace {

using TransportState = HttpxGatewayTransport::State;

aio::Coro<std::shared_ptr<HttpsClient>> get_client(std::shared_ptr<TransportState> state) {
  auto guard = co_await state->client_lock.scoped();
  // Checked before the factory, so a closed transport never builds a client. A factory that
  // returns null leaves `client` empty, so the next send calls it again.
  if (state->closed) throw StateError("Gateway transport is closed");
  if (!state->client) {
    auto client = state->client_factory();
    if (!client) throw TypeError("Gateway client factory returned no client");
    state->client = std::move(client);
  }
  co_return state->client;
}

aio::Coro<GatewayResponse> send_on(std::shared_ptr<TransportState> state, GatewayRequest request,
                                   std::shared_ptr<CancellationSignal> signal) {
  // Outside the try, so the StateError and the factory's own failures reach the caller unchanged.
  std::shared_ptr<HttpsClient> client = co_await get_client(state);
  const std::string provider = provider_for_url(request.url);
  std::shared_ptr<HttpsResponse> response;
  bool failed = false;
  try {
    HttpsRequest built = to_https_request(request);
    HttpsResponse head = co_await await_or_cancel(client->send(std::move(built)), signal);
    response = std::make_shared<HttpsResponse>(std::move(head));
  } catch (const GatewayCancelled&) {
    throw;
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failed = true;  // the failure itself is dropped: none of its text may reach the caller
  }
  if (failed) {
    // Checked after the failure, so an exchange that broke because the signal fired is reported as
    // cancellation, not as a gateway error.
    if (signal->cancelled()) throw GatewayCancelled();
    GatewayErrorOptions options{.provider = provider};
    throw gateway_error(std::move(options));
  }
  const int status_code = response->status_code();
  HeaderPairs headers = response->headers();
  // The generator and this closure each hold the response, so it lives until both are gone.
  std::function<aio::Coro<void>()> close = [response] { return close_response(response); };
  co_return GatewayResponse{.status_code = status_code,
                            .headers = std::move(headers),
                            .chunks = body_chunks(response),
                            .close = std::move(close)};
}

aio::Coro<void> close_on(std::shared_ptr<TransportState> state) {
  std::shared_ptr<HttpsClient> client;
  {
    // Marking closed and taking the client under the lock means a get_client waiting on it then
    // sees the transport closed and makes no new client; the client itself is closed after the
    // lock is released.
    auto guard = co_await state->client_lock.scoped();
    if (state->closed) co_return;
    state->closed = true;
    client = std::move(state->client);
  }
  if (client) client->close();
}

}  // namespace

HttpxGatewayTransport::HttpxGatewayTransport(Options options) : state_(std::make_shared<State>()) {
  state_->client_factory = options.client_factory ? std::move(options.client_factory) : HttpsClientFactory(default_client);
}

HttpxGatewayTransport::HttpxGatewayTransport() : HttpxGatewayTransport(Options{}) {}

HttpxGatewayTransport::~HttpxGatewayTransport() = default;

aio::Coro<GatewayResponse> HttpxGatewayTransport::send(GatewayRequest request,
                                                       std::shared_ptr<CancellationSignal> signal) {
  // The coroutine holds its own copy of state_, so a send in flight keeps the State alive even if
  // the transport is destroyed.
  return send_on(state_, std::move(request), std::move(signal));
}

aio::Coro<void> HttpxGatewayTransport::aclose() { return close_on(state_); }

}  // namespace kelmo::core::gateway
