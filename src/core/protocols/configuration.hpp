#pragma once
// The internal, one-way form of an agent's configuration: the stage set built once from the public
// settings and the runtime settings the managed runtime is built from, the interfaces through which
// the stages are built and the initial playback guard is driven, and the derivation itself. Nothing
// turns a derived record back into the public configuration, and hosts never see these records.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/playback_tracker.hpp"
#include "core/protocols/stages.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/command.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::protocols {

// The resolved settings of the emotion side job. With custom labels, the unknown code is among them.
struct RuntimeEmotionConfig {
  std::string instructions;
  std::vector<std::string> labels;
  int max_input_chars;

  friend bool operator==(const RuntimeEmotionConfig&, const RuntimeEmotionConfig&) = default;
};
std::ostream& operator<<(std::ostream& os, const RuntimeEmotionConfig& config);

// A one-shot guard, scoped to an input generation, that admits no speech start for a window after
// the first playback of that generation. All calls come from the event loop.
class InitialPlaybackGuardControl {
 public:
  virtual ~InitialPlaybackGuardControl() = default;
  // An input generation was opened.
  virtual void arm(std::int64_t generation) = 0;
  // The first audio of an assistant turn was routed to playback.
  virtual void playback_started() = 0;
  // The input generation ended.
  virtual void clear_generation(std::int64_t generation) = 0;
  // True while the window is open.
  [[nodiscard]] virtual bool guarded() = 0;
  // The runtime is stopping.
  virtual void clear() = 0;
};

// Turns public stage settings into stage objects. The derivation calls each operation at most once,
// passes one API key to the three gateway operations and takes the returned stages without checks.
// The key must not reach a log, an error text or a text form.
class ManagedStageBuilders {
 public:
  virtual ~ManagedStageBuilders() = default;
  virtual std::shared_ptr<VadStage> build_vad(const VadConfig& config) = 0;
  virtual std::shared_ptr<AsrStage> build_asr(const std::string& api_key, const AsrConfig& config) = 0;
  virtual std::shared_ptr<LlmStage> build_llm(const std::string& api_key, const LlmConfig& config) = 0;
  virtual std::shared_ptr<TtsStage> build_tts(const std::string& api_key, const TtsConfig& config) = 0;
};

// Closes the gateway transport that the stages share.
using GatewayClose = std::function<aio::Coro<void>()>;

// What the managed runtime is built from. The derivation fills everything up to `camera`; the
// composition root then copies the record with the three shared fields at the end replaced. The
// stages, tracker, guard and close operation are shared, never owned exclusively; holders treat the
// record as immutable. There is no equality: handlers and the close operation have none.
struct DerivedAgentConfig {
  StageSet stages;
  // Absent for a text-only agent.
  std::optional<MediaTransports> transports;
  std::string system_prompt;
  GreetingConfig greeting;
  // Absent: no history.
  std::optional<HistoryConfig> history;
  JsonObject metadata;
  std::optional<CommandsConfig> commands = std::nullopt;
  // Absent: no emotion side job.
  std::optional<RuntimeEmotionConfig> emotion = std::nullopt;
  // Carried for completeness; the guard's window is taken from the public configuration.
  BargeInConfig barge_in = {};
  CameraConfig camera = {};
  std::shared_ptr<media::PlaybackTracker> playback_tracker = nullptr;
  std::shared_ptr<InitialPlaybackGuardControl> initial_playback_guard = nullptr;
  GatewayClose gateway_close = nullptr;
};
std::ostream& operator<<(std::ostream& os, const DerivedAgentConfig& config);

// Builds the stage set through `builders` (the voice-activity stage only when voice-activity settings
// are given; then recognition, language model and synthesis, in that order) and takes the
// conversation settings over as they are, resolving the emotion settings and defaulting absent
// barge-in and camera settings. Any error reaches the caller unchanged; stages built before it are
// released without being closed. Leaves the tracker, the guard and the close operation absent.
[[nodiscard]] DerivedAgentConfig derive_managed_config(const KelmoVoiceDialogueAgentConfig& config,
                                                       ManagedStageBuilders& builders);

}  // namespace kelmo::core::protocols
