/*
 * Converts steady_clock's time since its epoch to fractional seconds as a double.
 */
#include "core/platform/clock.hpp"

#include <chrono>

namespace kelmo::core::platform {

double monotonic_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kelmo::core::platform
