/*
 * Keeps a set of playing turn ids and, once that set empties, a deadline one tail past the clock's
 * reading. `guarded` is true while the set is non-empty, or while the clock has not passed the
 * deadline. `start` drops any deadline, and the stop of the last turn sets it.
 */
#include "core/media/playback_tracker.hpp"

#include <cmath>
#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::media {

namespace {
void require_turn_id(std::string_view turn_id) {
  if (turn_id.empty()) throw ValueError("turn_id must not be empty");
}
}  // namespace

PlaybackTracker::PlaybackTracker(PlaybackTrackerOptions options)
    : tail_seconds_(static_cast<double>(options.tail_ms) / 1000.0), clock_(std::move(options.clock)) {
  // A tail_ms of 250 gives tail_seconds_ of 0.25. The conversion in the initializer list runs
  // before this check rejects a negative value.
  if (options.tail_ms < 0) throw ValueError("tail_ms must be a non-negative integer");
  if (!clock_) throw TypeError("clock must be callable");
}

void PlaybackTracker::start(std::string_view turn_id) {
  require_turn_id(turn_id);
  // The std::less<> set finds by string_view without building a string. Because entries are
  // unique, a turn started twice holds one entry and one stop ends it.
  if (active_.find(turn_id) == active_.end()) active_.emplace(turn_id);
  guard_until_.reset();
}

void PlaybackTracker::stop(std::string_view turn_id) {
  require_turn_id(turn_id);
  const auto entry = active_.find(turn_id);
  if (entry == active_.end()) return;
  // Erased before the clock is read, so a throwing clock still leaves the turn stopped.
  active_.erase(entry);
  if (!active_.empty()) return;
  // A reading of 10.0 with a 0.1 s tail gives a deadline of 10.1.
  guard_until_ = read_clock() + tail_seconds_;
}

bool PlaybackTracker::guarded() const {
  if (!active_.empty()) return true;
  if (!guard_until_) return false;
  return read_clock() <= *guard_until_;
}

void PlaybackTracker::clear() noexcept {
  active_.clear();
  guard_until_.reset();
}

double PlaybackTracker::read_clock() const {
  const double now = clock_();
  if (!std::isfinite(now)) throw StateError("playback clock returned a non-finite value");
  return now;
}

}  // namespace kelmo::core::media
