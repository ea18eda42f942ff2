/*
 * Tests GatewayStageBuilders, which makes VAD stages through an injected factory and gateway ASR,
 * LLM and TTS stages over a transport. The first gateway build fixes the API key. A later build
 * with a different key fails and leaves the fixed key unchanged, while VAD builds fix no key.
 * Table-driven cases run sequences of builds and read each stage's transport back through
 * test-access helpers. With a given transport, every stage must share it; without one, each stage
 * must get its own. Two further tests cover a factory that throws and one that is empty.
 */
#include "core/stages/gateway/builders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gateway/models.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/error.hpp"
#include "support/failure.hpp"
#include "support/gateway_stage_access.hpp"
#include "support/scripted_stages.hpp"
#include "support/scripted_transport.hpp"

namespace kelmo::core::stages::gateway {

struct GatewayStageBuildersTestAccess {
  // nullopt means no gateway build has fixed a key yet.
  static const std::optional<std::string>& api_key(const GatewayStageBuilders& builders) { return builders.api_key_; }
};

namespace {

using testing::failure_of;

enum class Build { vad, asr, llm, tts };

struct Step {
  Build build;
  std::string key = {};
  // Compared against failure_of's text for the build.
  std::string failure = {};  // failure_of's form; empty: the build succeeds
};

struct BuildersCase {
  std::string name;
  bool with_transport;
  std::vector<Step> steps;
  // nullopt when no gateway build succeeded.
  std::optional<std::string> fixed_key;  // the key fixed at the end

  // Lets gtest print a failing parameter by its name alone.
  friend void PrintTo(const BuildersCase& c, std::ostream* os) { *os << c.name; }
};

// Exact failure text for a gateway build whose key differs from the fixed one.
constexpr const char* ONE_KEY = "ValueError: managed Gateway stages require one API key";

std::vector<BuildersCase> builders_cases() {
  return {
      {"SameKeyThreeTimes",
       true,
       {{Build::asr, "k-1"}, {Build::llm, "k-1"}, {Build::tts, "k-1"}},
       "k-1"},
      {"DifferentKeyRefusedFirstStays",
       true,
       {{Build::asr, "k-1"}, {Build::llm, "k-2", ONE_KEY}, {Build::tts, "k-1"}, {Build::llm, "k-1"}},
       "k-1"},
      {"EmptyFirstKeyIsFixed",
       true,
       {{Build::asr, ""}, {Build::llm, "k-1", ONE_KEY}, {Build::llm, ""}, {Build::tts, ""}},
       ""},
      {"VadBuildsFixNoKey",
       true,
       {{Build::vad}, {Build::asr, "any"}, {Build::vad}, {Build::llm, "any"}, {Build::tts, "other", ONE_KEY}},
       "any"},
      {"VadAloneLeavesKeyOpen", true, {{Build::vad}, {Build::vad}}, std::nullopt},
      {"NoTransport", false, {{Build::asr, "k"}, {Build::llm, "k"}, {Build::tts, "k"}}, "k"},
  };
}

class GatewayStageBuildersCases : public ::testing::TestWithParam<BuildersCase> {};

TEST_P(GatewayStageBuildersCases, FollowTheOneKeyRuleOverTheGivenTransport) {
  const BuildersCase& c = GetParam();
  auto given = std::make_shared<testing::ScriptedTransport>();
  std::vector<VadConfig> vad_calls;
  auto vad_stage = std::make_shared<testing::ScriptedVadStage>();
  // The factory records every config it receives, so the test can check the builders pass it
  // through unchanged.
  GatewayStageBuilders builders({.build_vad =
                                     [&](const VadConfig& config) {
                                       vad_calls.push_back(config);
                                       return vad_stage;
                                     },
                                 .transport = c.with_transport ? given : nullptr});

  std::vector<std::shared_ptr<core::gateway::GatewayTransport>> transports;
  std::size_t vad_builds = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(i);
    const std::string failure = failure_of([&] {
      switch (step.build) {
        case Build::vad: {
          // The threshold varies with the step index, so each recorded config can be matched to
          // its own step.
          const VadConfig config{.sensitivity = 0.25, .silence_threshold_ms = 40 + static_cast<int>(i)};
          EXPECT_EQ(builders.build_vad(config), vad_stage);
          ++vad_builds;
          // ASSERT returns only from the lambda, so the failure is recorded and the loop
          // continues.
          ASSERT_EQ(vad_calls.size(), vad_builds);
          EXPECT_EQ(vad_calls.back(), config);
          break;
        }
        case Build::asr:
          transports.push_back(transport_of<GatewayAsrStage, GatewayAsrStageTestAccess>(
              builders.build_asr(step.key, AsrConfig{.model = "a"})));
          break;
        case Build::llm:
          transports.push_back(transport_of<GatewayLlmStage, GatewayLlmStageTestAccess>(
              builders.build_llm(step.key, LlmConfig{.model = "l"})));
          break;
        case Build::tts:
          transports.push_back(transport_of<GatewayTtsStage, GatewayTtsStageTestAccess>(
              builders.build_tts(step.key, TtsConfig{.model = "t"})));
          break;
      }
    });
    // A refused build throws before push_back, so transports holds only the stages that were
    // built.
    EXPECT_EQ(failure, step.failure);
  }

  EXPECT_EQ(GatewayStageBuildersTestAccess::api_key(builders), c.fixed_key);
  if (c.with_transport) {
    for (const auto& transport : transports) EXPECT_EQ(transport, given);  // also: each was a gateway stage
  } else {
    // Without a given transport, each stage gets its own transport: none null, and none the unused
    // given one.
    const std::set<std::shared_ptr<core::gateway::GatewayTransport>> distinct(transports.begin(), transports.end());
    EXPECT_EQ(distinct.size(), transports.size());
    EXPECT_EQ(distinct.count(nullptr), 0U);
    EXPECT_EQ(distinct.count(given), 0U);
  }
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(GatewayStageBuilders, GatewayStageBuildersCases, ::testing::ValuesIn(builders_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(GatewayStageBuilders, FactoryFailurePassesUnchangedAndFixesNoKey) {
  // The factory rethrows this same stored exception.
  const auto failure = std::make_exception_ptr(std::runtime_error("no model"));
  GatewayStageBuilders builders({.build_vad = [&](const VadConfig&) -> std::shared_ptr<protocols::VadStage> {
    std::rethrow_exception(failure);
  }});
  const std::exception* original = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // Keeps the address of the stored exception object, to check it reaches the caller as the very
    // same object.
    original = &error;
  }
  try {
    (void)builders.build_vad(VadConfig{});
    ADD_FAILURE() << "build_vad returned";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(&error, original);  // the very object, not a copy
  }
  // A failed VAD build leaves the key unfixed.
  EXPECT_EQ(GatewayStageBuildersTestAccess::api_key(builders), std::nullopt);
}

TEST(GatewayStageBuilders, EmptyFactoryFailsWhenCalled) {
  // An empty factory is accepted at construction and fails only when called. Gateway builds still
  // succeed.
  GatewayStageBuilders builders({.build_vad = nullptr});
  EXPECT_THROW((void)builders.build_vad(VadConfig{}), std::bad_function_call);
  EXPECT_NE(builders.build_asr("k", AsrConfig{}), nullptr);
}

}  // namespace
}  // namespace kelmo::core::stages::gateway
