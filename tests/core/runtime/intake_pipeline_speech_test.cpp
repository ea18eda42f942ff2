// The intake pipeline on real components: the fake microphone, the neural voice-activity stage on
// the shipped model and espeak-ng speech at 48 kHz mono in 20 ms chunks; recognition is scripted.
// Kept to a few cases: loading the model and running the speech through it cost about a second
// each under the sanitizers.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/fakes.hpp"
#include "core/runtime/intake_pipeline.hpp"
#include "core/vad/murrel.hpp"
#include "kelmo/aio.hpp"
#include "support/intake_pipeline_access.hpp"
#include "support/listening_rig.hpp"
#include "support/murrel_access.hpp"
#include "support/recording_intake_sink.hpp"
#include "support/scripted_stages.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::core::runtime {
namespace {

using Access = IntakePipelineTestAccess;
using kelmo::testing::RecordingIntakeSink;
using Asr = kelmo::testing::ScriptedAsrStage;
using Texts = std::vector<std::string>;

constexpr int RATE = 48000;
constexpr int CHUNK_MS = 20;
constexpr int LEAD_IN_MS = 200;
constexpr std::size_t LEAD_IN_CHUNKS = LEAD_IN_MS / CHUNK_MS;
// Real inference under the sanitizers: generous, and still a bound instead of a hang.
constexpr double LIMIT = 20.0;

// Two sentences 1 s apart, cut into 20 ms chunks: `first` runs up to the end of the pause (the
// first sentence with its stop), `second` holds the second sentence and enough silence to stop it.
struct Session {
  std::vector<AudioChunk> first;
  std::vector<AudioChunk> second;
  double onset_s[2];
  double offset_s[2];
};

const Session& session() {
  static const Session made = [] {
    const auto one = testing::speech_clip("Please turn on the kitchen lights.",
                                          {.silence_before_s = 0.6, .silence_after_s = 1.0, .sample_rate = RATE});
    const auto two = testing::speech_clip("What is the weather like tomorrow?",
                                          {.silence_before_s = 0.0, .silence_after_s = 1.6, .sample_rate = RATE});
    // Whole chunks for the first part; the rest of the pause goes with the second sentence.
    const std::size_t chunk_bytes = RATE * CHUNK_MS / 1000 * 2;
    const std::size_t split = one.pcm.size() / chunk_bytes * chunk_bytes;
    std::vector<std::byte> rest(one.pcm.begin() + split, one.pcm.end());
    rest.insert(rest.end(), two.pcm.begin(), two.pcm.end());
    const double first_s = static_cast<double>(one.pcm.size() / 2) / RATE;
    return Session{.first = testing::split_chunks(Bytes(one.pcm.span().first(split)), RATE, 1, CHUNK_MS),
                   .second = testing::split_chunks(Bytes(std::move(rest)), RATE, 1, CHUNK_MS),
                   .onset_s = {one.onset_s, first_s + two.onset_s},
                   .offset_s = {one.offset_s, first_s + two.offset_s}};
  }();
  return made;
}

// The real pipeline. The near-end call passes each chunk on unchanged and notes its position in
// the stream and how many speech starts were admitted before it came.
struct Rig {
  std::shared_ptr<media::FakeMicInputSource> mic = std::make_shared<media::FakeMicInputSource>();
  std::shared_ptr<vad::MurrelVadStage> vad = vad::MurrelVadStage::from_config(VadConfig{});
  std::shared_ptr<Asr> asr = std::make_shared<Asr>();
  std::shared_ptr<RecordingIntakeSink> sink = std::make_shared<RecordingIntakeSink>();
  std::map<const std::byte*, std::size_t> position;  // by the chunk's buffer (copies share it)
  std::vector<std::size_t> admitted_before;           // per chunk in stream order
  ContinuousIntakePipeline pipeline{{.input_source = mic,
                                     .process_near_end = [this](const AudioChunk& chunk) { return noted(chunk); },
                                     .vad = vad,
                                     .asr = asr,
                                     .sink = sink,
                                     .identities = kelmo::testing::numbered_turns(),
                                     .sequences = std::make_shared<frames::StreamSequence>(),
                                     .voice_stream_id = "voice-input",
                                     .lead_in_window_ms = LEAD_IN_MS}};

