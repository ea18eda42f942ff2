/*
 * Text forms of the configuration records, all written as Name(field=value, ...), and the
 * EmotionConfig constructor, which checks and deduplicates the emotion labels. The agent
 * configuration prints each of its sections through their own forms and never prints the API key.
 */
#include "kelmo/contracts/config.hpp"

#include <algorithm>
#include <ostream>

#include "contracts/print.hpp"
#include "kelmo/error.hpp"

namespace kelmo {

std::ostream& operator<<(std::ostream& os, const VadConfig& config) {
  detail::RecordPrinter(os, "VadConfig")("sensitivity", config.sensitivity)(
      "silence_threshold_ms", config.silence_threshold_ms);
  return os;
}

std::ostream& operator<<(std::ostream& os, const AsrConfig& config) {
  detail::RecordPrinter(os, "AsrConfig")("model", config.model)("sample_rate", config.sample_rate);
  return os;
}

std::ostream& operator<<(std::ostream& os, const LlmConfig& config) {
  detail::RecordPrinter(os, "LlmConfig")("model", config.model)("extra_parameters", config.extra_parameters)(
      "temperature", config.temperature)("max_completion_tokens", config.max_completion_tokens)(
      "max_tokens", config.max_tokens);
  return os;
}

std::ostream& operator<<(std::ostream& os, const TtsConfig& config) {
  detail::RecordPrinter(os, "TtsConfig")("model", config.model)("sample_rate", config.sample_rate)(
      "voice", config.voice)("speaking_rate", config.speaking_rate)("pitch", config.pitch);
  return os;
}

std::ostream& operator<<(std::ostream& os, const BargeInConfig& config) {
  detail::RecordPrinter(os, "BargeInConfig")("initial_playback_guard_ms", config.initial_playback_guard_ms);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CameraConfig& config) {
  detail::RecordPrinter(os, "CameraConfig")("capture_timeout_ms", config.capture_timeout_ms);
  return os;
}

std::ostream& operator<<(std::ostream& os, const HistoryConfig& config) {
  detail::RecordPrinter(os, "HistoryConfig")("max_turns", config.max_turns);
  return os;
}

namespace {

// Blank means made only of space, tab, newline, vertical tab, form feed or carriage return; the
// empty string counts as blank.
bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Without labels there is nothing to check. Otherwise every label must be non-blank and duplicates
// are dropped, keeping the first: {"happy", "sad", "happy"} becomes {"happy", "sad"}, while {"  "}
// throws.
EmotionConfig::EmotionConfig(Fields fields) : fields_(std::move(fields)) {
  if (!fields_.labels) return;
  std::vector<std::string> unique;
  for (auto& label : *fields_.labels) {
    if (is_blank(label)) throw ValueError("emotion labels must not be empty");
    // The label is moved out of the field list, which is replaced with the unique list right
    // after.
    if (std::find(unique.begin(), unique.end(), label) == unique.end()) unique.push_back(std::move(label));
  }
  fields_.labels = std::move(unique);
}

std::ostream& operator<<(std::ostream& os, const EmotionConfig& config) {
  // Printed through the accessors, so any values they supply appear as well.
  detail::RecordPrinter(os, "EmotionConfig")("enabled", config.enabled())("labels", config.labels())(
      "instructions", config.instructions())("max_input_chars", config.max_input_chars());
  return os;
}

std::ostream& operator<<(std::ostream& os, const DisabledGreeting&) {
  detail::RecordPrinter(os, "DisabledGreeting");
  return os;
}

std::ostream& operator<<(std::ostream& os, const StaticGreeting& config) {
  detail::RecordPrinter(os, "StaticGreeting")("text", config.text);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DynamicGreeting& config) {
  detail::RecordPrinter(os, "DynamicGreeting")("prompt", config.prompt);
  return os;
}

std::ostream& operator<<(std::ostream& os, const SubmitTextOptions& options) {
  detail::RecordPrinter(os, "SubmitTextOptions")("turn_id", options.turn_id)("metadata", options.metadata);
  return os;
}

std::ostream& operator<<(std::ostream& os, const KelmoVoiceDialogueAgentConfig& config) {
  // The key is replaced by a fixed marker, whatever it holds.
  detail::RecordPrinter(os, "KelmoVoiceDialogueAgentConfig")("api_key", "<redacted>")("asr", config.asr())(
      "llm", config.llm())("tts", config.tts())("vad", config.vad())("transports", config.transports())(
      "system_prompt", config.system_prompt())("greeting", config.greeting())("history", config.history())(
      "metadata", config.metadata())("commands", config.commands())("emotion", config.emotion())("barge_in", config.barge_in())(
      "camera", config.camera());
  return os;
}

}  // namespace kelmo
