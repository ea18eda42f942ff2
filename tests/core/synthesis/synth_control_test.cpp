#include "core/synthesis/synth_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/recording_media.hpp"
#include "support/recording_route.hpp"
#include "support/scripted_stages.hpp"

namespace kelmo::core::synthesis {

struct SentenceSynthControllerTestAccess {
  static detail::SynthControlState& state(const SentenceSynthController& c) { return *c.state_; }
  static std::weak_ptr<detail::SynthControlState> weak_state(const SentenceSynthController& c) { return c.state_; }
};

struct TtsReplySessionTestAccess {
  static aio::Task<void> worker(const TtsReplySession& s) { return s.worker_; }
  static std::exception_ptr failure(const TtsReplySession& s) { return s.failure_; }
  static bool playback_active(const TtsReplySession& s) { return s.playback_active_; }
  static std::optional<std::uint64_t> worker_generation(const TtsReplySession& s) { return s.worker_generation_; }
  static const std::shared_ptr<runtime::CancellationScope>& scope(const TtsReplySession& s) { return s.scope_; }
};

namespace {

using kelmo::testing::CallLog;
using kelmo::testing::chunk;
using kelmo::testing::failure_of;
using kelmo::testing::RecordingPlaybackRoute;
using kelmo::testing::RouteStep;
using kelmo::testing::ScriptedTtsStage;
using kelmo::testing::TtsScript;
using Controller = SentenceSynthControllerTestAccess;
using Session = TtsReplySessionTestAccess;
using Log = std::vector<std::string>;

TEST(TtsPlaybackCallbacks, DefaultsAreCallableNoOps) {
  for (const TtsPlaybackCallbacks& callbacks : {TtsPlaybackCallbacks(), TtsPlaybackCallbacks(TtsPlaybackCallbacks::Fields{})}) {
    ASSERT_TRUE(callbacks.on_first_audio());
    ASSERT_TRUE(callbacks.on_playback_started());
    ASSERT_TRUE(callbacks.on_playback_stopped());
    callbacks.on_first_audio()();
    callbacks.on_playback_started()();
    callbacks.on_playback_stopped()();
  }
}

TEST(TtsPlaybackCallbacks, RefusesAnEmptyObserverInAnyField) {
  const std::string refused = "TypeError: TTS playback callbacks must be callable";
  const std::vector<std::pair<std::function<void(TtsPlaybackCallbacks::Fields&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& f) { f.on_first_audio = nullptr; }, refused},
      {[](auto& f) { f.on_playback_started = nullptr; }, refused},
      {[](auto& f) { f.on_playback_stopped = nullptr; }, refused},
      {[](auto& f) {
         f.on_first_audio = nullptr;
         f.on_playback_stopped = nullptr;
       },
       refused},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TtsPlaybackCallbacks::Fields fields;
    cases[i].first(fields);
    EXPECT_EQ(failure_of([&] { (void)TtsPlaybackCallbacks(fields); }), cases[i].second) << "case " << i;
  }
}

TEST(TtsPlaybackCallbacks, KeepsTheObserversItWasGiven) {
  std::vector<std::string> calls;
  const TtsPlaybackCallbacks callbacks({.on_first_audio = [&] { calls.emplace_back("first"); },
                                        .on_playback_started = [&] { calls.emplace_back("started"); },
                                        .on_playback_stopped = [&] { calls.emplace_back("stopped"); }});
  callbacks.on_playback_stopped()();
  callbacks.on_first_audio()();
  callbacks.on_playback_started()();
  EXPECT_EQ(calls, (std::vector<std::string>{"stopped", "first", "started"}));
}

TEST(QueueEnd, NoTextIsTakenForIt) {
  for (const detail::QueuedSentence& entry : {detail::QueuedSentence(""), detail::QueuedSentence(" "),
                                             detail::QueuedSentence("Hello.")}) {
    EXPECT_NE(entry, detail::QUEUE_END);
  }
  EXPECT_EQ(detail::QueuedSentence(detail::QUEUE_END), detail::QUEUE_END);
}

// A controller over a scripted stage and a recording route, all logging into one log.
struct Rig {
  explicit Rig(bool enabled = true) : controller({.stage = stage, .route = route, .enabled = enabled}) {
    stage->log = log;
  }

