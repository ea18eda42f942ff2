#pragma once
// Shared by the benchmarks that time the neural voice-activity model: percentiles of timings and a
// session that times each inference.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/vad/murrel_session.hpp"

namespace kelmo::bench {

// The value at `fraction` of the sorted values (nearest rank below); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Times each inference of the session it wraps, in microseconds.
class TimedSession final : public core::vad::InferenceSession {
 public:
  TimedSession(std::shared_ptr<core::vad::InferenceSession> inner, std::shared_ptr<std::vector<double>> micros)
      : inner_(std::move(inner)), micros_(std::move(micros)) {}
  double infer(std::span<const float> samples) override {
    const auto start = std::chrono::steady_clock::now();
    const double p = inner_->infer(samples);
    micros_->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return p;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<core::vad::InferenceSession> inner_;
  std::shared_ptr<std::vector<double>> micros_;  // written on one worker thread at a time, read after the run
};

// A session factory whose sessions on the default asset time each inference into `micros`.
inline core::vad::SessionFactory timed_sessions(std::shared_ptr<std::vector<double>> micros) {
  return [micros]() -> std::shared_ptr<core::vad::InferenceSession> {
    return std::make_shared<TimedSession>(core::vad::create_session(core::vad::default_session_factory()), micros);
  };
}

}  // namespace kelmo::bench
