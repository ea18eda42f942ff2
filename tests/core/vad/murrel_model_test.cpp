// The real model under ONNX Runtime. Kept to a few cases: the first runtime load takes about 0.4 s
// under the sanitizers and a clip about 0.3 s.
#include <gtest/gtest.h>

#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "core/vad/murrel.hpp"
#include "core/vad/murrel_session.hpp"
#include "core/vad/onnx_runtime.hpp"
#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::core::vad {
namespace {

TEST(MurrelDefaultLocation, SessionsLoadTheAssetAndRuntimeBesideTheLibrary) {
  // The session loads from the default location; 512 zero samples must score as non-speech, within
  // [0, 0.5).
  const std::shared_ptr<InferenceSession> session = create_session(default_session_factory());
  const double probability = session->infer(std::vector<float>(512, 0.0f));
  EXPECT_GE(probability, 0.0);
  EXPECT_LT(probability, 0.5);
  session->close();
}

TEST(MurrelDefaultLocation, RuntimeRefusingTheModelFailsTheOpen) {
  const std::vector<std::byte> garbage(64, std::byte{0x5a});
  // Bytes the runtime cannot load as a model make open_onnx_session throw OnnxRuntimeError.
  EXPECT_THROW(open_onnx_session(garbage, default_runtime_library()), OnnxRuntimeError);
}

struct Transition {
  SpeechTransition kind;
  double at_s;  // end of the block that completed it
};

// The whole front end in plain synchronous code: resampled to 16 kHz, cut into blocks, scored and
// fed to the hysteresis.
std::vector<Transition> detect(const Bytes& pcm, int sample_rate, double sensitivity) {
  // The stage is built only to supply settings for the hysteresis; scoring here calls the session
  // directly.
  const MurrelVadStage stage({.sensitivity = sensitivity, .silence_threshold_ms = 500});
  Hysteresis hysteresis(stage.settings());
  const std::shared_ptr<InferenceSession> session = create_session(default_session_factory());
  std::vector<Transition> transitions;
  // Holds resampled bytes until a full 1024-byte block is ready.
  std::vector<std::byte> pending;
  std::size_t blocks = 0;
  const auto run_blocks = [&] {
    // Each block of 1024 bytes is 512 16-bit samples, and 512 / 16000 = 0.032 s, so blocks * 0.032
    // gives the time at the end of the block.
    while (pending.size() >= 1024) {
      const double p = infer_block(*session, std::span(pending).first(1024));
      // The block that was just scored is removed, and anything short of a full block waits for
      // more audio.
      pending.erase(pending.begin(), pending.begin() + 1024);
      ++blocks;
      if (auto t = hysteresis.observe(p, false, false)) transitions.push_back({*t, blocks * 0.032});
    }
  };
  const std::vector<AudioChunk> chunks = testing::split_chunks(pcm, sample_rate, 1, 20);
  std::optional<audio::PcmS16leResampler> resampler;
  for (const AudioChunk& chunk : chunks) {
    // The resampler is created from the first chunk, so it takes that chunk's format.
    if (!resampler) resampler.emplace(create_resampler(chunk));
    if (auto converted = resample_push(*resampler, chunk)) {
      pending.insert(pending.end(), converted->data.begin(), converted->data.end());
    }
    run_blocks();
  }
  if (resampler) {
    // The tail is flushed so that audio still held by the resampler is scored too; leftover bytes
    // short of one block are never scored.
    if (auto tail = resample_finish(*resampler)) pending.insert(pending.end(), tail->data.begin(), tail->data.end());
    run_blocks();
  }
  session->close();
  return transitions;
}

const testing::SpeechClip& sentence_clip() {
  // A static local, so the clip is synthesized once and shared by every parameterized case and by
  // the stage test.
  static const testing::SpeechClip clip = testing::speech_clip(
      "The quick brown fox jumps over the lazy dog near the river bank.",
      {.silence_before_s = 1.0, .silence_after_s = 2.0});
  return clip;
}

enum class Audio { sentence, silence, white_noise };

struct ClipCase {
  std::string name;
  Audio audio;
  double sensitivity;
};

// gtest calls PrintTo to name the case in failure output.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class MurrelModel : public ::testing::TestWithParam<ClipCase> {};

// One clip per test: each takes about 0.3 s under the sanitizers.
TEST_P(MurrelModel, SpeechStartsAndStopsOnGeneratedClips) {
  const ClipCase& c = GetParam();
  const testing::SpeechClip& clip = sentence_clip();
  ASSERT_EQ(clip.sample_rate, 22050);
  const Bytes pcm = c.audio == Audio::sentence  ? clip.pcm
                    : c.audio == Audio::silence ? testing::silence_pcm(5.0, 22050)
                                                : testing::white_noise_pcm(5.0, 22050, -20.0);
  const std::vector<Transition> transitions = detect(pcm, 22050, c.sensitivity);
  // Silence and noise must produce no transition at all.
  if (c.audio != Audio::sentence) {
    EXPECT_TRUE(transitions.empty());
    return;
  }
  ASSERT_EQ(transitions.size(), 2u);
  EXPECT_EQ(transitions[0].kind, SpeechTransition::started);
  EXPECT_GE(transitions[0].at_s, clip.onset_s);
  // Speech must start no earlier than the onset and no more than 0.3 s after it.
  EXPECT_LE(transitions[0].at_s, clip.onset_s + 0.3);
  EXPECT_EQ(transitions[1].kind, SpeechTransition::stopped);
  // The stop window is checked only at sensitivity 0.5; at 0.1 the test requires only that a stop
  // occurs.
  if (c.sensitivity == 0.5) {
    EXPECT_GE(transitions[1].at_s, clip.offset_s + 0.3);
    EXPECT_LE(transitions[1].at_s, clip.offset_s + 1.2);
  }
}

// The name lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Clips, MurrelModel,
                         ::testing::Values(ClipCase{"sentence", Audio::sentence, 0.5},
                                           // The mended stop threshold (0.05) still ends speech.
                                           ClipCase{"sentence_at_sensitivity_0_1", Audio::sentence, 0.1},
                                           ClipCase{"silence", Audio::silence, 0.5},
                                           ClipCase{"white_noise_at_minus_20_dBFS", Audio::white_noise, 0.5}),
                         [](const auto& info) { return info.param.name; });