  AudioChunk noted(const AudioChunk& chunk) {
    position.emplace(chunk.data.data(), admitted_before.size());
    admitted_before.push_back(sink->admitted.size());
    return chunk;
  }

  aio::Coro<void> feed(const std::vector<AudioChunk>& chunks) {
    for (const AudioChunk& chunk : chunks) co_await mic->feed(chunk);
  }

  // The sink's log without the confidence of each start.
  [[nodiscard]] Texts log() const {
    Texts out;
    for (const std::string& line : sink->log) out.push_back(line.substr(0, line.find(" metadata=")));
    return out;
  }

  // The chunk whose block decided speech start `n` (0-based): the one pending while it was admitted.
  [[nodiscard]] std::size_t start_chunk(std::size_t n) const {
    for (std::size_t i = 0; i < admitted_before.size(); ++i) {
      if (admitted_before[i] > n) return i - 1;
    }
    return admitted_before.size() - 1;  // admitted while the last chunk so far was pending
  }

  // Stream positions of the audio recognition `n` received.
  [[nodiscard]] std::vector<std::size_t> received(std::size_t n) const {
    std::vector<std::size_t> out;
    for (const AudioChunk& chunk : asr->calls.at(n)->chunks) out.push_back(position.at(chunk.data.data()));
    return out;
  }
};

aio::Coro<void> within(aio::Coro<void> coro) { co_await aio::wait_for(std::move(coro), LIMIT); }
aio::Coro<void> wait_event(std::shared_ptr<aio::Event> event) { co_await event->wait(); }

double seconds_at(std::size_t chunk) { return static_cast<double>(chunk) * CHUNK_MS / 1000.0; }

// Utterance `n` is a run of whole consecutive chunks after the previous utterance: 200 ms of
// lead-in, the chunk that decided the start, and everything up to the chunk that decided the stop,
// which comes after the sentence ended. (Both pauses are longer than the lead-in window.)
void expect_utterance(const Rig& r, std::size_t n, std::optional<std::size_t> previous_stop) {
  SCOPED_TRACE("utterance " + std::to_string(n + 1));
  const std::vector<std::size_t> chunks = r.received(n);
  ASSERT_FALSE(chunks.empty());
  for (std::size_t i = 1; i < chunks.size(); ++i) ASSERT_EQ(chunks[i], chunks[i - 1] + 1) << "gap at " << i;
  if (previous_stop) {
    EXPECT_GT(chunks.front(), *previous_stop);
  }
  const std::size_t start = r.start_chunk(n);
  EXPECT_EQ(start - chunks.front(), LEAD_IN_CHUNKS);
  EXPECT_LE(seconds_at(chunks.front()), session().onset_s[n]);  // the onset is in the utterance
  EXPECT_GE(seconds_at(start + 1), session().onset_s[n]);
  EXPECT_LE(seconds_at(start + 1), session().onset_s[n] + 0.4);
  EXPECT_GE(seconds_at(chunks.back() + 1), session().offset_s[n]);
}

void expect_utterances(const Rig& r) {
  ASSERT_EQ(r.asr->calls.size(), 2u);
  expect_utterance(r, 0, std::nullopt);
  expect_utterance(r, 1, r.received(0).back());
}

// The teardown cancels the run's signal before closing it, so the stage closes the session in a
// settlement of its own; it ends once the worker thread has closed the session.
aio::Coro<void> settled(std::shared_ptr<vad::MurrelVadStage> stage) {
  while (vad::MurrelVadStageTestAccess::background(*stage) > 0) co_await aio::sleep(0.001);
}

// Every task of the generation has ended; the source was stopped.
void expect_all_ended(const Rig& r, const Access::Generation& g) {
  for (const auto* task : {&g->worker_task, &g->producer_task, &g->supervisor_task}) {
    EXPECT_TRUE(*task && task->done());
  }
  EXPECT_EQ(g->recognition, nullptr);
  EXPECT_FALSE(vad::MurrelVadStageTestAccess::lane_locked(*r.vad));
  EXPECT_EQ(vad::MurrelVadStageTestAccess::acquisitions(*r.vad), vad::MurrelVadStageTestAccess::releases(*r.vad));
  EXPECT_EQ(r.mic->stop_count(), 1);
  EXPECT_FALSE(r.pipeline.faulted());
  for (const auto& call : r.asr->calls) EXPECT_TRUE(call->ended);
}

TEST(ContinuousIntakePipelineSpeech, TwoSentencesGiveTwoTurnsInOrder) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    r.asr->add({Asr::partial("please turn"), Asr::final("please turn on the kitchen lights")});
    r.asr->add({Asr::partial("what is"), Asr::final("what is the weather like tomorrow")});
    co_await r.pipeline.enable();
    const auto g = Access::active(r.pipeline);
    // The second sentence is fed once the first turn is over, so the first recognition commits
    // before the next start whatever the speed of inference.
    co_await r.feed(session().first);
    co_await within(r.sink->wait_events(4));
    co_await r.feed(session().second);
    co_await within(r.sink->wait_events(8));
    EXPECT_EQ(r.log(), (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                              "transcript.partial voice-input/t1#2 text=please turn",
                              "transcript.final voice-input/t1#3 text=please turn on the kitchen lights source=speech",
                              "accept t1 please turn on the kitchen lights", "admit t2",
                              "speech.started voice-input/t2#4", "speech.stopped voice-input/t2#5",
                              "transcript.partial voice-input/t2#6 text=what is",
                              "transcript.final voice-input/t2#7 text=what is the weather like tomorrow source=speech",
                              "accept t2 what is the weather like tomorrow"}));
    // Each start carries the model's confidence, at or above the start threshold.
    for (const std::size_t at : {0u, 4u}) {
      const auto& started = std::get<SpeechStartedEvent>(r.sink->events.at(at));
      const auto* confidence = started.metadata.if_contains("confidence");
      EXPECT_TRUE(confidence && confidence->as_double() >= r.vad->settings().positive_threshold);
    }
    expect_utterances(r);
    EXPECT_TRUE(r.sink->accepted.at(1).timing->snapshot().stages.asr_ms.has_value());

    co_await r.pipeline.stop();
    co_await within(settled(r.vad));
    expect_all_ended(r, g);
  }());
}

