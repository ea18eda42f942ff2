#pragma once
// Fixed facts by which the client reaches the gateway: its one base URL, the three endpoint paths,
// the trace header, and the builders of an endpoint URL and of a request's authorisation headers.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo::core::gateway {

// One HTTP header as (name, value).
using HeaderPair = std::pair<std::string, std::string>;
// An ordered set of headers in which a name may repeat; the order is kept as built or received.
using HeaderPairs = std::vector<HeaderPair>;

// Scheme, host and optional port of the gateway, fixed when the library is built (no path or
// trailing slash).
extern const std::string_view GATEWAY_BASE_URL;

// True when `url` may serve as GATEWAY_BASE_URL: "https://<host>" or "https://<host>:<port>", the
// host of ASCII letters, digits, '-' and '.' (not first or last), the port 1 to 65535 written without
// leading zeros; nothing after them. The build applies the same rule when it is configured
// (cmake/KelmoGatewayBaseUrl.cmake).
constexpr bool is_gateway_base_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::size_t colon = url.find(':');
  const std::string_view host = url.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (const char c : host) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = url.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

inline constexpr std::string_view ASR_PATH = "/v1/audio/transcriptions";
inline constexpr std::string_view LLM_PATH = "/llm/v1/chat/completions";
inline constexpr std::string_view TTS_PATH = "/v1/audio/speech";
// Response header that carries the gateway's trace id of a request.
inline constexpr std::string_view TRACE_HEADER = "corvane-trace-id";

// GATEWAY_BASE_URL followed by `path`, which must be exactly one of the three path constants;
// any other path throws ValueError "unsupported Gateway path".
std::string gateway_url(std::string_view path);

struct BearerHeaderOptions {
  bool json_content;  // adds ("Content-Type", "application/json") after the authorisation header
};

// ("Authorization", "Bearer <api_key>") and, when asked for, the JSON content type. The key is
// taken unchanged and unchecked.
HeaderPairs bearer_headers(std::string_view api_key, BearerHeaderOptions options);

}  // namespace kelmo::core::gateway
