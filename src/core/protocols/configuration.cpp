/*
 * Derives the runtime's configuration record from the public agent configuration. Stages are built
 * through the caller's builders and conversation settings are copied. The emotion settings are
 * resolved into a label list, and absent barge-in and camera settings take their defaults. The two
 * stream operators give the text forms of the derived records, in which the shared tracker, guard
 * and close operation appear only as set or null.
 */
#include "core/protocols/configuration.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "contracts/print.hpp"

namespace kelmo::core::protocols {

namespace {

// Text for a shared member of the derived record: whether it is set, not what it holds.
const char* presence(bool present) { return present ? "<set>" : "null"; }

// Absent or disabled settings turn the side job off. Custom labels replace the default codes and
// always include the unknown code (matched exactly), appended when missing; nothing is sorted or
// removed, since the public settings have already dropped repeats.
std::optional<RuntimeEmotionConfig> resolve_emotion(const std::optional<EmotionConfig>& config) {
  if (!config || !config->enabled()) return std::nullopt;
  // Example: custom labels joy and anger become joy, anger, then EMOTION_UNKNOWN_CODE, and an
  // empty custom list becomes that code alone. The default codes are copied with nothing appended.
  std::vector<std::string> labels;
  if (!config->labels()) {
    labels.assign(DEFAULT_EMOTION_CODES.begin(), DEFAULT_EMOTION_CODES.end());
  } else {
    labels = *config->labels();
    if (std::find(labels.begin(), labels.end(), EMOTION_UNKNOWN_CODE) == labels.end()) {
      labels.emplace_back(EMOTION_UNKNOWN_CODE);
    }
  }
  return RuntimeEmotionConfig{
      .instructions = config->instructions(), .labels = std::move(labels), .max_input_chars = config->max_input_chars()};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RuntimeEmotionConfig& config) {
  kelmo::detail::RecordPrinter(os, "RuntimeEmotionConfig")("instructions", config.instructions)(
      "labels", config.labels)("max_input_chars", config.max_input_chars);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DerivedAgentConfig& config) {
  kelmo::detail::RecordPrinter(os, "DerivedAgentConfig")("stages", config.stages)("transports", config.transports)(
      "system_prompt", config.system_prompt)("greeting", config.greeting)("history", config.history)(
      "metadata", config.metadata)("commands", config.commands)("emotion", config.emotion)(
      "barge_in", config.barge_in)("camera", config.camera)(
      "playback_tracker", presence(config.playback_tracker != nullptr))(
      "initial_playback_guard", presence(config.initial_playback_guard != nullptr))(
      "gateway_close", presence(static_cast<bool>(config.gateway_close)));
  return os;
}

DerivedAgentConfig derive_managed_config(const KelmoVoiceDialogueAgentConfig& config, ManagedStageBuilders& builders) {
  // Each stage is built in its own statement, which fixes the order vad, asr, llm, tts. If a later
  // builder throws, the stages already built are released as this function unwinds. Without
  // voice-activity settings the vad stage stays null.
  std::shared_ptr<VadStage> vad = config.vad() ? builders.build_vad(*config.vad()) : nullptr;
  // A reference into config, passed only to the three gateway builders; the record has no field
  // that could carry it.
  const std::string& api_key = kelmo::detail::AgentConfigAccess::api_key(config);
  std::shared_ptr<AsrStage> asr = builders.build_asr(api_key, config.asr());
  std::shared_ptr<LlmStage> llm = builders.build_llm(api_key, config.llm());
  std::shared_ptr<TtsStage> tts = builders.build_tts(api_key, config.tts());
  return DerivedAgentConfig{
      .stages = {.vad = std::move(vad), .asr = std::move(asr), .llm = std::move(llm), .tts = std::move(tts)},
      .transports = config.transports(),
      .system_prompt = config.system_prompt(),
      .greeting = config.greeting(),
      .history = config.history(),
      .metadata = config.metadata(),
      .commands = config.commands(),
      .emotion = resolve_emotion(config.emotion()),
      .barge_in = config.barge_in().value_or(BargeInConfig{}),
      .camera = config.camera().value_or(CameraConfig{}),
  };
}

}  // namespace kelmo::core::protocols