TEST(ContinuousIntakePipelineSpeech, TheSecondSentenceSupersedesAGatedRecognition) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    auto gate = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    r.asr->add({Asr::gate(gate, reached), Asr::final("please turn on the kitchen lights")});
    r.asr->add({Asr::final("what is the weather like tomorrow")});
    co_await r.pipeline.enable();
    const auto g = Access::active(r.pipeline);
    co_await r.feed(session().first);
    co_await within(wait_event(reached));
    co_await r.feed(session().second);
    co_await within(r.sink->wait_events(3));  // the second start: the first recognition is cancelled
    gate->set();
    co_await within(r.sink->wait_events(5));
    EXPECT_EQ(r.log(), (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                              "admit t2", "speech.started voice-input/t2#2", "speech.stopped voice-input/t2#3",
                              "transcript.final voice-input/t2#4 text=what is the weather like tomorrow source=speech",
                              "accept t2 what is the weather like tomorrow"}));
    expect_utterances(r);
    EXPECT_TRUE(r.asr->calls.at(0)->signal->cancelled());
    EXPECT_FALSE(r.asr->calls.at(0)->finished);

    co_await r.pipeline.stop();
    co_await within(settled(r.vad));
    expect_all_ended(r, g);
  }());
}

// The listening benchmark's input, as fast as possible: every speech start and stop at the very
// sample offset recorded with the benchmark, so work on the listening path cannot move a detection.
TEST(ContinuousIntakePipelineSpeech, ListeningDetectionsMatchTheRecord) {
  const auto recorded =
      testing::read_detections(KELMO_TEST_SOURCE_DIR "/tests/support/listening_detections.txt");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(testing::run_listening(testing::listening_audio(), {}), recorded);
}

}  // namespace
}  // namespace kelmo::core::runtime
