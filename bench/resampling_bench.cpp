// One minute of microphone audio in 20 ms chunks, resampled to 16 kHz: the converter against a
// plain per-sample loop. The "x_realtime" counter is seconds of audio converted per second of CPU.
// Both must produce the same output bits; a benchmark whose outputs differ reports an error.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "../tests/support/reference_resampler.hpp"
#include "core/audio/resampling.hpp"

namespace {

using kelmo::AudioChunk;
using kelmo::core::audio::PcmS16leResampler;
using kelmo::core::audio::ReferenceResampler;

constexpr int TARGET_RATE = 16000;
constexpr int SECONDS = 60;

struct Recording {
  std::vector<std::vector<std::int16_t>> samples;  // per 20 ms chunk
  std::vector<AudioChunk> chunks;
};

// A tone with noise on top, so the filter sees every frequency.
Recording record(int rate) {
  Recording recording;
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 3000.0);
  const int chunk = rate / 50;
  for (int start = 0; start < rate * SECONDS; start += chunk) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(chunk));
    std::vector<std::byte> data;
    for (int i = 0; i < chunk; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      const double value = 9000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t) + noise(random);
      samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
      const auto bits = static_cast<std::uint16_t>(samples[static_cast<std::size_t>(i)]);
      data.push_back(static_cast<std::byte>(bits & 0xFFU));
      data.push_back(static_cast<std::byte>(bits >> 8U));
    }
    recording.samples.push_back(std::move(samples));
    recording.chunks.push_back({.data = kelmo::Bytes(std::move(data)), .sample_rate = rate});
  }
  return recording;
}

// Converts the recording; the output bytes are kept only when `out` is given, so the timed runs
// measure the conversion and not the growth of one large buffer.
void convert(const Recording& recording, int rate, std::vector<std::byte>* out) {
  PcmS16leResampler resampler({.source_sample_rate = rate, .target_sample_rate = TARGET_RATE});
  const auto keep = [out](const std::optional<AudioChunk>& chunk) {
    benchmark::DoNotOptimize(chunk);
    if (out != nullptr && chunk) out->insert(out->end(), chunk->data.begin(), chunk->data.end());
  };
  for (const AudioChunk& chunk : recording.chunks) keep(resampler.push(chunk));
  keep(resampler.finish());
}

void convert_with_reference(const Recording& recording, int rate, std::vector<std::byte>* out) {
  ReferenceResampler resampler(rate, TARGET_RATE);
  const auto keep = [out](const std::vector<std::int16_t>& samples) {
    benchmark::DoNotOptimize(samples.data());
    if (out == nullptr) return;
    for (const std::int16_t sample : samples) {
      const auto bits = static_cast<std::uint16_t>(sample);
      out->push_back(static_cast<std::byte>(bits & 0xFFU));
      out->push_back(static_cast<std::byte>(bits >> 8U));
    }
  };
  for (const auto& samples : recording.samples) keep(resampler.push(samples));
  keep(resampler.finish());
}

template <void (*Convert)(const Recording&, int, std::vector<std::byte>*)>
void BM_Resample(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const Recording recording = record(rate);
  std::vector<std::byte> fast;
  std::vector<std::byte> plain;
  convert(recording, rate, &fast);
  convert_with_reference(recording, rate, &plain);
  if (fast != plain) {
    state.SkipWithError("output differs from the reference loop");
    return;
  }
  for (auto _ : state) Convert(recording, rate, nullptr);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(SECONDS) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Resampler(benchmark::State& state) { BM_Resample<convert>(state); }
void BM_ReferenceLoop(benchmark::State& state) { BM_Resample<convert_with_reference>(state); }

}  // namespace

BENCHMARK(BM_Resampler)->Arg(48000)->Arg(24000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLoop)->Arg(48000)->Arg(24000)->Arg(44100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
