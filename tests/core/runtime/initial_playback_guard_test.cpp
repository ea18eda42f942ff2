/*
 * Tests the guard that marks a short window after the first playback following an arm. `arm(g)`
 * stores an arming for a positive generation. The next `playback_started` uses up that arming and
 * reads the clock once to open a window of `duration_ms`. While that window is open, `guarded`
 * reads the clock to decide whether the window is still running. `clear_generation(g)` disarms
 * only when `g` matches, and `clear` disarms in every case. The tests check the order of
 * construction checks, a table of scripted sessions, how often the clock is read, and how
 * non-finite readings are handled.
 */
#include "core/runtime/initial_playback_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/fake_clock.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::FakeClock;
using kelmo::testing::failure_of;

// The guard must also be usable wherever the protocol's control interface is expected.
static_assert(std::is_base_of_v<protocols::InitialPlaybackGuardControl, InitialPlaybackGuard>);
// True when `arm` can be called with an argument of type `A`; the checks below accept `int` and
// `std::int64_t` and reject `bool`, so a flag does not compile as a generation.
template <class G, class A>
concept Armable = requires(G guard, A generation) { guard.arm(generation); };
static_assert(Armable<InitialPlaybackGuard, int>);
static_assert(Armable<InitialPlaybackGuard, std::int64_t>);
static_assert(!Armable<InitialPlaybackGuard, bool>);

// With `duration_ms = -1` and a null clock, only the duration error is reported, so the duration
// is checked first. Leaving the clock out altogether raises nothing, so the options must provide a
// usable clock by default.
TEST(InitialPlaybackGuard, ConstructionChecksDurationBeforeClock) {
  EXPECT_EQ(failure_of([] { InitialPlaybackGuard({.duration_ms = -1, .clock = nullptr}); }),
            "ValueError: duration_ms must be a non-negative integer");
  EXPECT_EQ(failure_of([] { InitialPlaybackGuard({.duration_ms = 0, .clock = nullptr}); }),
            "TypeError: clock must be callable");
  EXPECT_EQ(failure_of([] { InitialPlaybackGuard({.duration_ms = 0}); }), "");
}

// Arming with 3 and playing at a reading of 10.0 opens the window [10.0, 11.0). A refused `arm`
// must then change nothing, whereas a valid `arm` would close that window (see the table case on
// arming again).
TEST(InitialPlaybackGuard, ArmRefusesNonPositiveGenerationsAndKeepsItsState) {
  FakeClock clock(10.0);
  InitialPlaybackGuard guard({.duration_ms = 1000, .clock = clock.function()});
  guard.arm(3);
  guard.playback_started();
  for (std::int64_t generation : {0, -1}) {
    EXPECT_EQ(failure_of([&] { guard.arm(generation); }), "ValueError: generation must be a positive integer");
  }
  EXPECT_TRUE(guard.guarded());  // the window is still open
}

// One scripted session per row: each step acts on the guard at a clock reading and says what
// `guarded` answers afterwards (when asked) and how often the clock was read so far.
struct Step {
  // `run` tells the actions apart by prefix; the number after "arm:" or "clear:" is read with
  // `std::stoll`.
  const char* action;  // "arm:<g>", "play", "guarded", "clear:<g>", "clear"
  // Clock reading in seconds, set before the action runs; with `duration_ms = 1000` a window lasts
  // 1.0 here.
  double at = 0.0;
  bool expect = false;  // for "guarded"
};

struct GuardCase {
  const char* name;
  std::int64_t duration_ms;
  std::vector<Step> steps;
};

// Each step first sets the fake clock, so the guard sees `at` as "now". `rfind(prefix, 0) == 0`
// tests whether the action starts with the prefix, and any action matching none of the branches,
// "clear" included, ends up calling `clear()`.
void run(InitialPlaybackGuard& guard, FakeClock& clock, const Step& step) {
  const std::string action = step.action;
  clock.set(step.at);
  if (action.rfind("arm:", 0) == 0) {
    // `substr(4)` skips "arm:", so "arm:2" arms generation 2.
    guard.arm(std::stoll(action.substr(4)));
  } else if (action == "play") {
    guard.playback_started();
  } else if (action == "guarded") {
    EXPECT_EQ(guard.guarded(), step.expect) << "at " << step.at;
  } else if (action.rfind("clear:", 0) == 0) {
    // `substr(6)` skips "clear:".
    guard.clear_generation(std::stoll(action.substr(6)));
  } else {
    guard.clear();
  }
}

