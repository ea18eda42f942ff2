#include "core/gateway/constants.hpp"

#include "kelmo/error.hpp"

namespace kelmo::core::gateway {
namespace {

// The build gives the origin and, from the same place, the words of its rule, so this check and the
// one at configure time read alike. An HTTPS origin only: the API key travels to this host and nowhere
// else.
constexpr std::string_view BASE_URL = KELMO_GATEWAY_BASE_URL;
static_assert(is_gateway_base_url(BASE_URL), KELMO_GATEWAY_BASE_URL_RULE);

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
