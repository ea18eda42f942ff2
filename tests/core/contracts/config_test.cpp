/*
 * Tests the agent configuration types. The API key of KelmoVoiceDialogueAgentConfig can be read
 * only through detail::AgentConfigAccess, and its printed form shows it as redacted. Optional
 * settings default to absent and the greeting defaults to DisabledGreeting. LlmConfig prints its
 * extra parameters as JSON. EmotionConfig removes repeated labels and rejects blank ones.
 */
#include "kelmo/contracts/config.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kelmo {
namespace {

// Sets every required field plus a static greeting; the key text is distinctive so the print test
// can search the output for it.
KelmoVoiceDialogueAgentConfig make_config() {
  return KelmoVoiceDialogueAgentConfig({.api_key = "sk-very-secret",
                                        .asr = {.model = "asr-1"},
                                        .llm = {.model = "llm-1"},
                                        .tts = {.model = "tts-1", .voice = "aria"},
                                        .system_prompt = "Be brief.",
                                        .greeting = StaticGreeting{.text = "Hello"}});
}

TEST(KelmoVoiceDialogueAgentConfig, ApiKeyIsReadableOnlyThroughTheAccessAndNeverPrinted) {
  const auto config = make_config();
  EXPECT_EQ(detail::AgentConfigAccess::api_key(config), "sk-very-secret");
  std::ostringstream os;
  os << config;
  EXPECT_EQ(os.str().find("sk-very-secret"), std::string::npos);
  EXPECT_NE(os.str().find(R"(api_key=<redacted>)"), std::string::npos);
  EXPECT_NE(os.str().find(R"(greeting=StaticGreeting(text="Hello"))"), std::string::npos) << os.str();
}

TEST(LlmConfig, TextFormPrintsExtraParametersAsTheLibraryWritesThem) {
  std::ostringstream os;
  // Unset token limits print as null, and the extra parameters keep their insertion order, top_p
  // before seed, as the expected text shows.
  os << LlmConfig{.model = "llm-1", .extra_parameters = {{"top_p", 0.9}, {"seed", 7}}, .temperature = 0.7};
  EXPECT_EQ(os.str(), R"(LlmConfig(model="llm-1", extra_parameters={"top_p":0.9,"seed":7}, temperature=0.7, )"
                      R"(max_completion_tokens=null, max_tokens=null))");
}

TEST(KelmoVoiceDialogueAgentConfig, OptionalSettingsDefaultToAbsent) {
  const auto config = make_config();
  EXPECT_FALSE(config.vad());
  EXPECT_FALSE(config.transports());
  EXPECT_FALSE(config.history());
  EXPECT_FALSE(config.emotion());
  EXPECT_FALSE(config.barge_in());
  EXPECT_FALSE(config.camera());
  EXPECT_TRUE(config.metadata().empty());
  EXPECT_TRUE(std::holds_alternative<DisabledGreeting>(KelmoVoiceDialogueAgentConfig({.api_key = "k",
                                                                                      .asr = {.model = "a"},
                                                                                      .llm = {.model = "l"},
                                                                                      .tts = {.model = "t"}})
                                                           .greeting()));
}

TEST(EmotionConfig, DropsRepeatedLabelsAndRefusesEmptyOnes) {
  // Repeats are dropped, keeping the first occurrence and the order. The match is case-sensitive,
  // so "Calm" stays beside "calm" and only the second "calm" goes: five labels become four.
  const EmotionConfig config({.labels = std::vector<std::string>{"calm", "Calm", "calm", "unknown", "tense"}});
  EXPECT_TRUE(config.enabled());
  EXPECT_EQ(*config.labels(), (std::vector<std::string>{"calm", "Calm", "unknown", "tense"}));
  // With no labels given, labels() is empty rather than a default list.
  EXPECT_FALSE(EmotionConfig({}).labels());
  // Both an empty label and one made only of whitespace are refused, with the same message.
  for (const char* bad : {"", " \t"}) {
    try {
      EmotionConfig({.labels = std::vector<std::string>{"calm", bad}});
      ADD_FAILURE() << "accepted an empty label";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "emotion labels must not be empty");
    }
  }
}

TEST(EmotionConfig, DefaultCodesHoldTheUnknownCodeOnce) {
  EXPECT_EQ(std::count(DEFAULT_EMOTION_CODES.begin(), DEFAULT_EMOTION_CODES.end(), EMOTION_UNKNOWN_CODE), 1);
}

}  // namespace
}  // namespace kelmo
