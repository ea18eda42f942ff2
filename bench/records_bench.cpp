// Copying and comparing the records that travel most: work scopes (copied into admissions, leases and
// utterances, compared at every step of a turn) and voice-activity frames (one per 32 ms of audio).

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "core/frames/identity.hpp"
#include "core/platform/random.hpp"
#include "core/protocols/frames.hpp"

namespace {

using kelmo::core::frames::WorkScope;
using kelmo::core::protocols::FrameEnvelope;
using kelmo::core::protocols::VadStageFrame;

// Each call draws two fresh random hex identifiers, so scopes from separate calls differ in
// session and turn.
WorkScope scope() {
  return WorkScope({.session_id = kelmo::core::platform::uuid4_hex(),
                    .input_generation = 1,
                    .stream_id = "voice-input",
                    .turn_id = kelmo::core::platform::uuid4_hex()});
}

// Returns the same contents on every call, including a one-entry metadata map.
VadStageFrame vad_frame() {
  return {.envelope = FrameEnvelope({.kind = "vad",
                                     .stream_id = "voice-input",
                                     .turn_id = std::nullopt,
                                     .partial = true,
                                     .final = false,
                                     .metadata = {{"confidence", 0.93}}}),
          .state = "started"};
}

template <class Record>
void BM_Copy(benchmark::State& state, Record (*make)()) {
  // The record is built once, outside the timed loop, so each iteration times only the copy.
  const Record original = make();
  for (auto _ : state) {
    Record copy = original;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK_CAPTURE(BM_Copy, WorkScope, &scope);
BENCHMARK_CAPTURE(BM_Copy, VadStageFrame, &vad_frame);

// Equal values in distinct objects: every field is compared.
template <class Record>
void BM_Equal(benchmark::State& state, Record (*make)()) {
  const Record a = make();
  const Record b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK_CAPTURE(BM_Equal, WorkScope, &scope);
BENCHMARK_CAPTURE(BM_Equal, VadStageFrame, &vad_frame);

// Needs a std::hash specialisation for WorkScope; the set holds 16 random scopes.
void BM_WorkScopeSetLookup(benchmark::State& state) {
  std::unordered_set<WorkScope> scopes;
  for (int i = 0; i < 16; ++i) scopes.insert(scope());
  // A fresh scope with new random identifiers, so every lookup misses: each iteration times
  // hashing the probe plus comparing it against whatever shares its bucket.
  const auto probe = scope();
  for (auto _ : state) benchmark::DoNotOptimize(scopes.contains(probe));
}
BENCHMARK(BM_WorkScopeSetLookup);

// Unlike the VadStageFrame copy benchmark, this builds the envelope and its metadata map from
// scratch on each iteration.
void BM_VadFrameBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = vad_frame();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_VadFrameBuild);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
