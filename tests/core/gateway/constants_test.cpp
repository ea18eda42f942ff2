#include "core/gateway/constants.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelmo/error.hpp"

namespace kelmo::core::gateway {
namespace {

TEST(GatewayConstants, BaseUrlIsAnHttpsOriginWithoutTrailingSlash) {
  EXPECT_TRUE(GATEWAY_BASE_URL.starts_with("https://"));
  EXPECT_FALSE(GATEWAY_BASE_URL.ends_with("/"));
  EXPECT_EQ(GATEWAY_BASE_URL.find('/', 8), std::string_view::npos);
}

TEST(GatewayConstants, GatewayUrlJoinsBaseAndKnownPath) {
  for (const auto path : {ASR_PATH, LLM_PATH, TTS_PATH}) {
    EXPECT_EQ(gateway_url(path), std::string(GATEWAY_BASE_URL) + std::string(path));
  }
  EXPECT_EQ(gateway_url(LLM_PATH), std::string(GATEWAY_BASE_URL) + "/llm/v1/chat/completions");
}

TEST(GatewayConstants, GatewayUrlRefusesEveryOtherPath) {
  for (const std::string path : {"/v1/chat/completions", "/V1/audio/speech", "/v1/audio/speech/",
                                 " /v1/audio/speech", "/v1/audio/speech?x=1", "", "/"}) {
    try {
      gateway_url(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "unsupported Gateway path");
    }
  }
}

TEST(GatewayConstants, BearerHeadersCarryTheKeyAndOptionalJsonType) {
  EXPECT_EQ(bearer_headers("k-1", {.json_content = false}), (HeaderPairs{{"Authorization", "Bearer k-1"}}));
  EXPECT_EQ(bearer_headers(" k ", {.json_content = true}),
            (HeaderPairs{{"Authorization", "Bearer  k "}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(bearer_headers("", {.json_content = false}), (HeaderPairs{{"Authorization", "Bearer "}}));
}

}  // namespace
}  // namespace kelmo::core::gateway
