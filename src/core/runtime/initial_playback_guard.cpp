/*
 * Tracks the armed generation, whether that arming's playback start has already been used, and the
 * end time of any open window. arm resets all three; playback_started opens the window once per
 * arming; guarded closes the window lazily at the first clock reading that reaches its end. clear
 * and clear_generation drop the arming entirely.
 */
#include "core/runtime/initial_playback_guard.hpp"

#include <cmath>
#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

InitialPlaybackGuard::InitialPlaybackGuard(Options options) {
  if (options.duration_ms < 0) throw ValueError("duration_ms must be a non-negative integer");
  if (!options.clock) throw TypeError("clock must be callable");
  // Stored in seconds to match the clock: 250 ms becomes 0.25.
  duration_seconds_ = static_cast<double>(options.duration_ms) / 1000.0;
  clock_ = std::move(options.clock);
}

void InitialPlaybackGuard::arm(std::int64_t generation) {
  if (generation <= 0) throw ValueError("generation must be a positive integer");
  generation_ = generation;
  guard_until_.reset();
  spent_ = false;
}

void InitialPlaybackGuard::playback_started() {
  if (!generation_ || spent_) return;
  // Set before the clock is read, so a non-finite reading still uses up the arming.
  spent_ = true;
  if (duration_seconds_ == 0.0) return;
  guard_until_ = checked_now() + duration_seconds_;
}

bool InitialPlaybackGuard::guarded() {
  if (!guard_until_) return false;
  // The comparison is strict: a reading exactly at the window's end already closes it.
  if (checked_now() < *guard_until_) return true;
  guard_until_.reset();
  return false;
}

void InitialPlaybackGuard::clear_generation(std::int64_t generation) {
  if (generation_ == generation) clear();
}

void InitialPlaybackGuard::clear() {
  generation_.reset();
  guard_until_.reset();
  spent_ = false;
}

double InitialPlaybackGuard::checked_now() const {
  const double now = clock_();
  if (!std::isfinite(now)) throw StateError("initial playback guard clock must be finite");
  return now;
}

}  // namespace kelmo::core::runtime
