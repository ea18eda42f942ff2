/*
 * Tests how derive_managed_config turns a KelmoVoiceDialogueAgentConfig into a DerivedAgentConfig
 * by calling a ManagedStageBuilders. RecordingBuilders stands in for the builders: it logs each
 * call and the key it was given, and can be made to throw at one named operation. The stage fakes
 * it returns throw from their streaming methods, so derivation only builds stages and never runs
 * them. The tests cover the default members of DerivedAgentConfig, copying it, its text form, the
 * order stages are built in, failure and release of built stages, settings that pass through
 * unchanged, and how emotion labels are resolved.
 */
#include "core/protocols/configuration.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmo::core::protocols {
namespace {

// Every keyed builder call must receive this key. The tests also check that it never appears in
// the printed config.
constexpr const char* API_KEY = "sk-test-7f3a91";

// The stage fakes only give the builders non-null objects to return. Their streaming methods
// throw, so any test that ran a stage during derivation would fail with a logic_error.
struct FakeVad final : VadStage {
  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk>, std::shared_ptr<CancellationSignal>) override {
    throw std::logic_error("not used");
  }
};
struct FakeAsr final : AsrStage {
  aio::AsyncGenerator<TextStageFrame> transcribe(aio::AsyncGenerator<AudioChunk>,
                                                 std::shared_ptr<CancellationSignal>) override {
    throw std::logic_error("not used");
  }
};
struct FakeLlm final : LlmStage {
  aio::AsyncGenerator<TextStageFrame> generate(std::vector<StageMessage>, std::shared_ptr<CancellationSignal>,
                                               std::optional<std::vector<command::ProviderNeutralTool>>) override {
    throw std::logic_error("not used");
  }
};
struct FakeTts final : TtsStage {
  aio::AsyncGenerator<AudioStageFrame> synthesize(aio::AsyncGenerator<std::string>,
                                                  std::shared_ptr<CancellationSignal>) override {
    throw std::logic_error("not used");
  }
};
// Passes near-end audio through unchanged and ignores everything else. Its only job is to give
// MediaTransports an aec pointer that tests can compare by identity.
struct FakeAec final : AecProcessor {
  AudioChunk process_near_end(const AudioChunk& chunk) override { return chunk; }
  void push_far_end(const AudioChunk&) override {}
  void reset(const std::string&) override {}
  void release() override {}
};
// Always reports not guarded. It exists only to make initial_playback_guard non-null when a test
// fills that member in by hand.
struct FakeGuard final : InitialPlaybackGuardControl {
  void arm(std::int64_t) override {}
  void playback_started() override {}
  void clear_generation(std::int64_t) override {}
  bool guarded() override { return false; }
  void clear() override {}
};

// Records every call with the key it was given, keeps what it built (weakly) and fails the operation
// named in `fail`.
struct RecordingBuilders final : ManagedStageBuilders {
  // Operation name at which enter throws. Left unset, it matches none of the four builder names,
  // so nothing fails.
  std::string fail;
  // Operation names in call order. Each name is pushed before the failure check, so a failing call
  // is still the last entry.
  std::vector<std::string> calls;
  // One entry per keyed builder (asr, llm, tts). build_vad takes no key and adds nothing here.
  std::vector<std::string> keys;
  // Address of the VadConfig that build_vad received, so a test can check the builder got the
  // config's own stored object rather than a copy.
  const VadConfig* vad_config = nullptr;
  // Weak so the recorder does not keep the stage alive. Once derivation throws and drops its
  // shared_ptr, expired() shows the stage was released.
  std::weak_ptr<AsrStage> built_asr;

  std::shared_ptr<VadStage> build_vad(const VadConfig& config) override {
    enter("build_vad");
    vad_config = &config;
    return std::make_shared<FakeVad>();
  }
  std::shared_ptr<AsrStage> build_asr(const std::string& api_key, const AsrConfig&) override {
    enter("build_asr", api_key);
    auto stage = std::make_shared<FakeAsr>();
    built_asr = stage;
    return stage;
  }
  std::shared_ptr<LlmStage> build_llm(const std::string& api_key, const LlmConfig&) override {
    enter("build_llm", api_key);
    return std::make_shared<FakeLlm>();
  }
  std::shared_ptr<TtsStage> build_tts(const std::string& api_key, const TtsConfig&) override {
    enter("build_tts", api_key);
    return std::make_shared<FakeTts>();
  }

