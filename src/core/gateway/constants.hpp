#pragma once
// Fixed facts by which the client reaches the gateway: its one base URL, the three endpoint paths,
// the trace header, and the builders of an endpoint URL and of a request's authorisation headers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo::core::gateway {

// One HTTP header as (name, value).
using HeaderPair = std::pair<std::string, std::string>;
// An ordered set of headers in which a name may repeat; the order is kept as built or received.
using HeaderPairs = std::vector<HeaderPair>;

// Scheme and host of the gateway, fixed when the library is built (no port, path or trailing slash).
extern const std::string_view GATEWAY_BASE_URL;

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
