/*
 * Tests for TurnTiming, which stores named marker timestamps in seconds for one turn and turns
 * them into whole-millisecond stage latencies in snapshot(). A mark takes either an explicit time
 * or a reading from the injected clock, and set_authoritative replaces a stage's derived value
 * with a given number of milliseconds. The snapshot is a TurnLatency holding the vad, asr,
 * llm_first_token, tts_first_audio and playback stages plus a total. failure_of turns a thrown
 * error into a "Kind: message" string, and FakeClock counts how often it is read.
 */
#include "core/telemetry/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/fake_clock.hpp"

namespace kelmo::core::telemetry {
namespace {

using kelmo::testing::failure_of;
using kelmo::testing::FakeClock;

// NaN and INF probe the finiteness checks on explicit timestamps and, through FakeClock, on clock
// readings.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A boolean is never taken for a time or a number of milliseconds.
template <class T>
concept MarksWithBool = requires(T& timing) { timing.mark("turn_started", true); };
template <class T>
concept SetsBool = requires(T& timing) { timing.set_authoritative("vad", false); };
template <class T>
concept MarksWithInt = requires(T& timing) { timing.mark("turn_started", 100); };
// The integer case proves the bool ban comes from a specific rule and not from refusing every
// non-double argument.
static_assert(!MarksWithBool<TurnTiming> && !SetsBool<TurnTiming> && MarksWithInt<TurnTiming>);

// With an empty id and a null clock together, only the turn_id error appears, so turn_id is
// checked first.
TEST(TurnTiming, ConstructionChecksTurnIdThenClock) {
  EXPECT_EQ(failure_of([] { TurnTiming({.turn_id = ""}); }), "ValueError: turn_id must not be empty");
  EXPECT_EQ(failure_of([] { TurnTiming({.turn_id = "", .clock = nullptr}); }),
            "ValueError: turn_id must not be empty");
  EXPECT_EQ(failure_of([] { TurnTiming({.turn_id = "t", .clock = nullptr}); }), "TypeError: clock must be callable");
  // The expected empty failure string shows that a lone space counts as a non-empty id.
  EXPECT_EQ(failure_of([] { TurnTiming({.turn_id = " "}); }), "");
}

TEST(TurnTiming, StagesFromExplicitTimestamps) {
  FakeClock clock;
  TurnTiming timing({.turn_id = "t1", .clock = clock.function()});
  timing.mark("turn_started", 100.0);
  timing.mark("vad_started", 100.25);
  timing.mark("asr_final", 101.0);
  // vad runs from turn_started to vad_started: 100.25 - 100.0 = 0.25 s, which is 250 ms.
  EXPECT_EQ(timing.snapshot().stages.vad_ms, 250);
  // Without its own mark, recognition is measured from the speech start.
  EXPECT_EQ(timing.snapshot().stages.asr_ms, 750);
  timing.mark("asr_started", 100.5);
  // Once asr_started exists it becomes the start: 101.0 - 100.5 = 0.5 s, which is 500 ms.
  EXPECT_EQ(timing.snapshot().stages.asr_ms, 500);
  // Explicit timestamps never touch the clock.
  EXPECT_EQ(clock.reads(), 0);

  // An integer timestamp is the same number of seconds.
  TurnTiming integral({.turn_id = "t2", .clock = clock.function()});
  integral.mark("asr_final", 100);
  integral.mark("llm_first_token", 101);
  // llm_first_token runs from asr_final: 101 - 100 = 1 s, which is 1000 ms.
  EXPECT_EQ(integral.snapshot().stages.llm_first_token_ms, 1000);
}

TEST(TurnTiming, FirstMarkWinsButLaterMarksAreStillChecked) {
  FakeClock clock(5.0);
  TurnTiming timing({.turn_id = "t", .clock = clock.function()});
  // The clock reads 5.0 here, and that reading is the turn_started kept for the rest of the test.
  timing.mark("turn_started");
  EXPECT_EQ(clock.reads(), 1);
  timing.mark("turn_started", 1.0);
  clock.set(9.0);
  timing.mark("turn_started");
  EXPECT_EQ(clock.reads(), 2);  // a repeated mark still reads the clock
  // turn_started is already set, yet a NaN is still refused.
  EXPECT_EQ(failure_of([&] { timing.mark("turn_started", NaN); }), "ValueError: latency timestamp must be finite");
  clock.set(INF);
  EXPECT_EQ(failure_of([&] { timing.mark("turn_started"); }), "ValueError: latency timestamp must be finite");

  timing.mark("vad_started", 5.5);
  // 5.5 - 5.0 = 500 ms proves the later 1.0 and 9.0 marks were dropped.
  EXPECT_EQ(timing.snapshot().stages.vad_ms, 500);
}

TEST(TurnTiming, InvalidMarksChangeNothing) {
  FakeClock clock(INF);
  TurnTiming timing({.turn_id = "t", .clock = clock.function()});
  // Each refused call below must leave no trace, which the snapshot comparison afterwards
  // confirms.
  EXPECT_EQ(failure_of([&] { timing.mark("asr_begin", 1.0); }), "ValueError: unknown latency marker: asr_begin");
  EXPECT_EQ(failure_of([&] { timing.mark("turn_started"); }), "ValueError: latency timestamp must be finite");
  EXPECT_EQ(failure_of([&] { timing.mark("vad_started", -INF); }), "ValueError: latency timestamp must be finite");
  // total is derived only, so it is not a stage that can be set.
  EXPECT_EQ(failure_of([&] { timing.set_authoritative("total", 1.0); }),
            "ValueError: unknown latency stage: total");
  EXPECT_EQ(failure_of([&] { timing.set_authoritative("vad", NaN); }),
            "ValueError: latency milliseconds must be finite");
  EXPECT_EQ(timing.snapshot(), (TurnLatency{.turn_id = "t", .stages = {}}));

  // The failed clock reading stored nothing: the next valid mark is the first one.
  timing.mark("turn_started", 2.0);
  timing.mark("vad_started", 2.125);
  // 2.125 - 2.0 = 0.125 s, which is 125 ms, so neither the INF clock reading nor -INF was stored.
  EXPECT_EQ(timing.snapshot().stages.vad_ms, 125);
}

TEST(TurnTiming, AFailingClockReachesTheCaller) {
  // The clock's own exception reaches the caller unchanged, not wrapped in a ValueError.
  TurnTiming timing({.turn_id = "t", .clock = []() -> double { throw std::runtime_error("clock broke"); }});
  EXPECT_THROW(timing.mark("turn_started"), std::runtime_error);
  // After the throw the timing still accepts an explicit mark.
  timing.mark("turn_started", 1.0);
}

TEST(TurnTiming, DefaultClockIsMonotonic) {
  TurnTiming timing({.turn_id = "t"});
  timing.mark("turn_started");
  timing.mark("vad_started");
  // Two real clock readings in a row may be equal, so only a non-negative value is required.
  const std::optional<std::int64_t> vad_ms = timing.snapshot().stages.vad_ms;
  ASSERT_TRUE(vad_ms.has_value());
  EXPECT_GE(*vad_ms, 0);
}

TEST(TurnTiming, EndBeforeStartGivesZero) {
  TurnTiming timing({.turn_id = "t"});
  timing.mark("llm_first_token", 10.0);
  timing.mark("tts_first_audio", 9.0);
  // tts_first_audio runs from llm_first_token: 9.0 - 10.0 = -1 s is clamped to 0 instead of going
  // negative.
  EXPECT_EQ(timing.snapshot().stages.tts_first_audio_ms, 0);
}

TEST(TurnTiming, NewTimingSnapshots) {
  EXPECT_EQ(TurnTiming({.turn_id = "t"}).snapshot(), (TurnLatency{.turn_id = "t", .stages = {}}));
  // manual_text sets vad and asr to 0 from the start, while every other stage stays empty.
  EXPECT_EQ(TurnTiming({.turn_id = "m", .manual_text = true}).snapshot(),
            (TurnLatency{.turn_id = "m", .stages = {.vad_ms = 0, .asr_ms = 0}}));
}

TEST(TurnTiming, ManualTextKeepsVoiceStagesAtZero) {
  TurnTiming timing({.turn_id = "m", .manual_text = true});
  // In manual text mode these values and the marks below do not change the voice stages.
  timing.set_authoritative("vad", 40);
  timing.set_authoritative("asr", 55);
  timing.mark("turn_started", 1.0);
  timing.mark("vad_started", 2.0);
  // Finiteness is still checked even though the value would be ignored.
  EXPECT_EQ(failure_of([&] { timing.set_authoritative("vad", NaN); }),
            "ValueError: latency milliseconds must be finite");
  const TurnLatency latency = timing.snapshot();
  EXPECT_EQ(latency.stages.vad_ms, 0);
  EXPECT_EQ(latency.stages.asr_ms, 0);
}

TEST(TurnTiming, AuthoritativeValuesAreRoundedAndOverrideMarkers) {
  struct Case {
    double milliseconds;
    std::int64_t expected;
  };
  // Each case shows rounding to whole milliseconds: 2.5 becomes 3, 0.5 becomes 1, 2.4 becomes 2,
  // negatives clamp to 0, and 1e15 stays exact.
  for (const Case& c : std::vector<Case>{{2.5, 3}, {2.4, 2}, {-0.5, 0}, {-3, 0}, {0.5, 1}, {1e15, 1000000000000000}}) {
    TurnTiming timing({.turn_id = "t"});
    timing.set_authoritative("playback", c.milliseconds);
    EXPECT_EQ(timing.snapshot().stages.playback_ms, c.expected) << c.milliseconds;
  }

  TurnTiming timing({.turn_id = "t"});
  timing.mark("asr_final", 1.0);
  timing.mark("llm_first_token", 1.2);
  // The marks alone give 1.2 - 1.0 = 200 ms, but the authoritative 2.5 replaces that and rounds to
  // 3.
  timing.set_authoritative("llm_first_token", 2.5);
  EXPECT_EQ(timing.snapshot().stages.llm_first_token_ms, 3);
  timing.set_authoritative("llm_first_token", 7);
  EXPECT_EQ(timing.snapshot().stages.llm_first_token_ms, 7);
  EXPECT_EQ(failure_of([&] { timing.set_authoritative("llm_first_token", INF); }),
            "ValueError: latency milliseconds must be finite");
  // The refused INF leaves the earlier authoritative 7 in place.
  EXPECT_EQ(timing.snapshot().stages.llm_first_token_ms, 7);
}

TEST(TurnTiming, TotalIsTheSumOfTheFirstFourStages) {
  TurnTiming timing({.turn_id = "t"});
  timing.mark("turn_started", 0.0);
  timing.mark("vad_started", 0.1);
  timing.mark("asr_final", 0.3);
  timing.mark("llm_first_token", 0.6);
  // total stays empty until all four of vad, asr, llm_first_token and tts_first_audio are known.
  EXPECT_EQ(timing.snapshot().total_ms, std::nullopt);
  timing.mark("tts_first_audio", 1.0);
  // The stages are 100 + 200 + 300 + 400, which sums to a total of 1000 ms.
  EXPECT_EQ(timing.snapshot(), (TurnLatency{.turn_id = "t",
                                            .stages = {.vad_ms = 100,
                                                       .asr_ms = 200,
                                                       .llm_first_token_ms = 300,
                                                       .tts_first_audio_ms = 400,
                                                       .playback_ms = std::nullopt},
                                            .total_ms = 1000}));
  timing.mark("playback_started", 3.0);
  // playback runs from tts_first_audio: 3.0 - 1.0 = 2000 ms, and it is left out of the total.
  EXPECT_EQ(timing.snapshot().stages.playback_ms, 2000);
  EXPECT_EQ(timing.snapshot().total_ms, 1000);
}

TEST(TurnTiming, ValuesBeyondWholeMillisecondsAreRefused) {
  // Finite, yet too large for a 64-bit count of milliseconds.
  TurnTiming direct({.turn_id = "t"});
  EXPECT_EQ(failure_of([&] { direct.set_authoritative("vad", 1e300); }),
            "ValueError: latency milliseconds must be finite");
  // 9223372036854775808 is 2^63, one past the largest int64, so it is refused with the same
  // message as 1e300.
  EXPECT_EQ(failure_of([&] { direct.set_authoritative("vad", 9223372036854775808.0); }),
            "ValueError: latency milliseconds must be finite");
  EXPECT_EQ(direct.snapshot().stages.vad_ms, std::nullopt);

  TurnTiming span({.turn_id = "t"});
  // Both marks are finite and accepted, and the overflow of their 2e300-second difference shows up
  // only at snapshot time.
  span.mark("turn_started", -1e300);
  span.mark("vad_started", 1e300);
  EXPECT_EQ(failure_of([&] { (void)span.snapshot(); }), "ValueError: latency milliseconds must be finite");

  // Four stages that fit on their own but not in one sum.
  TurnTiming sum({.turn_id = "t"});
  // 4e18 fits in an int64, but four of them make 1.6e19, which is past the int64 maximum of about
  // 9.22e18.
  for (const char* stage : {"vad", "asr", "llm_first_token", "tts_first_audio"}) sum.set_authoritative(stage, 4e18);
  EXPECT_EQ(failure_of([&] { (void)sum.snapshot(); }), "ValueError: latency milliseconds must be finite");
}

}  // namespace
}  // namespace kelmo::core::telemetry