// A worked row: with a duration of 1000 ms, "play" at 10 opens a window that is still guarded at
// 10.999 and is no longer guarded at 11.0, because the end is exclusive. The rows also show that
// later plays neither extend nor reopen a window, and that a zero duration uses up the arming
// without opening one.
TEST(InitialPlaybackGuard, StateTable) {
  const GuardCase cases[] = {
      {"not armed: playback changes nothing", 1000, {{"play", 0}, {"guarded", 0.5, false}}},
      {"armed: first playback opens a window ending strictly before its end",
       1000,
       {{"arm:1"}, {"guarded", 0, false}, {"play", 10}, {"guarded", 10.999, true}, {"guarded", 11.0, false}}},
      {"an ended window stays closed, also when the clock goes back",
       1000,
       {{"arm:1"}, {"play", 10}, {"guarded", 11.5, false}, {"guarded", 10.5, false}}},
      {"a second playback neither extends nor reopens",
       1000,
       {{"arm:1"}, {"play", 10}, {"play", 10.8}, {"guarded", 11.0, false}, {"play", 12}, {"guarded", 12.1, false}}},
      {"zero duration: the arming is used up, no window", 0,
       {{"arm:1"}, {"play", 10}, {"guarded", 10, false}, {"play", 11}, {"guarded", 11, false}}},
      {"arming again closes an open window; the next playback opens a new one from that call",
       1000,
       {{"arm:1"}, {"play", 10}, {"arm:1", 10.5}, {"guarded", 10.6, false}, {"play", 20}, {"guarded", 20.9, true}}},
      {"clear_generation with another number leaves the window open",
       1000,
       {{"arm:2"}, {"play", 10}, {"clear:3"}, {"guarded", 10.5, true}, {"clear:2"}, {"guarded", 10.5, false}}},
      {"clear_generation disarms: playback then does nothing until the next arm",
       1000,
       {{"arm:2"}, {"clear:2"}, {"play", 10}, {"guarded", 10.5, false}, {"arm:4"}, {"play", 30}, {"guarded", 30.5, true}}},
      {"clear disarms unconditionally", 1000,
       {{"arm:2"}, {"play", 10}, {"clear"}, {"guarded", 10.1, false}, {"play", 10.2}, {"guarded", 10.3, false}}},
      {"clear_generation while idle does nothing", 1000, {{"clear:1"}, {"guarded", 0, false}}},
  };
  // Every row gets its own clock and guard, so no arming or window carries over into the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps without `at` run at a reading of 0.0, because each step sets the clock, including to
    // the field's default.
    FakeClock clock;
    InitialPlaybackGuard guard({.duration_ms = c.duration_ms, .clock = clock.function()});
    for (const auto& step : c.steps) run(guard, clock, step);
  }
}

// The clock is read neither while idle nor while only armed. `playback_started` reads it once to
// stamp the window's start, and `guarded` reads it once more because a window is open.
TEST(InitialPlaybackGuard, ReadsTheClockOnlyForAnOpenWindow) {
  FakeClock clock(5.0);
  InitialPlaybackGuard guard({.duration_ms = 1000, .clock = clock.function()});
  EXPECT_FALSE(guard.guarded());
  guard.arm(1);
  EXPECT_FALSE(guard.guarded());
  EXPECT_EQ(clock.reads(), 0);
  guard.playback_started();
  EXPECT_EQ(clock.reads(), 1);
  EXPECT_TRUE(guard.guarded());
  EXPECT_EQ(clock.reads(), 2);
}

// NaN and both infinities are each refused when the window would open, and again when an open
// window is checked.
TEST(InitialPlaybackGuard, NonFiniteClockReadings) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    FakeClock clock(bad);
    InitialPlaybackGuard guard({.duration_ms = 1000, .clock = clock.function()});
    guard.arm(1);
    // The failing call has already used up arming 1, so the `playback_started` that follows, at a
    // finite reading, finds no arming and opens nothing.
    EXPECT_EQ(failure_of([&] { guard.playback_started(); }),
              "StateError: initial playback guard clock must be finite");
    // The arming was used up: no window, and the clock is not read again.
    clock.set(1.0);
    guard.playback_started();
    EXPECT_FALSE(guard.guarded());
    // One read in total: the failing `playback_started`. The second call had no arming to use and
    // `guarded` had no window to check, so neither read the clock.
    EXPECT_EQ(clock.reads(), 1);

    // With a window open, `guarded` raises and leaves the window as it was.
    guard.arm(2);
    // Opens the window [1.0, 2.0) at the reading of 1.0 set above.
    guard.playback_started();
    clock.set(bad);
    EXPECT_EQ(failure_of([&] { (void)guard.guarded(); }), "StateError: initial playback guard clock must be finite");
    clock.set(1.5);
    // A reading of 1.5 lies inside [1.0, 2.0), so the failed check at the bad reading left the
    // window open.
    EXPECT_TRUE(guard.guarded());
  }
}

}  // namespace
}  // namespace kelmo::core::runtime
