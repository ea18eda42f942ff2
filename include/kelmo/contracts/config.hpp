#pragma once
// The public configuration of an agent.

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelmo/contracts/command.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"
#include "kelmo/error.hpp"

namespace kelmo {

// Voice-activity detection: how readily speech is detected (0, 1], and how long a silence ends it.
struct VadConfig {
  double sensitivity = 0.5;
  int silence_threshold_ms = 500;

  friend bool operator==(const VadConfig&, const VadConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const VadConfig& config);

struct AsrConfig {
  std::string model;
  int sample_rate = 16000;

  friend bool operator==(const AsrConfig&, const AsrConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const AsrConfig& config);

struct LlmConfig {
  std::string model;
  // Passed to the model request as they are.
  JsonObject extra_parameters = {};
  std::optional<double> temperature = std::nullopt;
  std::optional<int> max_completion_tokens = std::nullopt;
  std::optional<int> max_tokens = std::nullopt;

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const LlmConfig& config);

struct TtsConfig {
  std::string model;
  int sample_rate = 24000;
  std::optional<std::string> voice = std::nullopt;
  std::optional<double> speaking_rate = std::nullopt;
  std::optional<double> pitch = std::nullopt;

  friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const TtsConfig& config);

// Barge-in: no speech start is accepted within this window after the first playback of an input
// generation.
struct BargeInConfig {
  int initial_playback_guard_ms = 300;

  friend bool operator==(const BargeInConfig&, const BargeInConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const BargeInConfig& config);

struct CameraConfig {
  int capture_timeout_ms = 2000;

  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const CameraConfig& config);

// How many user/assistant turn pairs later model requests carry; absent keeps no history.
struct HistoryConfig {
  std::optional<int> max_turns = 10;

  friend bool operator==(const HistoryConfig&, const HistoryConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const HistoryConfig& config);

// The code an emotion classification answers when it cannot tell.
inline constexpr std::string_view EMOTION_UNKNOWN_CODE = "unknown";
// The emotion codes used when none are configured.
inline constexpr std::array<std::string_view, 9> DEFAULT_EMOTION_CODES = {
    "neutral", "happy", "sad", "angry", "fearful", "surprised", "disgusted", "confused", EMOTION_UNKNOWN_CODE};

// The optional emotion classification of each user turn. Custom `labels` replace the default codes;
// construction refuses an empty label (ValueError) and drops repeated ones (the first occurrence stays).
class EmotionConfig {
 public:
  struct Fields {
    bool enabled = true;
    std::optional<std::vector<std::string>> labels = std::nullopt;
    std::string instructions = "";
    int max_input_chars = 1000;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit EmotionConfig(Fields fields);

  [[nodiscard]] bool enabled() const noexcept { return fields_.enabled; }
  [[nodiscard]] const std::optional<std::vector<std::string>>& labels() const noexcept { return fields_.labels; }
  [[nodiscard]] const std::string& instructions() const noexcept { return fields_.instructions; }
  [[nodiscard]] int max_input_chars() const noexcept { return fields_.max_input_chars; }

  friend bool operator==(const EmotionConfig&, const EmotionConfig&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const EmotionConfig& config);

struct DisabledGreeting {
  friend bool operator==(const DisabledGreeting&, const DisabledGreeting&) = default;
};
std::ostream& operator<<(std::ostream& os, const DisabledGreeting& config);

// Speaks `text` as it is.
struct StaticGreeting {
  std::string text;

  friend bool operator==(const StaticGreeting&, const StaticGreeting&) = default;
};
std::ostream& operator<<(std::ostream& os, const StaticGreeting& config);

// Asks the model for a greeting; an absent or empty prompt uses the library's default prompt.
struct DynamicGreeting {
  std::optional<std::string> prompt = std::nullopt;

  friend bool operator==(const DynamicGreeting&, const DynamicGreeting&) = default;
};
std::ostream& operator<<(std::ostream& os, const DynamicGreeting& config);

using GreetingConfig = std::variant<DisabledGreeting, StaticGreeting, DynamicGreeting>;

// Options of one submitted text; an absent turn id asks for a fresh one.
struct SubmitTextOptions {
  std::optional<std::string> turn_id = std::nullopt;
  JsonObject metadata = {};

