#pragma once
// HttpxGatewayTransport: the default GatewayTransport. Each send is one streamed HTTPS exchange over
// the library's HTTPS client, raced against the caller's cancellation signal until the response head
// has arrived; the body is handed to the caller unread. The transport checks no status, reads no
// body and closes no response: that is the work of the stages that own the responses.

#include <functional>
#include <memory>

#include "core/gateway/https_client.hpp"
#include "core/gateway/models.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::gateway {

// Makes the HTTPS client of a transport. Called once, on the transport's first send, on the event
// loop; it must not wait.
using HttpsClientFactory = std::function<std::shared_ptr<HttpsClient>()>;

class HttpxGatewayTransport final : public GatewayTransport {
 public:
  struct Options {
    // Absent: a client with the gateway's time limits (5 s for connecting and each write, 10 s for
    // each read) and the system trust store. Tests give one that trusts their own CA.
    HttpsClientFactory client_factory = nullptr;
  };

  HttpxGatewayTransport();
  explicit HttpxGatewayTransport(Options options);
  HttpxGatewayTransport(const HttpxGatewayTransport&) = delete;
  HttpxGatewayTransport& operator=(const HttpxGatewayTransport&) = delete;
  ~HttpxGatewayTransport() override;

  // Completes once the response head has arrived, whatever its status. A closed transport raises
  // StateError "Gateway transport is closed" and a failing client factory its own failure, before
  // anything else. A failure of the exchange is GatewayCancelled when the signal is cancelled by
  // then, otherwise the GatewayError "Gateway request failed" of the URL's provider, without the
  // failure attached. Cancelling the calling task abandons the exchange.
  aio::Coro<GatewayResponse> send(GatewayRequest request, std::shared_ptr<CancellationSignal> signal) override;

  // Closes the transport for good, and its client with it: exchanges and responses still on that
  // client fail through their ordinary paths. Idempotent.
  aio::Coro<void> aclose();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelmo::core::gateway
