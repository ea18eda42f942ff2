// The managed runtime's own latency per hop, and a soak of back-to-back text turns.
//
// Latency: 2,000 voice turns through the real intake pipeline, turn gate, synthesis controller and
// media switch, over stages and endpoints that answer at once and timestamp what they see. Per hop,
// p50, p99 and max in microseconds: final transcript delivered to the model request; the model's
// delta that completes a sentence to the synthesis request for it; a synthesised chunk to the output
// sink's enqueue. Target: p99 under 1 ms per hop.
//
// Soak: 10,000 text turns, each with a two-sentence reply and audio; RSS at turns 1,000 and 10,000
// and the tracked background tasks between turns beside the intake failure watch, which lives until
// stop. Target: none left; RSS growth between the two
// readings under 5 MB plus 2 KiB per turn (the conversation record costs about 1.4 KiB per turn).
// The fakes, the sink and the listener keep nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/media/fakes.hpp"
#include "core/protocols/configuration.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"

namespace {

namespace core = kelmo::core;
namespace aio = kelmo::aio;
using core::protocols::AudioStageFrame;
using core::protocols::FrameEnvelope;
using core::protocols::StageMessage;
using core::protocols::TextStageFrame;
using core::protocols::VadStageFrame;
using Clock = std::chrono::steady_clock;
using Stamps = std::vector<Clock::time_point>;

// Everything the fakes and the listener time, in order of arrival.
struct Timeline {
  Stamps transcript_final;  // transcript.final "speech" delivered to the listener
  Stamps llm_request;       // the model fake's generate
  Stamps sentence_complete;  // the model fake yields the delta that completes the first sentence
  Stamps tts_request;       // the synthesis fake reads its first sentence of a turn
  Stamps tts_chunk;         // the synthesis fake yields a chunk
  Stamps sink_enqueue;      // the sink's enqueue of it
  std::size_t turns_done = 0;
  bool first_sentence_of_turn = true;
};

FrameEnvelope envelope(std::string kind, bool partial, bool final) {
  return FrameEnvelope({.kind = std::move(kind), .stream_id = "bench", .turn_id = std::nullopt, .partial = partial,
                        .final = final});
}

// Speech starts at every even chunk and stops at every odd one.
class AlternatingVad final : public core::protocols::VadStage {
 public:
  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<kelmo::AudioChunk> audio,
                                            std::shared_ptr<kelmo::CancellationSignal> /*signal*/) override {
    return run(std::move(audio));
  }

 private:
  static aio::AsyncGenerator<VadStageFrame> run(aio::AsyncGenerator<kelmo::AudioChunk> audio) {
    bool speaking = false;
    while (auto chunk = co_await audio.next()) {
      speaking = !speaking;
      // Named first: g++ 12 destroys an aggregate temporary inside co_yield twice.
      VadStageFrame frame{.envelope = envelope("vad", speaking, !speaking), .state = speaking ? "started" : "stopped"};
      co_yield std::move(frame);
    }
  }
};

class InstantAsr final : public core::protocols::AsrStage {
 public:
  aio::AsyncGenerator<TextStageFrame> transcribe(aio::AsyncGenerator<kelmo::AudioChunk> audio,
                                                 std::shared_ptr<kelmo::CancellationSignal> /*signal*/) override {
    return run(std::move(audio));
  }

 private:
  static aio::AsyncGenerator<TextStageFrame> run(aio::AsyncGenerator<kelmo::AudioChunk> audio) {
    while (auto chunk = co_await audio.next()) {
    }
    TextStageFrame final_frame({.envelope = envelope("asr", false, true), .text = "turn the lights on"});
    co_yield std::move(final_frame);
  }
};

