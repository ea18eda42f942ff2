// The neural voice-activity model's costs: one block's inference, a session's creation (asset
// validation included) and the thread hop that every block inference pays.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <kelmo/aio.hpp>
#include <memory>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