 private:
  // Records the call, then the key if one was given, and only then throws. This way a failed call
  // still shows up in calls and keys.
  void enter(const std::string& operation, const std::optional<std::string>& api_key = std::nullopt) {
    calls.push_back(operation);
    if (api_key) keys.push_back(*api_key);
    if (operation == fail) throw std::runtime_error(operation + " failed");
  }
};

// Minimal valid fields: the key plus a model for each gateway stage. There is no vad, no
// transports, no emotion and no commands.
KelmoVoiceDialogueAgentConfig::Fields base_fields() {
  return {.api_key = API_KEY,
          .asr = {.model = "asr-1"},
          .llm = {.model = "llm-1"},
          .tts = {.model = "tts-1"}};
}

// Builds the public config as a temporary that dies when the call returns. Tests that inspect
// vad_config build the config themselves, so the recorded address stays valid.
DerivedAgentConfig derive(KelmoVoiceDialogueAgentConfig::Fields fields, RecordingBuilders& builders) {
  return derive_managed_config(KelmoVoiceDialogueAgentConfig(std::move(fields)), builders);
}

// Only the required members are given. The rest must default to empty optionals, null pointers, an
// empty gateway_close, and default barge_in and camera values.
TEST(DerivedAgentConfig, OptionalFieldsDefaultToAbsentOrDefaultBuilt) {
  const DerivedAgentConfig config{.stages = {},
                                  .transports = std::nullopt,
                                  .system_prompt = "be brief",
                                  .greeting = DisabledGreeting{},
                                  .history = std::nullopt,
                                  .metadata = {}};
  EXPECT_FALSE(config.commands.has_value());
  EXPECT_FALSE(config.emotion.has_value());
  EXPECT_EQ(config.playback_tracker, nullptr);
  EXPECT_EQ(config.initial_playback_guard, nullptr);
  EXPECT_FALSE(config.gateway_close);
  EXPECT_EQ(config.barge_in, BargeInConfig{});
  EXPECT_EQ(config.camera, CameraConfig{});
}

// Fills in the runtime-only members on a copy and checks that the shared members still compare
// equal to the original's. The original keeps its null playback_tracker.
TEST(DerivedAgentConfig, CopyWithSharedFieldsReplacedKeepsTheRest) {
  RecordingBuilders builders;
  auto fields = base_fields();
  fields.vad = VadConfig{};
  fields.transports = MediaTransports{.input = nullptr, .output = nullptr, .aec = std::make_shared<FakeAec>()};
  fields.barge_in = BargeInConfig{.initial_playback_guard_ms = 900};
  fields.metadata = {{"room", "kitchen"}};
  // Both vad and transports are set, so the copy carries a built vad stage and an aec pointer to
  // compare.
  const DerivedAgentConfig derived = derive(std::move(fields), builders);

  DerivedAgentConfig completed = derived;
  completed.playback_tracker = std::make_shared<media::PlaybackTracker>();
  completed.initial_playback_guard = std::make_shared<FakeGuard>();
  completed.gateway_close = []() -> aio::Coro<void> { co_return; };

  EXPECT_EQ(completed.stages, derived.stages);
  EXPECT_EQ(completed.transports, derived.transports);
  EXPECT_EQ(completed.metadata, derived.metadata);
  EXPECT_EQ(completed.barge_in.initial_playback_guard_ms, 900);
  EXPECT_EQ(completed.camera, derived.camera);
  EXPECT_EQ(derived.playback_tracker, nullptr);
  EXPECT_NE(completed.playback_tracker, nullptr);

  std::ostringstream text;
  // In the text form, runtime-only members show as <set> once filled, not as their contents.
  text << completed;
  EXPECT_NE(text.str().find("playback_tracker=<set>, initial_playback_guard=<set>, gateway_close=<set>"),
            std::string::npos)
      << text.str();
}

