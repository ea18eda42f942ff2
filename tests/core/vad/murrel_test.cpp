/*
 * Tests the Murrel VAD stage and its helpers. They cover option checks and the thresholds and
 * silence-frame count derived from sensitivity and silence time, and frame building. They cover
 * the hysteresis that turns block probabilities into started and stopped transitions, and
 * pcm_s16le to float conversion. They also cover the wrappers that map conversion, inference and
 * resampling failures onto fixed diagnostic messages. Fake sessions return set answers, so each
 * wrapper's error mapping can be checked without a model.
 */
#include "core/vad/murrel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"
#include "support/audio_samples.hpp"
#include "support/failure.hpp"

namespace kelmo::core::vad {
namespace {

using test::chunk_of_bytes;
using test::pcm_chunk;

// Same check as in the session tests: a diagnostic must have no cause and be non-fatal, and other
// exceptions propagate.
std::string diagnostic_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const MurrelDiagnostic& error) {
    EXPECT_EQ(error.cause(), nullptr);
    EXPECT_FALSE(error.fatal());
    return error.message();
  }
  return "";
}

TEST(MurrelVadStage, ConstructionChecksAndDerivedSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double sensitivity;
    int silence_threshold_ms;
    std::string stream_id;
    bool guards;
    std::string failure;
    DetectionSettings settings;
  };
  const std::string bad_sensitivity = "ValueError: sensitivity must be finite and within (0, 1]";
  // The start threshold equals sensitivity. Silence frames are ceil(ms / 32), the length of a
  // 512-sample block at 16 kHz: 32 → 1, 33 → 2, 500 → 15.6 → 16, 1000 → 31.25 → 32. The stop
  // threshold is sensitivity − 0.15 above 0.2, so 1.0 → 0.85; 0.15 and 0.1 both give 0.05; 0.05
  // gives 0.025.
  const std::vector<Case> cases = {
      {1.0, 1, "vad-input", true, "", {1.0, 0.85, 1}},
      {0.5, 32, "vad-input", true, "", {0.5, 0.35, 1}},
      {0.5, 33, " ", true, "", {0.5, 0.35, 2}},
      {0.5, 500, "mic", true, "", {0.5, 0.35, 16}},
      {0.5, 1000, "mic", true, "", {0.5, 0.35, 32}},
      // The stop threshold never reaches 0: 0.05 from 0.1 to 0.2, half the start threshold below.
      {0.2, 500, "mic", true, "", {0.2, 0.2 - 0.15, 16}},
      {0.15, 500, "mic", true, "", {0.15, 0.05, 16}},
      {0.1, 500, "mic", true, "", {0.1, 0.05, 16}},
      {0.05, 500, "mic", true, "", {0.05, 0.025, 16}},
      {0.0, 500, "mic", true, bad_sensitivity, {}},
      {-0.1, 500, "mic", true, bad_sensitivity, {}},
      {std::nextafter(1.0, 2.0), 500, "mic", true, bad_sensitivity, {}},
      {nan, 500, "mic", true, bad_sensitivity, {}},
      {inf, 500, "mic", true, bad_sensitivity, {}},
      // The first failing check decides.
      {nan, 0, "", false, bad_sensitivity, {}},
      {0.5, 0, "", false, "ValueError: silence_threshold_ms must be a positive integer", {}},
      {0.5, -5, "mic", true, "ValueError: silence_threshold_ms must be a positive integer", {}},
      {0.5, 500, "", false, "ValueError: stream_id must not be empty", {}},
      {0.5, 500, "mic", false, "TypeError: playback_guard must be callable", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sensitivity) + " " + std::to_string(c.silence_threshold_ms));
    std::optional<MurrelVadStage> stage;
    const std::string failure = testing::failure_of([&] {
      // An empty Guard stands for a non-callable guard, which the stage must refuse.
      // never_guarded() is a valid one.
      stage.emplace(MurrelVadStage::Options{.sensitivity = c.sensitivity,
                                            .silence_threshold_ms = c.silence_threshold_ms,
                                            .stream_id = c.stream_id,
                                            .playback_guard = c.guards ? never_guarded() : Guard()});
    });
    EXPECT_EQ(failure, c.failure);
    // Settings are only checked for options that were accepted. A blank stream id " " passes,
    // since only an empty one is refused.
    if (!c.failure.empty()) continue;
    EXPECT_DOUBLE_EQ(stage->settings().positive_threshold, c.settings.positive_threshold);
    EXPECT_DOUBLE_EQ(stage->settings().negative_threshold, c.settings.negative_threshold);
    // The stop threshold stays strictly below the start threshold even at the smallest
    // sensitivity: 0.025 < 0.05.
    EXPECT_LT(stage->settings().negative_threshold, stage->settings().positive_threshold);
    EXPECT_EQ(stage->settings().silence_frames, c.settings.silence_frames);
    EXPECT_EQ(stage->stream_id(), c.stream_id);
  }
  // The initial playback guard is checked the same way, separately from the playback guard.
  EXPECT_EQ(testing::failure_of([] {
              MurrelVadStage({.sensitivity = 0.5, .silence_threshold_ms = 500, .initial_playback_guard = Guard()});
            }),
            "TypeError: initial_playback_guard must be callable");
}

