#pragma once
// The monotonic clock that time-dependent components read by default. Components take the clock as an
// injected function so that tests can drive time.

#include <functional>

namespace kelmo::core::platform {

// Returns monotonic seconds; readings never decrease.
using MonotonicClock = std::function<double()>;

// Seconds of the steady clock, the same time base as the event loop's `time()`.
double monotonic_seconds() noexcept;

}  // namespace kelmo::core::platform
