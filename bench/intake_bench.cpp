// The continuous intake pipeline's reaction time on real components: the neural voice-activity
// stage on the shipped model, fed a minute of espeak-ng sentences and pauses at 48 kHz in 20 ms
// chunks by a source that hands each chunk over on demand. Measured from the hand-over of the chunk
// that completes the deciding block to the owner's `admit_speech` (a speech start) and to the
// recognition stage's `transcribe` (a speech stop, with the worker idle), beside the bare
// inference of the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <kelmo/aio.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "core/frames/identity.hpp"
#include "core/runtime/intake_pipeline.hpp"
#include "core/vad/murrel.hpp"
#include "support/listening_rig.hpp"
#include "support/speech_audio.hpp"

namespace {

namespace aio = kelmo::aio;
namespace runtime = kelmo::core::runtime;
namespace vad = kelmo::core::vad;
using benchmark::State;
using Clock = std::chrono::steady_clock;
using kelmo::AudioChunk;
using kelmo::bench::percentile;

constexpr int RATE = 48000;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What one run measured.
struct Times {
  Clock::time_point handed_over;  // the latest chunk's hand-over
  Clock::time_point stop_chunk;   // the hand-over of the chunk pending at the latest speech stop
  std::vector<double> start_micros;
  std::vector<double> stop_micros;
  aio::Event drained;  // every chunk was handed over
};

// Hands the prepared chunks over one per request, noting when; then stays open until cancelled,
// as a microphone does.
class BenchSource final : public kelmo::MicInputSource {
 public:
  BenchSource(std::vector<AudioChunk> chunks, std::shared_ptr<Times> times)
      : chunks_(std::move(chunks)), times_(std::move(times)) {}
  aio::Coro<void> start() override { co_return; }
  aio::Coro<void> stop() override { co_return; }
  aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<kelmo::CancellationSignal> signal) override {
    return stream(chunks_, times_, std::move(signal));
  }

 private:
  static aio::AsyncGenerator<AudioChunk> stream(std::vector<AudioChunk> chunks, std::shared_ptr<Times> times,
                                                std::shared_ptr<kelmo::CancellationSignal> signal) {
    for (AudioChunk& chunk : chunks) {
      times->handed_over = Clock::now();
      co_yield std::move(chunk);
    }
    times->drained.set();
    co_await signal->wait();
  }

  std::vector<AudioChunk> chunks_;
  std::shared_ptr<Times> times_;
};

// The owner: times each admission from the hand-over of the pending chunk, and notes that chunk's
// hand-over at each speech stop for the recognition stage.
class BenchSink final : public runtime::IntakePipelineSink {
 public:
  explicit BenchSink(std::shared_ptr<Times> times) : times_(std::move(times)) {}
  aio::Coro<void> admit_speech(kelmo::core::frames::WorkScope) override {
    times_->start_micros.push_back(micros_since(times_->handed_over));
    co_return;
  }
  void publish(runtime::IntakePipelineEvent event) override {
    if (std::holds_alternative<kelmo::SpeechStoppedEvent>(event)) times_->stop_chunk = times_->handed_over;
  }
  void accept_assistant(kelmo::core::frames::WorkScope, std::string,
                        std::shared_ptr<kelmo::core::telemetry::TurnTiming>) override {}

 private:
  std::shared_ptr<Times> times_;
};

// Times the call, then reads the utterance and answers with one final transcript.
class BenchAsr final : public kelmo::core::protocols::AsrStage {
 public:
  explicit BenchAsr(std::shared_ptr<Times> times) : times_(std::move(times)) {}
  aio::AsyncGenerator<kelmo::core::protocols::TextStageFrame> transcribe(
      aio::AsyncGenerator<AudioChunk> audio, std::shared_ptr<kelmo::CancellationSignal>) override {
    times_->stop_micros.push_back(micros_since(times_->stop_chunk));
    return answer(std::move(audio));
  }

