#pragma once
// PlaybackTracker: which assistant turns are playing synthesised audio now, plus a short tail after
// the last of them stopped. Its one question, `guarded`, tells voice-activity detection to be
// stricter about speech starts while the agent is audible and a moment after. One tracker per agent,
// shared by std::shared_ptr between the runtime (which drives it) and the voice-activity stage (which
// samples it). Used on the event loop only; no operation suspends.

#include <cstdint>
#include <functional>  // std::less<>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/platform/clock.hpp"

namespace kelmo::core::media {

struct PlaybackTrackerOptions {
  // How long after the last playback stopped the agent still counts as audible.
  std::int64_t tail_ms = 100;
  platform::MonotonicClock clock = platform::monotonic_seconds;
};

class PlaybackTracker {
 public:
  // A negative tail is a ValueError "tail_ms must be a non-negative integer" (checked first); an empty
  // clock a TypeError "clock must be callable".
  explicit PlaybackTracker(PlaybackTrackerOptions options = {});
  PlaybackTracker(const PlaybackTracker&) = delete;
  PlaybackTracker& operator=(const PlaybackTracker&) = delete;

  // Marks the turn as playing and drops any pending tail. A turn started twice is ended by one stop.
  // An empty id is a ValueError "turn_id must not be empty"; nothing changes then.
  void start(std::string_view turn_id);
  // Ends the turn's playback; when it was the last playing turn, the tail opens from the clock's
  // reading. An id that is not playing changes nothing. A non-finite reading is a StateError: the
  // turn has stopped all the same, and no tail is pending.
  void stop(std::string_view turn_id);
  // True while a turn plays, or until the tail's deadline (inclusive). Reads the clock only during a
  // tail, at most once, and allocates nothing. A non-finite reading is a StateError.
  [[nodiscard]] bool guarded() const;
  // Forgets every playing turn and the tail.
  void clear() noexcept;

 private:
  double read_clock() const;

  double tail_seconds_;
  platform::MonotonicClock clock_;
  std::set<std::string, std::less<>> active_;
  // The tail's deadline in clock seconds; absent while a turn plays. A passed deadline stays until
  // the next start, stop of a last turn, or clear.
  std::optional<double> guard_until_;
};

}  // namespace kelmo::core::media
