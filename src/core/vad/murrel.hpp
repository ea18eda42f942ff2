#pragma once
// The neural voice-activity stage: its configuration and derived detection settings, the frames it
// yields, the hysteresis that turns block probabilities into speech starts and stops, and the
// per-block conversions around the model (PCM to model input, resampling to 16 kHz, block scoring).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/resampling.hpp"
#include "core/protocols/frames.hpp"
#include "core/vad/murrel_session.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::vad {

// Called on the event loop; must answer at once.
using Guard = std::function<bool()>;

// A guard that never holds.
Guard never_guarded();

// What the stage derives from its configuration.
struct DetectionSettings {
  double positive_threshold;  // a block at or above it is positive and can start speech
  double negative_threshold;  // while speaking, a block strictly below it is quiet
  int silence_frames;         // quiet blocks that stop speech, at least 1

  friend bool operator==(const DetectionSettings&, const DetectionSettings&) = default;
};

struct MurrelVadStageTestAccess;

// Cancellable voice-activity stage that emits data observations only: "started" and "stopped".
// Building it touches neither ONNX Runtime nor the model asset. Held by shared_ptr.
class MurrelVadStage {
 public:
  struct Options {
    double sensitivity;
    int silence_threshold_ms;
    std::string stream_id = "vad-input";
    // Not checked here: an empty factory fails when a run creates its session.
    SessionFactory session_factory = default_session_factory();
    // True while output audio is playing or just finished: a start then needs two positive blocks.
    Guard playback_guard = never_guarded();
    // True while the initial playback window is open: no start at all.
    Guard initial_playback_guard = never_guarded();
  };

  // The same as Options without the two settings that come from a VadConfig.
  struct ConfigOptions {
    std::string stream_id = "vad-input";
    SessionFactory session_factory = default_session_factory();
    Guard playback_guard = never_guarded();
    Guard initial_playback_guard = never_guarded();
  };

  struct FrameRequest {
    protocols::VadState state;
    std::optional<double> probability;  // absent: empty metadata
    bool final;
  };

  // Checks, in this order: ValueError "sensitivity must be finite and within (0, 1]",
  // "silence_threshold_ms must be a positive integer", "stream_id must not be empty"; TypeError
  // "playback_guard must be callable", then "initial_playback_guard must be callable".
  explicit MurrelVadStage(Options options);
  MurrelVadStage(const MurrelVadStage&) = delete;
  MurrelVadStage& operator=(const MurrelVadStage&) = delete;

  // The stage from the configured sensitivity and silence threshold; the constructor's checks.
  static std::shared_ptr<MurrelVadStage> from_config(const VadConfig& config, ConfigOptions options);
  static std::shared_ptr<MurrelVadStage> from_config(const VadConfig& config);

  [[nodiscard]] const DetectionSettings& settings() const noexcept { return state_->settings; }
  [[nodiscard]] const std::string& stream_id() const noexcept { return state_->stream_id; }

  // A "vad" frame of this stage's stream: partial = !final, metadata {"confidence": probability}
  // or {} without one.
  [[nodiscard]] protocols::VadStageFrame frame(FrameRequest request) const;

 private:
  friend struct MurrelVadStageTestAccess;

  // Shared with the stage's runs and background work, which may outlive a call.
  struct State {
    DetectionSettings settings;
    std::string stream_id;
    SessionFactory session_factory;
    Guard playback_guard;
    Guard initial_playback_guard;
  };

  std::shared_ptr<State> state_;
};

enum class SpeechTransition { started, stopped };

// The hysteresis of one detection. A start needs consecutive positive blocks: two when the playback
// guard holds for the block that would complete it, one otherwise, none while the initial playback
// guard holds. Speech stops after `silence_frames` quiet blocks since the last positive one; blocks
// between the thresholds change nothing. The guards never affect stopping.
class Hysteresis {
 public:
  explicit Hysteresis(DetectionSettings settings) noexcept : settings_(settings) {}

  // Feeds one block's probability; returns the transition it completes, if any.
  std::optional<SpeechTransition> observe(double probability, bool guarded, bool initial_guarded) noexcept;

  [[nodiscard]] bool speaking() const noexcept { return speaking_; }

 private:
  DetectionSettings settings_;
  bool speaking_ = false;
  int quiet_frames_ = 0;
  int positive_candidates_ = 0;
};

// Signed 16-bit little-endian samples divided by 32768: values in [-1, 1). ValueError for a byte
// count that is not a whole number of samples.
std::vector<float> pcm_to_float32(std::span<const std::byte> data);

// Scores one block of PCM S16LE on a worker thread: a conversion failure becomes the audio message;
// a diagnostic of the session passes unchanged, any other ordinary failure becomes the inference
// message.
double infer_block(InferenceSession& session, std::span<const std::byte> block);

// The resampler operations of a detection, every ordinary failure as the audio message. The
// resampler converts from the first chunk's rate, channels and format to 16 kHz.
audio::PcmS16leResampler create_resampler(const AudioChunk& chunk);
std::optional<AudioChunk> resample_push(audio::PcmS16leResampler& resampler, const AudioChunk& chunk);
std::optional<AudioChunk> resample_finish(audio::PcmS16leResampler& resampler);

}  // namespace kelmo::core::vad