TEST(MurrelVadStage, FromConfigBuildsWithoutTouchingTheModel) {
  // An empty factory is accepted here; it fails only when a run creates its session.
  const auto stage = MurrelVadStage::from_config({.sensitivity = 0.5, .silence_threshold_ms = 500},
                                                 {.session_factory = SessionFactory()});
  // Sensitivity 0.5 and 500 ms give 0.5, 0.35 and 16, as in the direct construction cases.
  EXPECT_EQ(stage->settings(), (DetectionSettings{0.5, 0.5 - 0.15, 16}));
  EXPECT_EQ(stage->stream_id(), "vad-input");
  // The default config gives 16 silence frames, which ceil(ms / 32) yields for 481 to 512 ms.
  EXPECT_EQ(MurrelVadStage::from_config(VadConfig{})->settings().silence_frames, 16);
  EXPECT_EQ(testing::failure_of([] { MurrelVadStage::from_config({.sensitivity = 0.0}); }),
            "ValueError: sensitivity must be finite and within (0, 1]");
}

TEST(MurrelVadStage, FramesCarryTheStreamAndTheConfidence) {
  const MurrelVadStage stage({.sensitivity = 0.5, .silence_threshold_ms = 500, .stream_id = "mic"});
  // A started, non-final frame is partial and has no turn id or sequence. The probability appears
  // as the confidence metadata.
  const protocols::VadStageFrame started = stage.frame({.state = "started", .probability = 0.75, .final = false});
  EXPECT_EQ(started.state, "started");
  EXPECT_EQ(started.envelope.kind(), "vad");
  EXPECT_EQ(started.envelope.stream_id(), "mic");
  EXPECT_EQ(started.envelope.turn_id(), std::nullopt);
  EXPECT_TRUE(started.envelope.partial());
  EXPECT_FALSE(started.envelope.final());
  EXPECT_EQ(started.envelope.metadata(), (JsonObject{{"confidence", 0.75}}));
  EXPECT_EQ(started.envelope.sequence(), std::nullopt);
  // With no probability, the metadata stays empty, and a final frame is not partial.
  const protocols::VadStageFrame stopped = stage.frame({.state = "stopped", .probability = std::nullopt, .final = true});
  EXPECT_FALSE(stopped.envelope.partial());
  EXPECT_TRUE(stopped.envelope.final());
  EXPECT_TRUE(stopped.envelope.metadata().empty());
}

// One observed block: its probability and the guard flags passed to observe for that block.
struct Block {
  double p;
  bool guarded = false;
  bool initial_guarded = false;
};

// The transitions as a string: "." for none, "S" for started, "E" for stopped.
std::string run_hysteresis(DetectionSettings settings, const std::vector<Block>& blocks) {
  // A fresh Hysteresis per call, so counters never carry from one case to the next.
  Hysteresis hysteresis(settings);
  std::string out;
  for (const Block& block : blocks) {
    const auto t = hysteresis.observe(block.p, block.guarded, block.initial_guarded);
    out += !t ? '.' : *t == SpeechTransition::started ? 'S' : 'E';
  }
  return out;
}

