// The neural voice-activity model's costs: one block's inference, a session's creation (asset
// validation included), the thread hop that every block inference pays, and the whole per-block
// path through a prepared run's detection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kelmo/aio.hpp>
#include <memory>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/vad/murrel.hpp"
#include "core/vad/murrel_session.hpp"

namespace {

namespace aio = kelmo::aio;
namespace vad = kelmo::core::vad;
using benchmark::State;

// A 440 Hz tone at 16 kHz, one block of it.
std::vector<float> tone_block(std::size_t offset) {
  std::vector<float> block(vad::MURREL_FRAME_SAMPLES);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(offset + i) / 16000.0));
  }
  return block;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Bare `infer` per block on the real model; median and p99 of the per-block timings as counters.
void BM_MurrelInferBlock(State& state) {
  const std::shared_ptr<vad::InferenceSession> session = vad::create_session(vad::default_session_factory());
  const std::vector<float> blocks[2] = {tone_block(0), tone_block(vad::MURREL_FRAME_SAMPLES)};
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(session->infer(blocks[n++ % 2]));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  session->close();
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_MurrelInferBlock)->Unit(benchmark::kMicrosecond);

// A new session on the default asset: reads and hashes the asset, opens the model.
void BM_MurrelSessionCreation(State& state) {
  vad::create_session(vad::default_session_factory())->close();  // the runtime's one-time load, untimed
  for (auto _ : state) {
    const std::shared_ptr<vad::InferenceSession> session = vad::create_session(vad::default_session_factory());
    session->close();
  }
}
BENCHMARK(BM_MurrelSessionCreation)->Unit(benchmark::kMillisecond);

aio::Coro<void> submit_round_trips(State& state) {
  aio::get_running_loop().worker_pool();  // start the threads before timing
  for (auto _ : state) {
    auto call = [] { return 1; };
    auto future = aio::submit_to_thread(std::move(call));
    co_await future.wait_done();
    benchmark::DoNotOptimize(future.result());
  }
}

// A no-op submit_to_thread and its completion back on the loop: the hop each block inference pays.
void BM_SubmitToThreadRoundTrip(State& state) { aio::run(submit_round_trips(state)); }
BENCHMARK(BM_SubmitToThreadRoundTrip)->Unit(benchmark::kMicrosecond);

// Times each inference of the session it wraps.
class TimedSession final : public vad::InferenceSession {
 public:
  TimedSession(std::shared_ptr<vad::InferenceSession> inner, std::shared_ptr<std::vector<double>> micros)
      : inner_(std::move(inner)), micros_(std::move(micros)) {}
  double infer(std::span<const float> samples) override {
    const auto start = std::chrono::steady_clock::now();
    const double p = inner_->infer(samples);
    micros_->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return p;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<vad::InferenceSession> inner_;
  std::shared_ptr<std::vector<double>> micros_;  // written on one worker thread at a time, read after the run
};

// A minute of one-second tone bursts and silences at `rate`, in chunks of `chunk_samples`.
std::vector<kelmo::AudioChunk> speech_and_silence(int rate, std::size_t chunk_samples) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(rate) * 60);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool burst = (i / static_cast<std::size_t>(rate)) % 2 == 0;
    const double t = static_cast<double>(i) / rate;
    samples[i] = burst ? static_cast<std::int16_t>(9000.0 * std::sin(2.0 * 3.14159265358979 * 220.0 * t) *
                                                   (1.0 + 0.5 * std::sin(2.0 * 3.14159265358979 * 4.0 * t)))
                       : std::int16_t{0};
  }
  std::vector<kelmo::AudioChunk> chunks;
  for (std::size_t at = 0; at < samples.size(); at += chunk_samples) {
    std::vector<std::byte> data;
    for (std::size_t i = at; i < std::min(samples.size(), at + chunk_samples); ++i) {
      const auto bits = static_cast<std::uint16_t>(samples[i]);
      data.push_back(static_cast<std::byte>(bits & 0xFFU));
      data.push_back(static_cast<std::byte>(bits >> 8U));
    }
    chunks.push_back({.data = kelmo::Bytes(std::move(data)), .sample_rate = rate});
  }
  return chunks;
}

struct PathTimes {
  std::vector<double> block_micros;  // hand-over of a chunk that completes a block to the next request
};

// Hands the chunks over one by one, timing how long the run keeps each chunk that completes a block.
aio::AsyncGenerator<kelmo::AudioChunk> timed_input(std::vector<kelmo::AudioChunk> chunks, int rate,
                                                   std::shared_ptr<PathTimes> times) {
  std::size_t samples_16k = 0;
  for (const kelmo::AudioChunk& chunk : chunks) {
    const std::size_t before = samples_16k / vad::MURREL_FRAME_SAMPLES;
    samples_16k += chunk.data.size() / 2 * 16000 / static_cast<std::size_t>(rate);
    const bool completes_block = samples_16k / vad::MURREL_FRAME_SAMPLES > before;
    const auto start = std::chrono::steady_clock::now();
    co_yield chunk;
    if (completes_block) {
      times->block_micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
}

aio::Coro<void> detect_minute(std::shared_ptr<vad::MurrelVadStage> stage, std::vector<kelmo::AudioChunk> chunks,
                              int rate, std::shared_ptr<PathTimes> times) {
  auto scope = std::make_shared<kelmo::core::runtime::CancellationScope>();
  const auto run = co_await stage->prepare_run(scope);
  auto frames = run->detect(timed_input(std::move(chunks), rate, times));
  while (auto frame = co_await frames.next()) {
    benchmark::DoNotOptimize(frame->state);
  }
}

// The whole per-block path (conversion, resampling, the worker hop raced against the signal,
// inference, hysteresis) beside the bare inference of the same run. Targets: median at most bare
// inference + 100 us, p99 under 500 us.
void BM_MurrelRunPerBlock(State& state, int rate, std::size_t chunk_samples) {
  vad::create_session(vad::default_session_factory())->close();  // the runtime's one-time load
  std::vector<double> path;
  auto bare = std::make_shared<std::vector<double>>();
  for (auto _ : state) {
    auto factory = [bare]() -> std::shared_ptr<vad::InferenceSession> {
      return std::make_shared<TimedSession>(vad::create_session(vad::default_session_factory()), bare);
    };
    const auto stage = std::make_shared<vad::MurrelVadStage>(
        vad::MurrelVadStage::Options{.sensitivity = 0.5, .silence_threshold_ms = 500, .session_factory = factory});
    auto times = std::make_shared<PathTimes>();
    aio::run(detect_minute(stage, speech_and_silence(rate, chunk_samples), rate, times));
    path.insert(path.end(), times->block_micros.begin(), times->block_micros.end());
  }
  const double bare_median = percentile(*bare, 0.5);
  state.counters["median_us"] = percentile(path, 0.5);
  state.counters["p99_us"] = percentile(path, 0.99);
  state.counters["bare_infer_median_us"] = bare_median;
  state.counters["median_over_bare"] = bare_median > 0 ? percentile(path, 0.5) / bare_median : 0.0;
}
BENCHMARK_CAPTURE(BM_MurrelRunPerBlock, 16k_512_sample_chunks, 16000, 512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MurrelRunPerBlock, 48k_20ms_chunks, 48000, 960)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
