/*
 * Tests PlaybackTracker, which keeps the set of playing turn ids and reports guarded() while any
 * turn plays and for a tail period after the last one stops. A FakeClock counts its reads, which
 * shows that the clock is read once when the last playing turn stops and on each guarded() call
 * during the tail, and never on start. The tests also cover argument checks, a broken or
 * non-finite clock, and clear().
 */
#include "core/media/playback_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/failure.hpp"
#include "support/fake_clock.hpp"

namespace kelmo::core::media {
namespace {

using kelmo::testing::failure_of;
using kelmo::testing::FakeClock;

constexpr double INF = std::numeric_limits<double>::infinity();

// The next representable double above time, used to check that the deadline itself is still
// guarded.
double just_after(double time) { return std::nextafter(time, INF); }

// Most cases stop their last turn at 10.0, with the default tail.
constexpr double START = 10.0;
// With the default tail, the guard lasts through 10.1 inclusive, as the tests below check.
constexpr double DEADLINE = START + 0.1;

TEST(PlaybackTracker, ConstructionChecksTailThenClock) {
  // Argument checks run in order: with both the tail and the clock invalid, the tail error is
  // reported.
  EXPECT_EQ(failure_of([] { PlaybackTracker({.tail_ms = -1}); }),
            "ValueError: tail_ms must be a non-negative integer");
  EXPECT_EQ(failure_of([] { PlaybackTracker({.tail_ms = -1, .clock = nullptr}); }),
            "ValueError: tail_ms must be a non-negative integer");
  EXPECT_EQ(failure_of([] { PlaybackTracker({.tail_ms = 0, .clock = nullptr}); }),
            "TypeError: clock must be callable");
  EXPECT_EQ(failure_of([] { PlaybackTracker({.tail_ms = 0}); }), "");
  EXPECT_FALSE(PlaybackTracker().guarded());
}

TEST(PlaybackTracker, GuardsWhilePlayingAndThroughTheTailInclusive) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  EXPECT_FALSE(tracker.guarded());
  tracker.start("t1");
  EXPECT_TRUE(tracker.guarded());
  // start() does not read the clock.
  EXPECT_EQ(clock.reads(), 0);

  tracker.stop("t1");
  EXPECT_EQ(clock.reads(), 1);
  clock.set(DEADLINE);
  EXPECT_TRUE(tracker.guarded());
  clock.set(just_after(DEADLINE));
  EXPECT_FALSE(tracker.guarded());
  // One read at stop() and one for each of the two guarded() calls made during the tail.
  EXPECT_EQ(clock.reads(), 3);
}

TEST(PlaybackTracker, OverlappingTurnsOpenTheTailAtTheLastStop) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.start("a");
  tracker.start("b");
  tracker.stop("a");
  EXPECT_TRUE(tracker.guarded());
  // Stopping "a" while "b" still plays neither reads the clock nor opens the tail.
  EXPECT_EQ(clock.reads(), 0);

  clock.set(20.0);
  tracker.stop("b");
  // The tail dates from the stop of "b" at 20.0, not from the earlier stop.
  clock.set(20.0 + 0.1);
  EXPECT_TRUE(tracker.guarded());
  clock.set(just_after(20.0 + 0.1));
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, ATurnStartedTwiceEndsWithOneStop) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.start("a");
  tracker.start("a");
  tracker.stop("a");
  // Starting "a" twice counts once, so a single stop ends it and reads the clock once.
  EXPECT_EQ(clock.reads(), 1);
  clock.set(just_after(DEADLINE));
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, StoppingATurnThatIsNotPlayingChangesNothing) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.stop("never");
  EXPECT_FALSE(tracker.guarded());

  tracker.start("a");
  tracker.stop("a");
  clock.set(50.0);
  tracker.stop("a");
  tracker.stop("never");
  // Stops of turns that are not playing read no clock, which keeps the deadline from the first
  // stop.
  EXPECT_EQ(clock.reads(), 1);
  // The DEADLINE still dates from the first stop.
  clock.set(DEADLINE);
  EXPECT_TRUE(tracker.guarded());
  clock.set(just_after(DEADLINE));
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, StartDuringTheTailDropsTheDeadline) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.start("a");
  tracker.stop("a");
  clock.set(10.05);
  // A start inside the tail drops the pending deadline; at 30.0 the guard comes from "b" playing.
  tracker.start("b");
  clock.set(30.0);
  EXPECT_TRUE(tracker.guarded());
  tracker.stop("b");
  clock.set(30.0 + 0.1);
  EXPECT_TRUE(tracker.guarded());
  clock.set(just_after(30.0 + 0.1));
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, ClearForgetsPlayingTurnsAndTheTail) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.start("a");
  tracker.clear();
  EXPECT_FALSE(tracker.guarded());
  tracker.stop("a");  // no longer playing: nothing happens

  tracker.start("b");
  tracker.stop("b");
  tracker.clear();
  EXPECT_FALSE(tracker.guarded());
  // The only read is the stop of "b"; guarded() after clear() does not read the clock.
  EXPECT_EQ(clock.reads(), 1);
}

TEST(PlaybackTracker, ZeroTailEndsWhenTheClockAdvances) {
  FakeClock clock(7.0);
  PlaybackTracker tracker({.tail_ms = 0, .clock = clock.function()});
  tracker.start("a");
  tracker.stop("a");
  // With a zero tail, the guard still holds at the exact instant of the stop.
  EXPECT_TRUE(tracker.guarded());
  clock.set(just_after(7.0));
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, NonFiniteReadingsAreStateErrors) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  tracker.start("a");
  clock.set(std::numeric_limits<double>::quiet_NaN());
  // The stop fails on a NaN reading but has already removed the turn, leaving no tail.
  EXPECT_EQ(failure_of([&] { tracker.stop("a"); }), "StateError: playback clock returned a non-finite value");
  // The turn has stopped and no tail is pending.
  EXPECT_FALSE(tracker.guarded());
  EXPECT_EQ(clock.reads(), 1);

  clock.set(START);
  tracker.start("b");
  tracker.stop("b");
  clock.set(INF);
  // The tail is kept after a failed check, so each later guarded() call reads the clock and fails
  // again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failure_of([&] { (void)tracker.guarded(); }), "StateError: playback clock returned a non-finite value");
  }
  tracker.start("c");
  // A playing turn makes guarded() true even though the clock still reads infinity.
  EXPECT_TRUE(tracker.guarded());
  tracker.clear();
  EXPECT_FALSE(tracker.guarded());
}

TEST(PlaybackTracker, AFailingClockReachesTheCaller) {
  PlaybackTracker failing({.clock = []() -> double { throw std::runtime_error("clock broke"); }});
  failing.start("a");
  // The clock's own exception reaches the caller unchanged, and the turn is still removed.
  EXPECT_THROW(failing.stop("a"), std::runtime_error);
  EXPECT_FALSE(failing.guarded());
}

TEST(PlaybackTracker, EmptyTurnIdsAreRefusedWithoutChange) {
  FakeClock clock(START);
  PlaybackTracker tracker({.clock = clock.function()});
  EXPECT_EQ(failure_of([&] { tracker.start(""); }), "ValueError: turn_id must not be empty");
  EXPECT_FALSE(tracker.guarded());
  // Only the empty id is refused; a single space is a valid turn id.
  tracker.start(" ");
  EXPECT_EQ(failure_of([&] { tracker.stop(""); }), "ValueError: turn_id must not be empty");
  EXPECT_TRUE(tracker.guarded());
  tracker.stop(" ");
  EXPECT_EQ(clock.reads(), 1);
}

}  // namespace
}  // namespace kelmo::core::media
