/*
 * Checks the Gateway URL constants and helpers: the shape of the fixed base URL, the
 * is_gateway_base_url rule over accepted and refused candidates, gateway_url joining the base with
 * the three known paths only, and bearer_headers building the authorization pair and the optional
 * JSON content-type pair.
 */
#include "core/gateway/constants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelmo/error.hpp"

namespace kelmo::core::gateway {
namespace {

TEST(GatewayConstants, BaseUrlIsAnHttpsOriginWithoutTrailingSlash) {
  EXPECT_TRUE(GATEWAY_BASE_URL.starts_with("https://"));
  EXPECT_FALSE(GATEWAY_BASE_URL.ends_with("/"));
  EXPECT_EQ(GATEWAY_BASE_URL.find('/', 8), std::string_view::npos);
}

TEST(GatewayConstants, BaseUrlRuleTakesAnHttpsHostAndAnOptionalPort) {
  struct Case {
    std::string_view url;
    bool valid;
  };
  // Accepted: a host name or dotted IPv4 address with an optional port from 1 to 65535, where a
  // lone 0 octet is allowed. Refused: port 0, above 65535, with a leading zero, non-digits or
  // empty, any path, query, fragment or user part, bracketed IPv6, a leading or trailing dot, an
  // http or uppercase scheme, blanks, IPv4 in short, integer, hex, octal or leading-zero form, an
  // octet over 255, five octets, and a final label that is all digits or reads as hex (0x1g is not
  // hex, so it passes).
  constexpr Case cases[] = {
      {"https://gateway.kelmo.example", true},
      {"https://127.0.0.1", true},
      {"https://127.0.0.1:8443", true},
      {"https://Gate-1.example:1", true},
      {"https://gateway.example:65535", true},
      {"https://gateway.example:443", true},
      {"https://10.0.0.1:8443", true},
      {"https://0.10.200.255", true},
      {"https://gateway.test", true},
      {"https://a1.example", true},
      {"https://0x.example", true},
      {"https://example.0x1g", true},
      {"https://gateway.example:0", false},
      {"https://gateway.example:65536", false},
      {"https://gateway.example:99999", false},
      {"https://gateway.example:100000", false},
      {"https://gateway.example:08443", false},
      {"https://gateway.example:44a3", false},
      {"https://gateway.example:port", false},
      {"https://gateway.example:", false},
      {"https://gateway.example:-1", false},
      {"https://gateway.example:8443/", false},
      {"https://gateway.example/", false},
      {"https://gateway.example/v1", false},
      {"https://gateway.example?x=1", false},
      {"https://gateway.example#top", false},
      {"https://user@gateway.example", false},
      {"https://[::1]:8443", false},
      {"https://.gateway.example", false},
      {"https://gateway.example.", false},
      {"https://:8443", false},
      {"https://", false},
      {"", false},
      {"http://gateway.example", false},
      {"HTTPS://gateway.example", false},
      {"https://gateway example", false},
      {"https://127.1", false},
      {"https://2130706433", false},
      {"https://0x7f000001", false},
      {"https://0X7F000001", false},
      {"https://0177.0.0.1", false},
      {"https://010.0.0.1", false},
      {"https://1.2.3.04:8443", false},
      {"https://0x7f.0.0.1", false},
      {"https://1.2.3.256", false},
      {"https://1.2.3.4.5", false},
      {"https://example.0x1f", false},
      {"https://example.0x", false},
      {"https://gateway.123", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_gateway_base_url(c.url), c.valid) << c.url;
  // The static_assert proves the check can run in constant expressions.
  static_assert(is_gateway_base_url("https://127.0.0.1:8443"), "usable in constant expressions");
  // The shipped base must itself satisfy the rule.
  EXPECT_TRUE(is_gateway_base_url(GATEWAY_BASE_URL));
}

TEST(GatewayConstants, GatewayUrlJoinsBaseAndKnownPath) {
  for (const auto path : {ASR_PATH, LLM_PATH, TTS_PATH}) {
    // The result is plain concatenation, which works because the base has no trailing slash and
    // each path starts with one.
    EXPECT_EQ(gateway_url(path), std::string(GATEWAY_BASE_URL) + std::string(path));
  }
  EXPECT_EQ(gateway_url(LLM_PATH), std::string(GATEWAY_BASE_URL) + "/llm/v1/chat/completions");
}

TEST(GatewayConstants, GatewayUrlRefusesEveryOtherPath) {
  // Near misses by case, a trailing slash, a leading blank, a query, the empty path and the root
  // are all refused.
  for (const std::string path : {"/v1/chat/completions", "/V1/audio/speech", "/v1/audio/speech/",
                                 " /v1/audio/speech", "/v1/audio/speech?x=1", "", "/"}) {
    try {
      gateway_url(path);
      // Reached only when gateway_url returned instead of throwing.
      ADD_FAILURE() << "accepted " << path;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "unsupported Gateway path");
    }
  }
}

TEST(GatewayConstants, BearerHeadersCarryTheKeyAndOptionalJsonType) {
  EXPECT_EQ(bearer_headers("k-1", {.json_content = false}), (HeaderPairs{{"Authorization", "Bearer k-1"}}));
  // The key goes in verbatim after "Bearer ", blanks included, and Content-Type comes after
  // Authorization.
  EXPECT_EQ(bearer_headers(" k ", {.json_content = true}),
            (HeaderPairs{{"Authorization", "Bearer  k "}, {"Content-Type", "application/json"}}));
  // An empty key is not rejected, so the header value is just "Bearer ".
  EXPECT_EQ(bearer_headers("", {.json_content = false}), (HeaderPairs{{"Authorization", "Bearer "}}));
}

}  // namespace
}  // namespace kelmo::core::gateway