 private:
  static aio::AsyncGenerator<kelmo::core::protocols::TextStageFrame> answer(aio::AsyncGenerator<AudioChunk> audio) {
    while (auto chunk = co_await audio.next()) {
    }
    auto frame = kelmo::core::protocols::TextStageFrame(
        {.envelope = kelmo::core::protocols::FrameEnvelope(
             {.kind = "asr", .stream_id = "asr", .turn_id = std::nullopt, .partial = false, .final = true}),
         .text = "heard"});
    co_yield std::move(frame);
  }

  std::shared_ptr<Times> times_;
};

// About a minute: sentences, each followed by a pause long enough for the stop (500 ms of silence
// and the model's tail) and a full lead-in before the next one.
const std::vector<AudioChunk>& speech_and_pauses() {
  static const std::vector<AudioChunk> chunks = [] {
    const char* sentences[] = {"Please turn on the kitchen lights.", "What is the weather like tomorrow?",
                               "Remind me to call my sister at six.", "How long does it take to boil an egg?",
                               "Play some quiet music in the living room.", "Is the front door locked?"};
    std::vector<std::byte> pcm;
    while (pcm.size() < static_cast<std::size_t>(RATE) * 2 * 60) {
      for (const char* sentence : sentences) {
        const auto clip = kelmo::testing::speech_clip(
            sentence, {.silence_before_s = 0.0, .silence_after_s = 1.6, .sample_rate = RATE});
        pcm.insert(pcm.end(), clip.pcm.begin(), clip.pcm.end());
      }
    }
    std::vector<std::byte> lead(static_cast<std::size_t>(RATE) * 2 / 2);  // half a second of silence first
    pcm.insert(pcm.begin(), lead.begin(), lead.end());
    return kelmo::testing::split_chunks(kelmo::Bytes(std::move(pcm)), RATE, 1, 20);
  }();
  return chunks;
}

aio::Coro<void> listen(std::shared_ptr<vad::MurrelVadStage> stage, std::shared_ptr<Times> times) {
  runtime::ContinuousIntakePipeline pipeline({.input_source = std::make_shared<BenchSource>(speech_and_pauses(), times),
                                              .process_near_end = [](const AudioChunk& chunk) { return chunk; },
                                              .vad = stage,
                                              .asr = std::make_shared<BenchAsr>(times),
                                              .sink = std::make_shared<BenchSink>(times),
                                              .identities = std::make_shared<kelmo::core::frames::IdentitySource>(),
                                              .sequences = std::make_shared<kelmo::core::frames::StreamSequence>(),
                                              .voice_stream_id = "voice-input",
                                              .lead_in_window_ms = 200});
  co_await kelmo::testing::listen_until(pipeline, times->drained);
}

// Targets: median at most bare inference + 200 us, p99 under 1 ms, for starts and stops alike.
void BM_IntakeReaction(State& state) {
  vad::create_session(vad::default_session_factory())->close();  // the runtime's one-time load
  speech_and_pauses();                                             // espeak-ng, untimed
  std::vector<double> starts;
  std::vector<double> stops;
  auto bare = std::make_shared<std::vector<double>>();
  for (auto _ : state) {
    const auto stage = vad::MurrelVadStage::from_config(kelmo::VadConfig{},
                                                         {.session_factory = kelmo::bench::timed_sessions(bare)});
    auto times = std::make_shared<Times>();
    aio::run(listen(stage, times));
    starts.insert(starts.end(), times->start_micros.begin(), times->start_micros.end());
    stops.insert(stops.end(), times->stop_micros.begin(), times->stop_micros.end());
  }
  const double bare_median = percentile(*bare, 0.5);
  state.counters["turns"] = static_cast<double>(stops.size());
  state.counters["start_median_us"] = percentile(starts, 0.5);
  state.counters["start_p99_us"] = percentile(starts, 0.99);
  state.counters["stop_median_us"] = percentile(stops, 0.5);
  state.counters["stop_p99_us"] = percentile(stops, 0.99);
  state.counters["bare_infer_median_us"] = bare_median;
  state.counters["start_over_bare_us"] = percentile(starts, 0.5) - bare_median;
  state.counters["stop_over_bare_us"] = percentile(stops, 0.5) - bare_median;
}
BENCHMARK(BM_IntakeReaction)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