  friend bool operator==(const SubmitTextOptions&, const SubmitTextOptions&) = default;
};
std::ostream& operator<<(std::ostream& os, const SubmitTextOptions& options);

namespace detail {
struct AgentConfigAccess;
}

// Everything an agent is built from. The gateway API key is kept private: no accessor of the record,
// no text form, log line or error shows it.
//
// The API key (which may be empty), the model names and the two sample rates are passed to the
// gateway unchecked. What the gateway refuses arrives as an `error` event whose GatewayError carries
// its status: the gateway double, for one, answers 401 to a key other than its own and 400
// "invalid_request_error" to an empty model name or a synthesis rate of 0. The recognition rate is
// different: each utterance is resampled to it and uploaded labelled with it, so a wrong rate that
// the gateway accepts goes unnoticed, and a rate of 0 or less fails each recognition before any
// request ("Gateway request failed", provider "asr", no status), which ends voice input.
class KelmoVoiceDialogueAgentConfig {
 public:
  struct Fields {
    std::string api_key;
    AsrConfig asr;
    LlmConfig llm;
    TtsConfig tts;
    // Absent: no voice-activity stage (a text-only agent).
    std::optional<VadConfig> vad = std::nullopt;
    // Absent: a text-only agent.
    std::optional<MediaTransports> transports = std::nullopt;
    // Blank: model requests carry no system message.
    std::string system_prompt = "";
    // Default: no greeting at start; a StaticGreeting or DynamicGreeting turns one on.
    GreetingConfig greeting = DisabledGreeting{};
    // Absent: no history, each model request carries only the current turn; `HistoryConfig{}` keeps
    // the last 10 turn pairs.
    std::optional<HistoryConfig> history = std::nullopt;
    // Carried in the agent's events.
    JsonObject metadata = {};
    // Absent (or no registrations): the model is offered no commands; a `CommandsConfig` with
    // registrations offers them.
    std::optional<CommandsConfig> commands = std::nullopt;
    // Absent (or `enabled = false`): no emotion side job; `EmotionConfig({})` classifies each user
    // turn with the default codes.
    std::optional<EmotionConfig> emotion = std::nullopt;
    // Absent: no initial playback guard (a 0 ms window), not the default-built window.
    std::optional<BargeInConfig> barge_in = std::nullopt;
    // Absent: the default-built settings (2000 ms capture timeout). Neither switches the camera on:
    // that takes `transports->camera` and `set_camera_enabled(true)`.
    std::optional<CameraConfig> camera = std::nullopt;
  };

  explicit KelmoVoiceDialogueAgentConfig(Fields fields) : fields_(std::move(fields)) {}

  [[nodiscard]] const AsrConfig& asr() const noexcept { return fields_.asr; }
  [[nodiscard]] const LlmConfig& llm() const noexcept { return fields_.llm; }
  [[nodiscard]] const TtsConfig& tts() const noexcept { return fields_.tts; }
  [[nodiscard]] const std::optional<VadConfig>& vad() const noexcept { return fields_.vad; }
  [[nodiscard]] const std::optional<MediaTransports>& transports() const noexcept { return fields_.transports; }
  [[nodiscard]] const std::string& system_prompt() const noexcept { return fields_.system_prompt; }
  [[nodiscard]] const GreetingConfig& greeting() const noexcept { return fields_.greeting; }
  [[nodiscard]] const std::optional<HistoryConfig>& history() const noexcept { return fields_.history; }
  [[nodiscard]] const JsonObject& metadata() const noexcept { return fields_.metadata; }
  [[nodiscard]] const std::optional<CommandsConfig>& commands() const noexcept { return fields_.commands; }
  [[nodiscard]] const std::optional<EmotionConfig>& emotion() const noexcept { return fields_.emotion; }
  [[nodiscard]] const std::optional<BargeInConfig>& barge_in() const noexcept { return fields_.barge_in; }
  [[nodiscard]] const std::optional<CameraConfig>& camera() const noexcept { return fields_.camera; }

 private:
  friend struct detail::AgentConfigAccess;
  Fields fields_;
};
// Shows every field except the API key, which appears as "<redacted>".
std::ostream& operator<<(std::ostream& os, const KelmoVoiceDialogueAgentConfig& config);

namespace detail {
// The one way to read the API key: for the code that builds the gateway stages.
struct AgentConfigAccess {
  static const std::string& api_key(const KelmoVoiceDialogueAgentConfig& config) noexcept {
    return config.fields_.api_key;
  }
};
}  // namespace detail

}  // namespace kelmo