  std::shared_ptr<TtsReplySession> begin() { return controller.begin_reply(kelmo::testing::logging_callbacks(log)); }
  std::shared_ptr<aio::Event> gate_route(std::size_t call, std::shared_ptr<aio::Event> reached) {
    auto gate = std::make_shared<aio::Event>();
    route->route_at[call] = RouteStep{.gate = gate, .reached = std::move(reached)};
    return gate;
  }
  [[nodiscard]] std::uint64_t generation() const { return Controller::state(controller).generation; }

  CallLog log = std::make_shared<Log>();
  std::shared_ptr<ScriptedTtsStage> stage = std::make_shared<ScriptedTtsStage>();
  std::shared_ptr<RecordingPlaybackRoute> route = std::make_shared<RecordingPlaybackRoute>(log);
  SentenceSynthController controller;
};

TtsScript two_frames(const std::string& sentence) {
  return {ScriptedTtsStage::audio(chunk(sentence + "a")), ScriptedTtsStage::audio(chunk(sentence + "b"))};
}

const Log NORMAL = {"synth:One.", "first_audio", "route:1a", "started", "route:1b",
                    "synth:Two.", "route:2a",    "route:2b", "drain",   "stopped"};

Log concat(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
Log upto(const std::string& last, const Log& tail = {}) {
  Log head(NORMAL.begin(), std::find(NORMAL.begin(), NORMAL.end(), last) + 1);
  return concat(std::move(head), tail);
}

// "ok", "cancelled", "StateError: ..." or "error: ..." (any other std::exception).
std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "ok";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const StateError& error) {
    return std::string("StateError: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

aio::Coro<std::exception_ptr> outcome_of_wait(std::shared_ptr<TtsReplySession> session) {
  try {
    co_await session->wait();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// No route after "off"; a started, unreported playback period is reported stopped exactly once, after
// the flush; otherwise no stop after "off".
void expect_barge_in_invariants(const Log& log, const std::string& where) {
  const auto off = std::find(log.begin(), log.end(), "off");
  ASSERT_NE(off, log.end()) << where;
  const bool started = std::find(log.begin(), off, "started") != off;
  const bool stopped_before = std::find(log.begin(), off, "stopped") != off;
  EXPECT_TRUE(std::none_of(off, log.end(), [](const std::string& e) { return e.rfind("route:", 0) == 0; })) << where;
  const auto stops = std::count(off, log.end(), "stopped");
  if (started && !stopped_before) {
    EXPECT_EQ(stops, 1) << where;
    const auto flush = std::find(off, log.end(), "flush");
    EXPECT_LT(flush - log.begin(), std::find(off, log.end(), "stopped") - log.begin()) << where;
  } else {
    EXPECT_EQ(stops, 0) << where;
  }
}

const std::string WORKER_CANCELLED = "StateError: TTS worker cancelled outside control transition";

enum class Point { BEFORE_FIRST_STEP, FRAME_1, ROUTE_1, FRAME_2, BETWEEN, ROUTE_LAST, DRAIN, AFTER_DRAIN, IDLE_OPEN };
enum class Inject { SWITCH_OFF, CANCEL_WORKER, CANCEL_WAITER };

struct BargeInRow {
  Point point;
  Inject inject;
  Log log;
  bool stubborn = false;  // the stage ignores its cancellation and yields its remaining frames
  std::string wait = "ok";  // what the waiters get (the cancelled waiter gets "cancelled")
  bool done = true;
  std::uint64_t generation = 1;
  std::size_t flushes = 0;
};

std::string name_of(const BargeInRow& row) {
  return "point " + std::to_string(static_cast<int>(row.point)) + ", injection " +
         std::to_string(static_cast<int>(row.inject)) + (row.stubborn ? ", stubborn stage" : "");
}

aio::Coro<void> run_barge_in(BargeInRow row) {
  Rig rig;
  auto gate = std::make_shared<aio::Event>();
  auto reached = std::make_shared<aio::Event>();
  TtsScript first = two_frames("1");
  const auto stage_gate = [&](std::size_t at) {
    auto step = row.stubborn ? ScriptedTtsStage::stubborn(gate, reached) : ScriptedTtsStage::gate(gate, reached);
    first.insert(first.begin() + static_cast<std::ptrdiff_t>(at), step);
  };
  switch (row.point) {
    case Point::FRAME_1: stage_gate(0); break;
    case Point::FRAME_2: stage_gate(1); break;
    case Point::BETWEEN: stage_gate(2); break;
    case Point::ROUTE_1: rig.gate_route(0, reached); break;
    case Point::ROUTE_LAST: rig.gate_route(3, reached); break;
    case Point::DRAIN: rig.route->drain_at[0] = RouteStep{.gate = gate, .reached = reached}; break;
    default: break;
  }
  if (row.point == Point::ROUTE_1 || row.point == Point::ROUTE_LAST) gate = rig.route->route_at.begin()->second.gate;
  rig.stage->add(first);
  rig.stage->add(two_frames("2"));

  auto session = rig.begin();
  const bool open = row.point == Point::IDLE_OPEN;
  if (open) {
    EXPECT_EQ(session->push("One. T"), Log{"One."});
  } else {
    EXPECT_EQ(session->push("One. Two. "), Log{"One."});
    EXPECT_EQ(session->finish_text(), "Two.");
  }
  const aio::Task<void> worker = Session::worker(*session);
  auto waiter = aio::create_task(outcome_of_wait(session));
  auto other_waiter = aio::create_task(outcome_of_wait(session));

  if (row.point == Point::AFTER_DRAIN) {  // the reply is over and its waiters have returned
    co_await worker.ref().wait_done();
    co_await waiter.ref().wait_done();
    co_await other_waiter.ref().wait_done();
  }
  if (open) {
    while (rig.stage->calls.empty() || !rig.stage->calls[0]->finished) co_await aio::sleep(0);
  }
  if (row.point != Point::BEFORE_FIRST_STEP && row.point != Point::AFTER_DRAIN && !open) co_await reached->wait();

  switch (row.inject) {
    case Inject::SWITCH_OFF:
      rig.log->push_back("off");
      co_await rig.controller.set_enabled(false);
      break;
    case Inject::CANCEL_WORKER: worker.cancel(); break;
    case Inject::CANCEL_WAITER: waiter.cancel(); break;
  }
  gate->set();
  if (open) {
    if (row.inject == Inject::CANCEL_WORKER) co_await worker.ref().wait_done();
    const std::string expected = row.inject == Inject::CANCEL_WORKER ? WORKER_CANCELLED : "";
    EXPECT_EQ(failure_of([&] { session->push("wo. "); }), expected) << name_of(row);
    EXPECT_EQ(failure_of([&] { session->finish_text(); }), expected) << name_of(row);
  }

  co_await waiter.ref().wait_done();  // a waiter cancelled before its first step has no result
  const std::exception_ptr got = waiter.cancelled() ? std::make_exception_ptr(aio::Cancelled{}) : waiter.result();
  const std::exception_ptr other = co_await other_waiter;
  const bool waiter_cancelled = row.inject == Inject::CANCEL_WAITER && row.point != Point::AFTER_DRAIN;
  EXPECT_EQ(describe(got), waiter_cancelled ? "cancelled" : row.wait) << name_of(row);
  EXPECT_EQ(describe(other), row.wait) << name_of(row);
  if (row.wait != "ok") {
    EXPECT_EQ(got, other) << name_of(row) << ": the waiters raise the same object";
  }
  co_await aio::sleep(0);  // the worker's completion has run

  EXPECT_EQ(*rig.log, row.log) << name_of(row);
  if (row.inject == Inject::SWITCH_OFF) expect_barge_in_invariants(*rig.log, name_of(row));
  EXPECT_EQ(describe(Session::failure(*session)), row.wait) << name_of(row);
  EXPECT_EQ(session->done(), row.done) << name_of(row);
  EXPECT_EQ(rig.generation(), row.generation) << name_of(row);
  EXPECT_EQ(rig.route->flush_calls, row.flushes) << name_of(row);
  EXPECT_FALSE(Session::worker(*session)) << name_of(row);
  if (row.stubborn) {
    EXPECT_EQ(rig.stage->calls[0]->yielded, 2U) << name_of(row) << ": the stage went on yielding";
  }
}

TEST(TtsReplySession, BargeInAtEveryStepOfAReply) {
  const Log flushed = {"flush", "stopped"};
  const std::string cancelled = WORKER_CANCELLED;
  const std::vector<BargeInRow> rows = {
      // Switching speech output off: nothing is routed after "off"; the stop follows the flush.
      {Point::BEFORE_FIRST_STEP, Inject::SWITCH_OFF, {"off", "synth:One.", "flush"}, false, "ok", true, 2, 1},
      {Point::FRAME_1, Inject::SWITCH_OFF, {"synth:One.", "off", "flush"}, false, "ok", true, 2, 1},
      {Point::FRAME_1, Inject::SWITCH_OFF, {"synth:One.", "off", "flush"}, true, "ok", true, 2, 1},
      {Point::ROUTE_1, Inject::SWITCH_OFF, upto("route:1a", {"off", "flush"}), false, "ok", true, 2, 1},
      {Point::FRAME_2, Inject::SWITCH_OFF, upto("started", {"off", "flush", "stopped"}), false, "ok", true, 2, 1},
      {Point::FRAME_2, Inject::SWITCH_OFF, upto("started", {"off", "flush", "stopped"}), true, "ok", true, 2, 1},
      {Point::BETWEEN, Inject::SWITCH_OFF, upto("route:1b", {"off", "flush", "stopped"}), false, "ok", true, 2, 1},
      {Point::ROUTE_LAST, Inject::SWITCH_OFF, upto("route:2b", {"off", "flush", "stopped"}), false, "ok", true, 2, 1},
      {Point::DRAIN, Inject::SWITCH_OFF, upto("drain", {"off", "flush", "stopped"}), false, "ok", true, 2, 1},
      {Point::AFTER_DRAIN, Inject::SWITCH_OFF, concat(NORMAL, {"off", "flush"}), false, "ok", true, 2, 1},
      {Point::IDLE_OPEN, Inject::SWITCH_OFF, upto("route:1b", {"off", "flush", "stopped"}), false, "ok", true, 2, 1},
      // Cancelling the worker from outside: the failure cleanup flushes when playback had started.
      {Point::BEFORE_FIRST_STEP, Inject::CANCEL_WORKER, {}, false, cancelled},
      {Point::FRAME_1, Inject::CANCEL_WORKER, {"synth:One."}, false, cancelled},
      {Point::ROUTE_1, Inject::CANCEL_WORKER, upto("route:1a"), false, cancelled},
      {Point::FRAME_2, Inject::CANCEL_WORKER, upto("started", flushed), false, cancelled, true, 1, 1},
      {Point::BETWEEN, Inject::CANCEL_WORKER, upto("route:1b", flushed), false, cancelled, true, 1, 1},
      {Point::ROUTE_LAST, Inject::CANCEL_WORKER, upto("route:2b", flushed), false, cancelled, true, 1, 1},
      {Point::DRAIN, Inject::CANCEL_WORKER, upto("drain", flushed), false, cancelled, true, 1, 1},
      {Point::AFTER_DRAIN, Inject::CANCEL_WORKER, NORMAL},
      {Point::IDLE_OPEN, Inject::CANCEL_WORKER, upto("route:1b", flushed), false, cancelled, false, 1, 1},
      // Cancelling one of two waiters: the reply plays on to its normal end.
      {Point::BEFORE_FIRST_STEP, Inject::CANCEL_WAITER, NORMAL},
      {Point::FRAME_1, Inject::CANCEL_WAITER, NORMAL},
      {Point::ROUTE_1, Inject::CANCEL_WAITER, NORMAL},
      {Point::FRAME_2, Inject::CANCEL_WAITER, NORMAL},
      {Point::BETWEEN, Inject::CANCEL_WAITER, NORMAL},
      {Point::ROUTE_LAST, Inject::CANCEL_WAITER, NORMAL},
      {Point::DRAIN, Inject::CANCEL_WAITER, NORMAL},
      {Point::AFTER_DRAIN, Inject::CANCEL_WAITER, NORMAL},
      {Point::IDLE_OPEN, Inject::CANCEL_WAITER, NORMAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row));
    aio::run(run_barge_in(row));
  }
}

}  // namespace
}  // namespace kelmo::core::synthesis