// The printed config must leave out the key. The emotion part shows the resolved labels: one
// custom label "calm" comes out as "calm" followed by the unknown code.
TEST(DerivedAgentConfig, TextFormNeverShowsTheApiKey) {
  RecordingBuilders builders;
  auto fields = base_fields();
  fields.emotion = EmotionConfig({.labels = std::vector<std::string>{"calm"}});
  std::ostringstream text;
  text << derive(std::move(fields), builders);
  EXPECT_EQ(text.str().find(API_KEY), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(R"(emotion=RuntimeEmotionConfig(instructions="", labels=["calm", "unknown"])"),
            std::string::npos)
      << text.str();
}

// Without vad settings, exactly three builders run, in the order asr, llm, tts, and each gets the
// same key. The runtime-only members stay empty after derivation.
TEST(DeriveManagedConfig, WithoutVoiceActivityBuildsTheThreeGatewayStages) {
  RecordingBuilders builders;
  const DerivedAgentConfig derived = derive(base_fields(), builders);
  EXPECT_EQ(builders.calls, (std::vector<std::string>{"build_asr", "build_llm", "build_tts"}));
  EXPECT_EQ(builders.keys, (std::vector<std::string>(3, API_KEY)));
  EXPECT_EQ(derived.stages.vad, nullptr);
  // Comparing with lock() proves the derived set holds the builder's very object. It also proves
  // the derived config is what keeps that object alive.
  EXPECT_EQ(derived.stages.asr, builders.built_asr.lock());
  EXPECT_NE(derived.stages.llm, nullptr);
  EXPECT_NE(derived.stages.tts, nullptr);
  EXPECT_EQ(derived.playback_tracker, nullptr);
  EXPECT_EQ(derived.initial_playback_guard, nullptr);
  EXPECT_FALSE(derived.gateway_close);
}

// When vad settings are present, build_vad runs before the keyed builders even without transports.
// Transports stay absent because none were given.
TEST(DeriveManagedConfig, WithVoiceActivityBuildsItFirstEvenWithoutTransports) {
  RecordingBuilders builders;
  auto fields = base_fields();
  fields.vad = VadConfig{.sensitivity = 0.8, .silence_threshold_ms = 700};
  const KelmoVoiceDialogueAgentConfig config(std::move(fields));
  const DerivedAgentConfig derived = derive_managed_config(config, builders);
  EXPECT_EQ(builders.calls, (std::vector<std::string>{"build_vad", "build_asr", "build_llm", "build_tts"}));
  // Equal addresses mean build_vad was handed a reference to the VadConfig stored inside config.
  EXPECT_EQ(builders.vad_config, &*config.vad());
  EXPECT_EQ(builders.keys, (std::vector<std::string>(3, API_KEY)));
  EXPECT_NE(derived.stages.vad, nullptr);
  EXPECT_FALSE(derived.transports.has_value());
}

// Each case gives the failing operation, whether vad is configured, and the calls expected. A vad
// failure stops after one call. An llm failure without vad stops after asr and llm. A tts failure
// comes only after all four calls.
TEST(DeriveManagedConfig, ABuilderErrorStopsTheDerivation) {
  struct Case {
    std::string fail;
    bool vad;
    std::vector<std::string> calls;
  };
  for (const Case& c : std::vector<Case>{{"build_vad", true, {"build_vad"}},
                                         {"build_llm", false, {"build_asr", "build_llm"}},
                                         {"build_tts", true, {"build_vad", "build_asr", "build_llm", "build_tts"}}}) {
    RecordingBuilders builders;
    builders.fail = c.fail;
    auto fields = base_fields();
    if (c.vad) fields.vad = VadConfig{};
    try {
      (void)derive(std::move(fields), builders);
      // Reached only when derivation returned without throwing.
      ADD_FAILURE() << c.fail << " did not fail the derivation";
    } catch (const std::runtime_error& error) {
      // The builder's exception reaches the caller with its message unchanged.
      EXPECT_EQ(std::string(error.what()), c.fail + " failed");
    }
    EXPECT_EQ(builders.calls, c.calls) << c.fail;
    // What was built before the failure has been released.
    EXPECT_TRUE(builders.built_asr.expired()) << c.fail;
  }
}

