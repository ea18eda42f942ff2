#pragma once
// What passes between a gateway stage and the transport: request and response records, the
// transport interface, and the one case-insensitive header lookup of the gateway client.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gateway/constants.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::gateway {

// The one file part of a multipart body.
struct MultipartFile {
  std::string field_name;
  std::string filename;
  std::string content_type;
  Bytes data;

  friend bool operator==(const MultipartFile&, const MultipartFile&) = default;
};

struct MultipartBody {
  std::vector<std::pair<std::string, std::string>> fields;  // plain form fields, in sending order
  MultipartFile file;

  friend bool operator==(const MultipartBody&, const MultipartBody&) = default;
};

// A request body: sent as a JSON document or as multipart form data.
using GatewayBody = std::variant<JsonObject, MultipartBody>;

struct GatewayRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  GatewayBody body;  // a JSON body must be one that json_object just built, so nobody else shares it

  friend bool operator==(const GatewayRequest&, const GatewayRequest&) = default;
};

// A response whose head has arrived. Owned by the one task that reads `chunks` (at most once) and
// then awaits `close`, which is safe after reading all, part or none of the body.
struct GatewayResponse {
  int status_code;
  HeaderPairs headers;
  aio::AsyncGenerator<Bytes> chunks;
  std::function<aio::Coro<void>()> close;
};

// How the stages send gateway requests. `send` completes once the response's status and headers are
// known, whatever the status. A failure of the exchange while `signal` is cancelled is
// GatewayCancelled; other failures of the exchange are sanitised GatewayErrors.
class GatewayTransport {
 public:
  virtual ~GatewayTransport() = default;
  virtual aio::Coro<GatewayResponse> send(GatewayRequest request,
                                          std::shared_ptr<CancellationSignal> signal) = 0;
};

// The value of the first header whose name equals `name` under Unicode full case folding (plain
// ASCII case-insensitive comparison when both names are ASCII), unchanged; absent when none does.
std::optional<std::string> header_value(std::span<const HeaderPair> headers, std::string_view name);

// A deep copy of `value` for a request body: every object and array in it is new, so later changes
// to the caller's object do not reach the request. Member order is kept.
JsonObject json_object(const JsonObject& value);

}  // namespace kelmo::core::gateway