// Two sentences: the second delta's first letter completes the first sentence.
class InstantLlm final : public core::protocols::LlmStage {
 public:
  explicit InstantLlm(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  aio::AsyncGenerator<TextStageFrame> generate(std::vector<StageMessage> /*messages*/,
                                               std::shared_ptr<kelmo::CancellationSignal> /*signal*/,
                                               std::optional<std::vector<core::command::ProviderNeutralTool>>) override {
    timeline_->llm_request.push_back(Clock::now());
    return run(timeline_);
  }

 private:
  static aio::AsyncGenerator<TextStageFrame> run(std::shared_ptr<Timeline> timeline) {
    TextStageFrame first({.envelope = envelope("llm", true, false), .text = "The lights are on. "});
    TextStageFrame second({.envelope = envelope("llm", true, false), .text = "Anything else?"});
    TextStageFrame final_frame({.envelope = envelope("llm", false, true), .text = ""});
    co_yield std::move(first);
    timeline->sentence_complete.push_back(Clock::now());
    co_yield std::move(second);
    co_yield std::move(final_frame);
  }

  std::shared_ptr<Timeline> timeline_;
};

// One chunk per sentence.
class InstantTts final : public core::protocols::TtsStage {
 public:
  explicit InstantTts(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  aio::AsyncGenerator<AudioStageFrame> synthesize(aio::AsyncGenerator<std::string> text,
                                                  std::shared_ptr<kelmo::CancellationSignal> /*signal*/) override {
    return run(std::move(text), timeline_);
  }

 private:
  static aio::AsyncGenerator<AudioStageFrame> run(aio::AsyncGenerator<std::string> text,
                                                  std::shared_ptr<Timeline> timeline) {
    while (auto sentence = co_await text.next()) {
      if (timeline->first_sentence_of_turn) {
        timeline->tts_request.push_back(Clock::now());
        timeline->first_sentence_of_turn = false;
      }
    }
    AudioStageFrame frame{.envelope = envelope("tts.audio", false, true),
                          .chunk = kelmo::AudioChunk{.data = kelmo::Bytes::from_text("pcm"), .sample_rate = 16000}};
    timeline->tts_chunk.push_back(Clock::now());
    co_yield std::move(frame);
  }

  std::shared_ptr<Timeline> timeline_;
};

class TimedSink final : public kelmo::AudioOutputSink {
 public:
  explicit TimedSink(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  aio::Coro<void> enqueue(kelmo::AudioChunk /*chunk*/) override {
    timeline_->sink_enqueue.push_back(Clock::now());
    co_return;
  }
  aio::Coro<void> drain() override { co_return; }
  aio::Coro<void> flush() override { co_return; }
  aio::Coro<void> stop() override { co_return; }

 private:
  std::shared_ptr<Timeline> timeline_;
};

class PassThroughAec final : public kelmo::AecProcessor {
 public:
  kelmo::AudioChunk process_near_end(const kelmo::AudioChunk& chunk) override { return chunk; }
  void push_far_end(const kelmo::AudioChunk& /*chunk*/) override {}
  void reset(const std::string& /*reason*/) override {}
  void release() override {}
};

std::shared_ptr<core::runtime::ManagedDialogueRuntime> build(std::shared_ptr<Timeline> timeline,
                                                             std::shared_ptr<core::media::FakeMicInputSource> mic) {
  core::protocols::DerivedAgentConfig derived{
      .stages = {.vad = std::make_shared<AlternatingVad>(),
                 .asr = std::make_shared<InstantAsr>(),
                 .llm = std::make_shared<InstantLlm>(timeline),
                 .tts = std::make_shared<InstantTts>(timeline)},
      .transports = kelmo::MediaTransports{.input = std::move(mic),
                                           .output = std::make_shared<TimedSink>(timeline),
                                           .aec = std::make_shared<PassThroughAec>()},
      .system_prompt = "You are terse.",
      .greeting = kelmo::DisabledGreeting{},
      .history = kelmo::HistoryConfig{},
      .metadata = {},
  };
  return core::runtime::create_managed_runtime(std::move(derived));
}

// Completes once `done` holds, yielding to the loop in between.
template <class Done>
aio::Coro<void> until(Done done) {
  while (!done()) co_await aio::sleep(0);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// p50, p99 and max of the spans from each `from` to the `to` of the same index.
void report_hop(benchmark::State& state, const std::string& name, const Stamps& from, const Stamps& to) {
  std::vector<double> spans;
  for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i) spans.push_back(micros(to[i] - from[i]));
  if (spans.empty()) return;
  std::sort(spans.begin(), spans.end());
  const auto at = [&spans](double q) { return spans[static_cast<std::size_t>(q * static_cast<double>(spans.size() - 1))]; };
  state.counters[name + "_p50_us"] = at(0.50);
  state.counters[name + "_p99_us"] = at(0.99);
  state.counters[name + "_max_us"] = spans.back();
}

constexpr std::size_t VOICE_TURNS = 2000;

aio::Coro<void> voice_turns(std::shared_ptr<Timeline> timeline) {
  auto mic = std::make_shared<core::media::FakeMicInputSource>();
  auto runtime = build(timeline, mic);
  runtime->on_event([timeline](const kelmo::AgentEvent& event) {
    if (const auto* final = std::get_if<kelmo::TranscriptFinalEvent>(&event); final && final->source == "speech") {
      timeline->transcript_final.push_back(Clock::now());
    }
    if (std::holds_alternative<kelmo::TurnLatencyEvent>(event)) ++timeline->turns_done;
  });
  co_await runtime->start();
  for (std::size_t turn = 0; turn < VOICE_TURNS; ++turn) {
    timeline->first_sentence_of_turn = true;
    kelmo::AudioChunk speech{.data = kelmo::Bytes::from_text("speech"), .sample_rate = 16000};
    kelmo::AudioChunk silence{.data = kelmo::Bytes::from_text("silence"), .sample_rate = 16000};
    co_await mic->feed(std::move(speech));
    co_await mic->feed(std::move(silence));
    co_await until([&timeline, turn] { return timeline->turns_done > turn; });
  }
  co_await runtime->stop();
}

void BM_ManagedVoiceTurnHops(benchmark::State& state) {
  for (auto _ : state) {
    auto timeline = std::make_shared<Timeline>();
    aio::run(voice_turns(timeline));
    report_hop(state, "transcript_to_llm", timeline->transcript_final, timeline->llm_request);
    report_hop(state, "sentence_to_tts", timeline->sentence_complete, timeline->tts_request);
    // Two chunks per turn, each matched with its own enqueue.
    report_hop(state, "tts_chunk_to_sink", timeline->tts_chunk, timeline->sink_enqueue);
    state.counters["turns"] = static_cast<double>(timeline->turns_done);
  }
}
BENCHMARK(BM_ManagedVoiceTurnHops)->Iterations(1)->Unit(benchmark::kMillisecond);

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

constexpr std::size_t SOAK_TURNS = 10000;

struct SoakFigures {
  std::size_t tracked_after_start = 0;  // the intake failure watch, which lives until stop
  double rss_at_1000_mib = 0;
  double rss_at_end_mib = 0;
  std::size_t most_tracked_between_turns = 0;
};

aio::Coro<void> soak(std::shared_ptr<Timeline> timeline, SoakFigures& figures) {
  auto runtime = build(timeline, std::make_shared<core::media::FakeMicInputSource>());
  std::size_t events = 0;
  runtime->on_event([&events](const kelmo::AgentEvent&) { ++events; });
  co_await runtime->set_mic_input_enabled(false);
  co_await runtime->start();
  figures.tracked_after_start = runtime->background_task_count();
  for (std::size_t turn = 1; turn <= SOAK_TURNS; ++turn) {
    // The timeline's stamps would grow with the soak: keep none.
    *timeline = Timeline{};
    co_await runtime->submit_text("turn the lights on");
    figures.most_tracked_between_turns = std::max(figures.most_tracked_between_turns, runtime->background_task_count());
    if (turn == 1000) figures.rss_at_1000_mib = rss_mib();
  }
  figures.rss_at_end_mib = rss_mib();
  co_await runtime->stop();
}

void BM_ManagedTextTurnSoak(benchmark::State& state) {
  for (auto _ : state) {
    SoakFigures figures;
    aio::run(soak(std::make_shared<Timeline>(), figures));
    state.counters["rss_at_1000_MiB"] = figures.rss_at_1000_mib;
    state.counters["rss_at_10000_MiB"] = figures.rss_at_end_mib;
    state.counters["rss_growth_MiB"] = figures.rss_at_end_mib - figures.rss_at_1000_mib;
    state.counters["tracked_after_start"] = static_cast<double>(figures.tracked_after_start);
    state.counters["most_tracked_between_turns"] = static_cast<double>(figures.most_tracked_between_turns);
  }
}
BENCHMARK(BM_ManagedTextTurnSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