TEST(Hysteresis, StartsAndStops) {
  const DetectionSettings three{.positive_threshold = 0.5, .negative_threshold = 0.35, .silence_frames = 3};
  const Block pos{0.9};
  const Block quiet{0.1};
  const Block between{0.4};
  const Block guarded_pos{0.9, true};
  const Block initial_pos{0.9, false, true};
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    std::string expected;
  };
  // Start needs p >= 0.5. While speaking, a block below 0.35 counts as quiet, and three quiet
  // blocks stop speech. A positive block resets that count, but a block between the thresholds
  // does not. A guarded positive starts only if the next block is also positive. Positives under
  // the initial guard never start and do not count toward that pair.
  const std::vector<Case> cases = {
      {"first positive block starts", {quiet, pos}, ".S"},
      {"equal to the start threshold is positive", {{0.5}}, "S"},
      {"equal to the stop threshold is not quiet", {pos, {0.35}, {0.35}, {0.35}, {0.3499}}, "S...."},
      {"three quiet blocks stop", {pos, quiet, quiet, quiet}, "S..E"},
      {"a positive block resets the quiet count", {pos, quiet, quiet, pos, quiet, quiet, quiet}, "S.....E"},
      {"blocks between the thresholds change nothing", {pos, quiet, between, quiet, between, quiet}, "S....E"},
      {"guarded: positive, below, positive", {guarded_pos, quiet, guarded_pos}, "..."},
      {"guarded: two consecutive positives", {guarded_pos, guarded_pos}, ".S"},
      {"a guarded positive then an unguarded one", {guarded_pos, pos}, ".S"},
      {"a single guarded positive does not start", {quiet, guarded_pos}, ".."},
      {"initial guard: no start", {initial_pos, initial_pos, initial_pos}, "..."},
      {"counting starts afresh after the initial guard", {initial_pos, initial_pos, guarded_pos, guarded_pos}, "...S"},
      {"guards never affect stopping", {pos, {0.1, true, true}, {0.1, true, true}, {0.1, true, true}}, "S..E"},
      {"speech again after a stop", {pos, quiet, quiet, quiet, pos}, "S..ES"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_hysteresis(three, c.blocks), c.expected) << c.name;
  // One silence block: the first quiet block stops.
  EXPECT_EQ(run_hysteresis({0.5, 0.35, 1}, {pos, quiet}), "SE");
}

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (const int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

// Samples are signed 16-bit little-endian, divided by 32768.
TEST(PcmToFloat32, ConvertsLittleEndianSamples) {
  EXPECT_EQ(pcm_to_float32(std::vector<std::byte>(1024)), std::vector<float>(512, 0.0f));
  // Bytes 00 80 read as 0x8000 = -32768, giving -1.0. Bytes FF 7F read as 32767, giving 32767 /
  // 32768 = 0.999969482421875.
  EXPECT_EQ(pcm_to_float32(bytes_of({0x00, 0x80})), std::vector<float>{-1.0f});
  EXPECT_EQ(pcm_to_float32(bytes_of({0xFF, 0x7F})), std::vector<float>{0.999969482421875f});
  // Bytes 01 00 read as 1 and FF FF as -1, giving ±1/32768.
  EXPECT_EQ(pcm_to_float32(bytes_of({0x01, 0x00, 0xFF, 0xFF})), (std::vector<float>{1.0f / 32768, -1.0f / 32768}));
  EXPECT_TRUE(pcm_to_float32({}).empty());
  // An odd byte count leaves half a sample and is refused with a ValueError.
  EXPECT_EQ(testing::failure_of([] { pcm_to_float32(bytes_of({0x00, 0x00, 0x01})); }),
            "ValueError: pcm_s16le audio must contain complete samples");
}

// Answers with a fixed outcome and keeps the samples it was given.
class FakeSession final : public InferenceSession {
 public:
  // Keeps a copy of the samples it was given in seen, for comparison after the call.
  explicit FakeSession(std::function<double()> answer) : answer_(std::move(answer)) {}
  double infer(std::span<const float> samples) override {
    seen.assign(samples.begin(), samples.end());
    return answer_();
  }
  void close() override {}
  std::vector<float> seen;

 private:
  std::function<double()> answer_;
};

TEST(InferBlock, MapsConversionAndSessionFailures) {
  struct Case {
    std::string name;
    std::size_t bytes;
    std::function<double()> answer;
    std::string_view failure;  // "" when it scores
  };
  // 1024 zero bytes become 512 zero floats for the session. 1023 bytes fail conversion and give
  // the audio message. A plain ValueError from the session becomes the inference message, while a
  // diagnostic keeps its own.
  const std::vector<Case> cases = {
      {"scores", 1024, [] { return 0.25; }, ""},
      {"odd byte count", 1023, [] { return 0.25; }, AUDIO_ERROR_MESSAGE},
      {"plain value error", 1024, []() -> double { throw ValueError("inner"); }, INFERENCE_ERROR_MESSAGE},
      {"diagnostic passes", 1024, []() -> double { throw vad_error(MODEL_ERROR_MESSAGE); }, MODEL_ERROR_MESSAGE},
  };
  for (const Case& c : cases) {
    FakeSession session(c.answer);
    double p = 0;
    EXPECT_EQ(diagnostic_of([&] { p = infer_block(session, std::vector<std::byte>(c.bytes)); }), c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(p, 0.25);
      EXPECT_EQ(session.seen, std::vector<float>(512, 0.0f));
    }
  }
  // Cancellation from the session passes through infer_block unmapped.
  FakeSession cancelled([]() -> double { throw aio::Cancelled(); });
  EXPECT_THROW(infer_block(cancelled, std::vector<std::byte>(1024)), aio::Cancelled);
}

TEST(ResamplerWrappers, EveryFailureIsTheAudioMessage) {
  auto at_16k = create_resampler(pcm_chunk({1, 2}, 16000));
  // A 16 kHz stream passes through with its data unchanged.
  EXPECT_EQ(resample_push(at_16k, pcm_chunk({1, 2}, 16000))->data, pcm_chunk({1, 2}, 16000).data);
  auto at_48k = create_resampler(pcm_chunk({}, 48000));
  // A first chunk at 48 kHz sets up conversion to 16000, whatever its length.
  EXPECT_EQ(at_48k.target_sample_rate(), 16000);
  EXPECT_EQ(resample_push(at_48k, pcm_chunk(std::vector<std::int16_t>(480, 100), 48000))->sample_rate, 16000);

  const std::string audio(AUDIO_ERROR_MESSAGE);
  // Each refused first chunk, each bad push and each use after finish gives the same audio
  // message.
  EXPECT_EQ(diagnostic_of([] { create_resampler(chunk_of_bytes({0, 0, 0, 0}, 16000, 2)); }), audio);
  EXPECT_EQ(diagnostic_of([] { create_resampler(chunk_of_bytes({0, 0}, 16000, 1, "pcm_f32le")); }), audio);
  EXPECT_EQ(diagnostic_of([] { create_resampler(chunk_of_bytes({0, 0}, 0)); }), audio);
  // A push at a rate other than the stream's first chunk is refused.
  EXPECT_EQ(diagnostic_of([&] { resample_push(at_48k, pcm_chunk({1}, 44100)); }), audio);
  EXPECT_EQ(diagnostic_of([&] { resample_push(at_48k, chunk_of_bytes({0, 0, 0, 0}, 48000, 2)); }), audio);
  // A single byte is not a whole sample.
  EXPECT_EQ(diagnostic_of([&] { resample_push(at_48k, chunk_of_bytes({0}, 48000)); }), audio);
  // The first finish succeeds; a second finish, or a push after finish, fails.
  EXPECT_EQ(diagnostic_of([&] { resample_finish(at_48k); }), "");
  EXPECT_EQ(diagnostic_of([&] { resample_finish(at_48k); }), audio);
  EXPECT_EQ(diagnostic_of([&] { resample_push(at_48k, pcm_chunk({1}, 48000)); }), audio);
}

// A first chunk at a rate no device has fails before any conversion work: one declared at 1 Hz
// would otherwise be upsampled 16,000 times on the event loop.
TEST(ResamplerWrappers, RefuseAFirstChunkAtARateNoDeviceHas) {
  struct Case {
    int rate;
    bool accepted;
  };
  // Rates 4000 and 768000 are accepted at the limits; one hertz beyond either is refused.
  const Case cases[] = {{3999, false}, {4000, true}, {768000, true}, {768001, false}};
  for (const Case& c : cases) {
    const std::string expected = c.accepted ? "" : std::string(AUDIO_ERROR_MESSAGE);
    EXPECT_EQ(diagnostic_of([&] { create_resampler(pcm_chunk({1, 2}, c.rate)); }), expected) << c.rate << " Hz";
  }
}

}  // namespace
}  // namespace kelmo::core::vad
