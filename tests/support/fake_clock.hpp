#pragma once
// FakeClock: a monotonic clock that tests set by hand and that counts its readings. Copies share one
// state, so a test keeps a copy while the component holds the function.

#include <memory>

#include "core/platform/clock.hpp"

namespace kelmo::testing {

class FakeClock {
 public:
  explicit FakeClock(double now = 0.0) : state_(std::make_shared<State>(State{now, 0})) {}

  void set(double now) { state_->now = now; }
  void advance(double seconds) { state_->now += seconds; }
  [[nodiscard]] int reads() const { return state_->reads; }

  [[nodiscard]] core::platform::MonotonicClock function() const {
    return [state = state_] {
      ++state->reads;
      return state->now;
    };
  }

 private:
  struct State {
    double now;
    int reads;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelmo::testing
