// Speech synthesis control: how quickly a switch-off reaches the route's flush, and what the worker
// adds per routed chunk between the stage and the route. Fakes only: a stage that yields prepared
// frames and a route that takes chunks at once, either of them optionally parked on an event.
//
// Targets, on one core: barge-in (set_enabled(false) to the flush call) at most 50 us, with the
// worker parked in route_tts and in the stage's next(); at most 2 us per routed chunk.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/protocols/stages.hpp"
#include "core/synthesis/synth_control.hpp"
#include "kelmo/aio.hpp"

namespace {

namespace aio = kelmo::aio;
using kelmo::AudioChunk;
using kelmo::Bytes;
using kelmo::CancellationSignal;
using kelmo::core::protocols::AudioStageFrame;
using kelmo::core::protocols::FrameEnvelope;
using kelmo::core::synthesis::PlaybackRoute;
using kelmo::core::synthesis::SentenceSynthController;
using Clock = std::chrono::steady_clock;

AudioStageFrame make_frame() {
  return AudioStageFrame{.envelope = FrameEnvelope({.kind = "tts.audio",
                                                    .stream_id = "bench",
                                                    .turn_id = std::nullopt,
                                                    .partial = true,
                                                    .final = false}),
                         .chunk = AudioChunk{.data = Bytes::from_text(std::string(640, 'x')), .sample_rate = 16000}};
}

// Yields `frames` copies of one frame per sentence; with a gate, waits for it before the first.
class FakeStage final : public kelmo::core::protocols::TtsStage {
 public:
  aio::AsyncGenerator<AudioStageFrame> synthesize(aio::AsyncGenerator<std::string> text,
                                                  std::shared_ptr<CancellationSignal>) override {
    return play(std::move(text), frame, frames, gate, reached);
  }

  AudioStageFrame frame = make_frame();
  std::size_t frames = 1;
  std::shared_ptr<aio::Event> gate;
  std::shared_ptr<aio::Event> reached;

 private:
  static aio::AsyncGenerator<AudioStageFrame> play(aio::AsyncGenerator<std::string> text, AudioStageFrame frame,
                                                   std::size_t frames, std::shared_ptr<aio::Event> gate,
                                                   std::shared_ptr<aio::Event> reached) {
    while (auto item = co_await text.next()) benchmark::DoNotOptimize(item);
    if (gate) {
      reached->set();
      co_await gate->wait();
    }
    for (std::size_t i = 0; i < frames; ++i) co_yield frame;
  }
};

// Takes every chunk at once; with a gate, parks the first route_tts on it. Records when flush began.
class FakeRoute final : public PlaybackRoute {
 public:
  aio::Coro<void> route_tts(AudioChunk chunk) override {
    benchmark::DoNotOptimize(chunk);
    ++routed;
    if (gate && routed == 1) {
      reached->set();
      co_await gate->wait();
    }
  }
  aio::Coro<void> drain() override { co_return; }
  aio::Coro<void> flush() override {
    flushed_at = Clock::now();
    co_return;
  }

  std::size_t routed = 0;
  std::shared_ptr<aio::Event> gate;
  std::shared_ptr<aio::Event> reached;
  Clock::time_point flushed_at;
};

enum class Parked { IN_ROUTE, IN_STAGE };

aio::Coro<double> one_barge_in(Parked parked) {
  auto stage = std::make_shared<FakeStage>();
  auto route = std::make_shared<FakeRoute>();
  auto gate = std::make_shared<aio::Event>();
  auto reached = std::make_shared<aio::Event>();
  if (parked == Parked::IN_ROUTE) {
    route->gate = gate;
    route->reached = reached;
  } else {
    stage->gate = gate;
    stage->reached = reached;
  }
  SentenceSynthController controller({.stage = stage, .route = route});
  auto session = controller.begin_reply();
  session->push("One sentence. Next");
  co_await reached->wait();
  const auto started = Clock::now();
  co_await controller.set_enabled(false);
  session->finish_text();
  co_return std::chrono::duration<double>(route->flushed_at - started).count();
}

void BM_BargeIn(benchmark::State& state, Parked parked) {
  for (auto _ : state) {
    const double seconds = aio::run(one_barge_in(parked));
    state.SetIterationTime(seconds);
  }
}
BENCHMARK_CAPTURE(BM_BargeIn, worker_in_route_tts, Parked::IN_ROUTE)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BargeIn, worker_in_stage_next, Parked::IN_STAGE)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr std::size_t kChunks = 10'000;

aio::Coro<void> route_chunks() {
  auto stage = std::make_shared<FakeStage>();
  stage->frames = kChunks;
  auto route = std::make_shared<FakeRoute>();
  SentenceSynthController controller({.stage = stage, .route = route});
  auto session = controller.begin_reply();
  session->push("One sentence.");
  session->finish_text();
  co_await session->wait();
  if (route->routed != kChunks) throw std::logic_error("not every chunk was routed");
}

// Per routed chunk: stage frame, worker checks, route call (the items-per-second figure inverted).
void BM_RoutedChunk(benchmark::State& state) {
  for (auto _ : state) aio::run(route_chunks());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
}
BENCHMARK(BM_RoutedChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