// ---- the stage's runs on the real model -----------------------------------------------------------------

struct Seen {
  std::string state;
  // at_s is read from the shared position counter at the moment the frame is received.
  double confidence;  // -1 without one
  double at_s;        // audio handed to the run when the frame came out
};

aio::AsyncGenerator<AudioChunk> fed(std::vector<AudioChunk> chunks, std::shared_ptr<double> position) {
  for (const AudioChunk& chunk : chunks) {
    *position += static_cast<double>(chunk.data.size()) / 2.0 / chunk.sample_rate;
    co_yield chunk;
  }
}

aio::Coro<std::vector<Seen>> detect_with_run(std::shared_ptr<MurrelVadStage> stage, std::vector<AudioChunk> chunks) {
  // Each call uses its own scope and prepared run, then collects frames until the stream ends.
  auto scope = std::make_shared<runtime::CancellationScope>();
  const auto run = co_await stage->prepare_run(scope);
  auto position = std::make_shared<double>(0.0);
  auto frames = run->detect(fed(std::move(chunks), position));
  std::vector<Seen> seen;
  while (auto frame = co_await frames.next()) {
    const auto* confidence = frame->envelope.metadata().if_contains("confidence");
    // A frame without confidence metadata is recorded as -1.
    seen.push_back({frame->state, confidence ? confidence->as_double() : -1.0, *position});
  }
  co_return seen;
}

// Cuts PCM into chunks of the given lengths in turn.
std::vector<AudioChunk> irregular_chunks(const Bytes& pcm, int sample_rate, const std::vector<int>& ms) {
  std::vector<AudioChunk> chunks;
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < pcm.size(); ++i) {
    // The chunk length is cut to whole samples, then doubled to get bytes; 7 ms at 22050 Hz gives
    // 154 samples, which is 308 bytes, and the last chunk takes whatever remains.
    const std::size_t bytes = std::min(pcm.size() - offset, static_cast<std::size_t>(sample_rate * ms[i % ms.size()] / 1000) * 2);
    chunks.push_back({.data = Bytes(pcm.span().subspan(offset, bytes)), .sample_rate = sample_rate});
    offset += bytes;
  }
  return chunks;
}

aio::Coro<void> real_runs(std::shared_ptr<MurrelVadStage> stage, const testing::SpeechClip* clip) {
  const std::vector<Seen> regular = co_await detect_with_run(stage, testing::split_chunks(clip->pcm, 22050, 1, 20));
  EXPECT_EQ(regular.size(), 2u);
  if (regular.size() == 2) {
    EXPECT_EQ(regular[0].state, "started");
    EXPECT_GE(regular[0].at_s, clip->onset_s);
    // The stage run allows up to 0.4 s after onset, a little more than the 0.3 s allowed to the
    // synchronous detect.
    EXPECT_LE(regular[0].at_s, clip->onset_s + 0.4);
    EXPECT_EQ(regular[1].state, "stopped");
    EXPECT_GE(regular[1].at_s, clip->offset_s + 0.3);
    EXPECT_LE(regular[1].at_s, clip->offset_s + 1.3);
  }
  // The lengths cycle through 7, 33 and 1000 ms, so block boundaries fall in different places than
  // with regular chunks.
  const std::vector<int> lengths_ms{7, 33, 1000};
  const std::vector<Seen> irregular = co_await detect_with_run(stage, irregular_chunks(clip->pcm, 22050, lengths_ms));
  EXPECT_EQ(irregular.size(), regular.size());
  for (std::size_t i = 0; i < std::min(irregular.size(), regular.size()); ++i) {
    EXPECT_EQ(irregular[i].state, regular[i].state);
    // Exact equality means the scores do not depend on how the audio was chunked.
    EXPECT_EQ(irregular[i].confidence, regular[i].confidence);  // bit-identical
  }
  // A second run waits for the lane until the first one has closed.
  auto scope = std::make_shared<runtime::CancellationScope>();
  const auto first = co_await stage->prepare_run(scope);
  // The second prepare_run starts as a task so that it can be seen pending while the first run
  // stays open.
  auto second = aio::create_task(stage->prepare_run(scope));
  co_await aio::sleep(0.05);
  // After 50 ms the second request must still be waiting.
  EXPECT_FALSE(second.done());
  co_await first->close();
  // Closing the first run lets the waiting request finish with a run.
  const auto next = co_await second;
  EXPECT_NE(next, nullptr);
  co_await next->close();
}

TEST(MurrelVadStageModel, PreparedRunsDetectSpeechInAnyChunking) {
  const auto stage = MurrelVadStage::from_config({.sensitivity = 0.5, .silence_threshold_ms = 500});
  // aio::run drives the coroutine, including all of its checks, to completion inside this test.
  aio::run(real_runs(stage, &sentence_clip()));
}

}  // namespace
}  // namespace kelmo::core::vad
