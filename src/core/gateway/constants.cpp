#include "core/gateway/constants.hpp"

#include "kelmo/error.hpp"

namespace kelmo::core::gateway {
namespace {

// The build must give an HTTPS origin: the API key travels to this host and nowhere else.
constexpr bool is_https_origin(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  const std::string_view host = url.substr(scheme.size());
  if (host.empty()) return false;
  for (const char c : host) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return host.front() != '.' && host.back() != '.';
}

constexpr std::string_view BASE_URL = KELMO_GATEWAY_BASE_URL;
static_assert(is_https_origin(BASE_URL),
              "KELMO_GATEWAY_BASE_URL must be https://<host> without port, path or trailing slash");

const HeaderPair& json_content_type() {
  static const HeaderPair pair{"Content-Type", "application/json"};
  return pair;
}

}  // namespace

const std::string_view GATEWAY_BASE_URL = BASE_URL;

std::string gateway_url(std::string_view path) {
  if (path != ASR_PATH && path != LLM_PATH && path != TTS_PATH) {
    throw ValueError("unsupported Gateway path");
  }
  std::string url;
  url.reserve(GATEWAY_BASE_URL.size() + path.size());
  url.append(GATEWAY_BASE_URL).append(path);
  return url;
}

HeaderPairs bearer_headers(std::string_view api_key, BearerHeaderOptions options) {
  HeaderPairs headers;
  headers.reserve(2);
  std::string authorization = "Bearer ";
  authorization.append(api_key);
  headers.emplace_back("Authorization", std::move(authorization));
  if (options.json_content) headers.push_back(json_content_type());
  return headers;
}

}  // namespace kelmo::core::gateway