// Settings the caller gives are copied into the derived config unchanged, including the aec
// pointer and the command handler. Members left out, here barge_in and emotion, come out default
// or absent.
TEST(DeriveManagedConfig, TakesTheConversationSettingsOver) {
  RecordingBuilders builders;
  auto aec = std::make_shared<FakeAec>();
  auto fields = base_fields();
  fields.transports = MediaTransports{.input = nullptr, .output = nullptr, .aec = aec};
  fields.system_prompt = "be brief";
  fields.greeting = StaticGreeting{.text = "hello"};
  fields.history = HistoryConfig{.max_turns = 3};
  fields.metadata = {{"room", "kitchen"}};
  fields.commands = CommandsConfig{
      .registrations = {{.definition = {.name = "lights", .description = "switch the lights"},
                         .handler = sync_command_handler([](CommandCall, CommandContext) {
                           return CommandResult{.ok = true};
                         })}},
      .max_calls_per_turn = 2};
  fields.camera = CameraConfig{};  // given, though equal to the default
  const DerivedAgentConfig derived = derive(std::move(fields), builders);

  ASSERT_TRUE(derived.transports.has_value());
  // Compares by pointer, so the very transport objects pass through.
  EXPECT_EQ(derived.transports->aec, aec);
  EXPECT_EQ(derived.system_prompt, "be brief");
  EXPECT_EQ(derived.greeting, GreetingConfig(StaticGreeting{.text = "hello"}));
  EXPECT_EQ(derived.history, HistoryConfig{.max_turns = 3});
  EXPECT_EQ(derived.metadata, (JsonObject{{"room", "kitchen"}}));
  ASSERT_TRUE(derived.commands.has_value());
  EXPECT_EQ(derived.commands->max_calls_per_turn, 2);
  ASSERT_EQ(derived.commands->registrations.size(), 1u);
  EXPECT_EQ(derived.commands->registrations[0].definition.name, "lights");
  EXPECT_TRUE(derived.commands->registrations[0].handler);
  EXPECT_EQ(derived.camera, CameraConfig{});
  EXPECT_EQ(derived.barge_in, BargeInConfig{});
  EXPECT_FALSE(derived.emotion.has_value());
}

// A case with no expected labels means no emotion side job. Disabled settings give none even when
// labels are given. Empty settings give the default codes. If the unknown code is missing, it is
// appended at the end. If present, it keeps its place. An empty list becomes just the unknown
// code. The match is case-sensitive, so "Unknown" still gets the unknown code appended.
TEST(DeriveManagedConfig, ResolvesEmotionSettings) {
  const std::vector<std::string> defaults(DEFAULT_EMOTION_CODES.begin(), DEFAULT_EMOTION_CODES.end());
  const std::string unknown(EMOTION_UNKNOWN_CODE);
  using Labels = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<EmotionConfig> settings;
    std::optional<Labels> labels;  // absent: no side job
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"disabled", EmotionConfig({.enabled = false, .labels = Labels{"calm"}}), std::nullopt},
      {"default codes", EmotionConfig({}), defaults},
      {"custom without unknown", EmotionConfig({.labels = Labels{"tense", "calm"}}), Labels{"tense", "calm", unknown}},
      {"unknown in the middle", EmotionConfig({.labels = Labels{"tense", unknown, "calm"}}),
       Labels{"tense", unknown, "calm"}},
      {"empty", EmotionConfig({.labels = Labels{}}), Labels{unknown}},
      {"other letter case", EmotionConfig({.labels = Labels{"Unknown"}}), Labels{"Unknown", unknown}},
  };
  for (const Case& c : cases) {
    RecordingBuilders builders;
    auto fields = base_fields();
    fields.emotion = c.settings;
    const DerivedAgentConfig derived = derive(std::move(fields), builders);
    if (!c.labels) {
      EXPECT_FALSE(derived.emotion.has_value()) << c.name;
    } else {
      ASSERT_TRUE(derived.emotion.has_value()) << c.name;
      EXPECT_EQ(derived.emotion->labels, *c.labels) << c.name;
    }
  }

  // Instructions and max_input_chars are copied as given. With no labels, the default codes are
  // used.
  RecordingBuilders builders;
  auto fields = base_fields();
  fields.emotion = EmotionConfig({.instructions = "classify the mood", .max_input_chars = 240});
  EXPECT_EQ(derive(std::move(fields), builders).emotion,
            (RuntimeEmotionConfig{.instructions = "classify the mood", .labels = defaults, .max_input_chars = 240}));
}

}  // namespace
}  // namespace kelmo::core::protocols
