#include "core/vad/murrel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::vad {

namespace {

constexpr double BLOCK_MS = 32.0;

DetectionSettings derive_settings(double sensitivity, int silence_threshold_ms) {
  // The stop threshold stays above 0: right after speech the model scores silence at about 0.002 to
  // 0.03 for up to two seconds, so a threshold at 0 would never stop and one near 0 stops late. From
  // a sensitivity of 0.2 up this is sensitivity - 0.15; below, 0.05, and half the start threshold
  // under 0.1, so it always stays below the start threshold.
  const double negative = std::max(sensitivity - 0.15, std::min(0.05, sensitivity / 2.0));
  const int silence_frames =
      std::max(1, static_cast<int>(std::ceil(static_cast<double>(silence_threshold_ms) / BLOCK_MS)));
  return {.positive_threshold = sensitivity, .negative_threshold = negative, .silence_frames = silence_frames};
}

// Runs `operation`, replacing any ordinary failure by the diagnostic of `message`.
template <class F>
auto mapped(std::string_view message, F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception&) {
    throw vad_error(message);
  }
}

}  // namespace

Guard never_guarded() {
  return [] { return false; };
}

MurrelVadStage::MurrelVadStage(Options options) {
  const double sensitivity = options.sensitivity;
  if (!std::isfinite(sensitivity) || sensitivity <= 0.0 || sensitivity > 1.0) {
    throw ValueError("sensitivity must be finite and within (0, 1]");
  }
  if (options.silence_threshold_ms <= 0) throw ValueError("silence_threshold_ms must be a positive integer");
  if (options.stream_id.empty()) throw ValueError("stream_id must not be empty");
  if (!options.playback_guard) throw TypeError("playback_guard must be callable");
  if (!options.initial_playback_guard) throw TypeError("initial_playback_guard must be callable");
  state_ = std::make_shared<State>(State{
      .settings = derive_settings(sensitivity, options.silence_threshold_ms),
      .stream_id = std::move(options.stream_id),
      .session_factory = std::move(options.session_factory),
      .playback_guard = std::move(options.playback_guard),
      .initial_playback_guard = std::move(options.initial_playback_guard),
  });
}

std::shared_ptr<MurrelVadStage> MurrelVadStage::from_config(const VadConfig& config, ConfigOptions options) {
  return std::make_shared<MurrelVadStage>(Options{
      .sensitivity = config.sensitivity,
      .silence_threshold_ms = config.silence_threshold_ms,
      .stream_id = std::move(options.stream_id),
      .session_factory = std::move(options.session_factory),
      .playback_guard = std::move(options.playback_guard),
      .initial_playback_guard = std::move(options.initial_playback_guard),
  });
}

std::shared_ptr<MurrelVadStage> MurrelVadStage::from_config(const VadConfig& config) {
  return from_config(config, ConfigOptions{});
}

protocols::VadStageFrame MurrelVadStage::frame(FrameRequest request) const {
  JsonObject metadata;
  if (request.probability) metadata["confidence"] = *request.probability;
  protocols::FrameEnvelope envelope({
      .kind = "vad",
      .stream_id = state_->stream_id,
      .turn_id = std::nullopt,
      .partial = !request.final,
      .final = request.final,
      .metadata = std::move(metadata),
  });
  return {.envelope = std::move(envelope), .state = std::move(request.state)};
}

std::optional<SpeechTransition> Hysteresis::observe(double probability, bool guarded, bool initial_guarded) noexcept {
  if (probability >= settings_.positive_threshold) {
    quiet_frames_ = 0;
    if (speaking_) return std::nullopt;
    if (initial_guarded) {
      positive_candidates_ = 0;
      return std::nullopt;
    }
    ++positive_candidates_;
    if (positive_candidates_ < (guarded ? 2 : 1)) return std::nullopt;
    speaking_ = true;
    positive_candidates_ = 0;
    return SpeechTransition::started;
  }
  positive_candidates_ = 0;
  if (!speaking_ || probability >= settings_.negative_threshold) return std::nullopt;
  if (++quiet_frames_ < settings_.silence_frames) return std::nullopt;
  speaking_ = false;
  quiet_frames_ = 0;
  return SpeechTransition::stopped;
}

std::vector<float> pcm_to_float32(std::span<const std::byte> data) {
  if (data.size() % 2 != 0) throw ValueError("pcm_s16le audio must contain complete samples");
  std::vector<float> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint16_t>(data[2 * i]);
    const auto high = static_cast<std::uint16_t>(data[2 * i + 1]);
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

double infer_block(InferenceSession& session, std::span<const std::byte> block) {
  const std::vector<float> samples = mapped(AUDIO_ERROR_MESSAGE, [&] { return pcm_to_float32(block); });
  try {
    return session.infer(samples);
  } catch (const MurrelDiagnostic&) {
    throw;
  } catch (const std::exception&) {
    throw vad_error(INFERENCE_ERROR_MESSAGE);
  }
}

audio::PcmS16leResampler create_resampler(const AudioChunk& chunk) {
  return mapped(AUDIO_ERROR_MESSAGE, [&] {
    return audio::PcmS16leResampler({.source_sample_rate = chunk.sample_rate,
                                     .target_sample_rate = MURREL_SAMPLE_RATE,
                                     .channels = chunk.channels,
                                     .format = chunk.format});
  });
}

std::optional<AudioChunk> resample_push(audio::PcmS16leResampler& resampler, const AudioChunk& chunk) {
  return mapped(AUDIO_ERROR_MESSAGE, [&] { return resampler.push(chunk); });
}

std::optional<AudioChunk> resample_finish(audio::PcmS16leResampler& resampler) {
  return mapped(AUDIO_ERROR_MESSAGE, [&] { return resampler.finish(); });
}

}  // namespace kelmo::core::vad
