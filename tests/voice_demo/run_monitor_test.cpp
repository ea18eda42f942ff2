/*
 * Tests RunMonitor, which takes agent events one at a time through observe() and reports whether
 * the latest turn has settled, whether voice input failed or finished, and counts of errors, turns
 * and commands. Small helpers build each kind of event for a given turn id. A table-driven test
 * checks settled() against event sequences with and without emotion detection. Other tests check
 * voice_finished() around input_delivered(), the counters, and that next_change() wakes only for a
 * change made after it is awaited.
 */
#include "voice_demo/run_monitor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"

namespace voice_demo {
namespace {

using kelmo::AgentEvent;

AgentEvent started(const std::string& turn) { return kelmo::SpeechStartedEvent{.stream_id = "voice-input", .turn_id = turn, .sequence = 0}; }
AgentEvent stopped(const std::string& turn) { return kelmo::SpeechStoppedEvent{.stream_id = "voice-input", .turn_id = turn, .sequence = 1}; }
AgentEvent final_text(const std::string& turn, const std::string& text) {
  return kelmo::TranscriptFinalEvent{.stream_id = "s", .turn_id = turn, .sequence = 2, .text = text, .source = "speech"};
}
AgentEvent latency(const std::string& turn) {
  return kelmo::TurnLatencyEvent{.stream_id = "s", .turn_id = turn, .sequence = 9, .latency = {.turn_id = turn, .stages = {}}};
}
AgentEvent emotion(const std::string& turn) {
  return kelmo::EmotionDetectedEvent{.stream_id = "s", .turn_id = turn, .sequence = 5, .emotion_code = "neutral",
                                     .text_preview = "", .source = "speech", .latency_ms = 1};
}
// The turn and provider are optional; a null turn with provider "asr" is how these tests model a
// failure of voice input itself rather than of one turn.
AgentEvent error(std::optional<std::string> turn, std::optional<std::string> provider) {
  auto failure = kelmo::StructuredErrorPtr::make(kelmo::StructuredError({.message = "failed", .provider = provider}));
  return kelmo::ErrorEvent{.stream_id = "s", .turn_id = std::move(turn), .error = failure};
}
AgentEvent called(const std::string& turn) {
  return kelmo::CommandCalledEvent{.stream_id = "s", .turn_id = turn, .sequence = 4, .call_id = "c",
                                   .command_name = "set_light", .arguments = {}};
}

// Each case gives whether emotion detection is on, the events in order and the expected settled().
// voice_failed() must stay false in every case, since none sends a turn-less asr error.
TEST(RunMonitor, SettlesWhenTheLatestTurnAndItsEmotionOutcomeHaveArrived) {
  struct Case {
    const char* name;
    bool emotion;
    std::vector<AgentEvent> events;
    bool settled;
  };
  // Worked from the table: with emotion on, final text "hi" plus one llm error leaves the turn
  // unsettled, because that error may belong to either the reply or the emotion detection. A
  // second llm error, a latency event or an emotion event then settles it. A blank final " \n"
  // starts no reply, so nothing more is awaited.
  const std::vector<Case> cases = {
      {"nothing happened", true, {}, true},
      {"speech open", false, {started("a")}, false},
      {"speech stopped, not recognised yet", false, {started("a"), stopped("a")}, false},
      {"reply done", false, {started("a"), stopped("a"), final_text("a", "hi"), latency("a")}, true},
      {"reply done, emotion missing", true, {started("a"), stopped("a"), final_text("a", "hi"), latency("a")}, false},
      {"reply done and emotion", true, {started("a"), stopped("a"), final_text("a", "hi"), emotion("a"), latency("a")},
       true},
      {"blank final starts no reply", true, {started("a"), stopped("a"), final_text("a", " \n")}, true},
      {"one llm error: the reply's or the emotion's", true, {final_text("a", "hi"), error("a", "llm")}, false},
      {"llm error and latency", true, {final_text("a", "hi"), error("a", "llm"), latency("a")}, true},
      {"llm error and emotion", true, {final_text("a", "hi"), emotion("a"), error("a", "llm")}, true},
      {"two llm errors", true, {final_text("a", "hi"), error("a", "llm"), error("a", "llm")}, true},
      {"tts error, emotion missing", true, {final_text("a", "hi"), error("a", "tts")}, false},
      {"tts error without emotion detection", false, {final_text("a", "hi"), error("a", "tts")}, true},
      {"llm error without emotion detection", false, {final_text("a", "hi"), error("a", "llm")}, true},
      {"a newer turn is open", false,
       {started("a"), stopped("a"), final_text("a", "hi"), latency("a"), started("b")}, false},
      {"the newer turn is what counts", false,
       {started("a"), stopped("a"), started("b"), stopped("b"), final_text("b", "x"), latency("b")}, true},
      {"a late event of an older turn", false,
       {final_text("a", "hi"), final_text("b", "there"), latency("a")}, false},
  };
  // A fresh monitor per case, so no state carries over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunMonitor monitor(c.emotion);
    for (const AgentEvent& event : c.events) monitor.observe(event);
    EXPECT_EQ(monitor.settled(), c.settled);
    EXPECT_FALSE(monitor.voice_failed());
  }
}

// voice_finished() needs both input_delivered() and a settled monitor, unless voice input failed.
TEST(RunMonitor, VoiceIsFinishedOnceInputIsDeliveredAndSettledOrVoiceInputFailed) {
  RunMonitor quiet(false);
  EXPECT_FALSE(quiet.voice_finished());
  // With no events the monitor is already settled, so delivery alone finishes it.
  quiet.input_delivered();
  EXPECT_TRUE(quiet.voice_finished());

  RunMonitor talking(false);
  talking.observe(started("a"));
  // Open speech keeps the monitor unsettled, so delivery alone is not enough here.
  talking.input_delivered();
  EXPECT_FALSE(talking.voice_finished());
  for (const AgentEvent& event : {stopped("a"), final_text("a", "hi"), latency("a")}) talking.observe(event);
  EXPECT_TRUE(talking.voice_finished());

  // A failed recognition closes the microphone's stream before all input is taken.
  RunMonitor failing(false);
  failing.observe(started("a"));
  failing.observe(stopped("a"));
  // No input_delivered() call is made; the turn-less asr error alone makes voice_finished() true.
  failing.observe(error(std::nullopt, "asr"));
  EXPECT_TRUE(failing.voice_finished());
}

TEST(RunMonitor, CountsErrorsTurnsAndCommandsAndSeesVoiceInputFail) {
  // Emotion is on. The tts error and the asr error both count as errors, but only the turn-less
  // asr one sets voice_failed(). started counts one turn and called counts one command.
  RunMonitor monitor(true);
  for (const AgentEvent& event : {started("a"), called("a"), error("a", "tts"), error(std::nullopt, "asr")}) {
    monitor.observe(event);
  }
  EXPECT_TRUE(monitor.voice_failed());
  EXPECT_EQ(monitor.errors(), 2);
  EXPECT_EQ(monitor.turns(), 1);
  EXPECT_EQ(monitor.commands(), 1);
  // The failure closed the open speech; the turn waits for its emotion outcome still.
  EXPECT_FALSE(monitor.settled());
}

// next_change() completes on the first change after it is created, and both observe() and
// input_delivered() count as changes. The two sleep(0) turns let the task reach its wait, so
// `waiting` shows that the earlier started("a") did not complete it. If either await never
// completed, run() would not return.
TEST(RunMonitor, NextChangeCompletesAtTheNextEvent) {
  const bool woke = kelmo::aio::run([]() -> kelmo::aio::Coro<bool> {
    RunMonitor monitor(false);
    monitor.observe(started("a"));  // an earlier change does not count
    auto wait = kelmo::aio::create_task(monitor.next_change());
    co_await kelmo::aio::sleep(0);
    co_await kelmo::aio::sleep(0);
    const bool waiting = !wait.done();
    monitor.observe(stopped("a"));
    co_await wait;
    auto again = kelmo::aio::create_task(monitor.next_change());
    co_await kelmo::aio::sleep(0);
    monitor.input_delivered();
    co_await again;
    co_return waiting;
  }());
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace voice_demo
