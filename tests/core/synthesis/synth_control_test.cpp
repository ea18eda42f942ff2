/*
 * Tests for the sentence synthesis controller and its reply sessions, run against a scripted TTS
 * stage and a recording playback route that write into one shared log. Each test builds a Rig,
 * opens a session with begin_reply, feeds text through push and finish_text, and awaits wait.
 * Meanwhile it switches speech output off or on, cancels the worker or a waiter, or makes the
 * stage, route or an observer fail at a gated step. The two access structs read private members,
 * so tests can check the stored failure, the worker, its generation and scope, and the
 * controller's generation and pending cleanup alongside the log.
 */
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

// Reads the controller's private shared state; weak_state lets a test see whether that state
// outlives a dropped controller.
struct SentenceSynthControllerTestAccess {
  static detail::SynthControlState& state(const SentenceSynthController& c) { return *c.state_; }
  static std::weak_ptr<detail::SynthControlState> weak_state(const SentenceSynthController& c) { return c.state_; }
};

// Exposes session internals. invalidate runs invalidate_generation, which hands back the old
// worker task and whether playback had been active, without cancelling that worker.
struct TtsReplySessionTestAccess {
  static aio::Task<void> worker(const TtsReplySession& s) { return s.worker_; }
  static std::exception_ptr failure(const TtsReplySession& s) { return s.failure_; }
  static bool playback_active(const TtsReplySession& s) { return s.playback_active_; }
  static std::optional<std::uint64_t> worker_generation(const TtsReplySession& s) { return s.worker_generation_; }
  static const std::shared_ptr<runtime::CancellationScope>& scope(const TtsReplySession& s) { return s.scope_; }
  static std::pair<aio::Task<void>, bool> invalidate(TtsReplySession& s) { return s.invalidate_generation(); }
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

// Both constructors, default and from empty Fields, must yield three callable observers that do
// nothing when called.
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

// Each case edits a default Fields and gives the failure message expected from construction; an
// empty expected message means construction succeeds. Any one null observer is enough to be
// refused.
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

// The stored observers run in the order they are called, here stopped, first, started, so the
// callbacks object imposes no order of its own.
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

// The end-of-queue sentinel must not equal any real sentence, including empty or blank text, while
// a copy of it still compares equal.
TEST(QueueEnd, NoTextIsTakenForIt) {
  for (const detail::QueuedSentence& entry : {detail::QueuedSentence(""), detail::QueuedSentence(" "),
                                             detail::QueuedSentence("Hello.")}) {
    EXPECT_NE(entry, detail::QUEUE_END);
  }
  EXPECT_EQ(detail::QueuedSentence(detail::QUEUE_END), detail::QUEUE_END);
}

// A controller over a scripted stage and a recording route, all logging into one log.
struct Rig {
  // Members are initialized in declaration order, so log, stage and route already exist when the
  // controller takes them. The stage gets the log afterwards so its calls are recorded as
  // "synth:<text>".
  explicit Rig(bool enabled = true) : controller({.stage = stage, .route = route, .enabled = enabled}) {
    stage->log = log;
  }

  std::shared_ptr<TtsReplySession> begin() { return controller.begin_reply(kelmo::testing::logging_callbacks(log)); }
  // Parks the route's call number `call` (0 is "1a", 1 is "1b", 3 is "2b" in a normal reply) until
  // the returned gate is set, and signals `reached` when the worker arrives there.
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

// Two frames per sentence, so "1" routes "1a" then "1b"; a gate inserted before, between or after
// them sets the barge-in points.
TtsScript two_frames(const std::string& sentence) {
  return {ScriptedTtsStage::audio(chunk(sentence + "a")), ScriptedTtsStage::audio(chunk(sentence + "b"))};
}

// A clean two-sentence reply: first_audio fires before the first chunk is routed, started after
// it, and drain then stopped only once the last chunk has gone.
const Log NORMAL = {"synth:One.", "first_audio", "route:1a", "started", "route:1b",
                    "synth:Two.", "route:2a",    "route:2b", "drain",   "stopped"};

Log concat(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
// Copies NORMAL up to and including `last`, which must be one of its entries, then appends `tail`;
// upto("route:1a", {"off", "flush"}) gives synth:One., first_audio, route:1a, off, flush.
Log upto(const std::string& last, const Log& tail = {}) {
  Log head(NORMAL.begin(), std::find(NORMAL.begin(), NORMAL.end(), last) + 1);
  return concat(std::move(head), tail);
}

// "ok", "cancelled", "StateError: ..." or "error: ..." (any other std::exception).
std::string describe(const std::exception_ptr& failure) {
  // The handlers are tried in order, so a cancellation reads "cancelled" and a StateError keeps
  // its own prefix even if its type would also match a later handler.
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

// Turns the exception from wait into a value, so tests can compare exception_ptr identity across
// callers instead of only messages.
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
  // Without an "off" entry the other checks would have no anchor, so the helper stops there.
  const auto off = std::find(log.begin(), log.end(), "off");
  ASSERT_NE(off, log.end()) << where;
  const bool started = std::find(log.begin(), off, "started") != off;
  const bool stopped_before = std::find(log.begin(), off, "stopped") != off;
  EXPECT_TRUE(std::none_of(off, log.end(), [](const std::string& e) { return e.rfind("route:", 0) == 0; })) << where;
  const auto stops = std::count(off, log.end(), "stopped");
  // Only an open playback period, started before "off" and not yet stopped, needs a stop report;
  // its single "stopped" must come after the first "flush" that follows "off".
  if (started && !stopped_before) {
    EXPECT_EQ(stops, 1) << where;
    const auto flush = std::find(off, log.end(), "flush");
    EXPECT_LT(flush - log.begin(), std::find(off, log.end(), "stopped") - log.begin()) << where;
  } else {
    EXPECT_EQ(stops, 0) << where;
  }
}

// What push, finish_text and wait raise once the worker is cancelled by something other than a
// controller switch.
const std::string WORKER_CANCELLED = "StateError: TTS worker cancelled outside control transition";

// Where the injection lands: before the worker's first step, at the stage's first or second frame,
// at the first or last route call, after sentence one's frames, in the drain, after the reply
// ends, or with the text still open and the worker idle.
enum class Point { BEFORE_FIRST_STEP, FRAME_1, ROUTE_1, FRAME_2, BETWEEN, ROUTE_LAST, DRAIN, AFTER_DRAIN, IDLE_OPEN };
enum class Inject { SWITCH_OFF, CANCEL_WORKER, CANCEL_WAITER };

// One barge-in scenario and what it must produce. Defaults describe a reply that ends normally
// with no switch: generation 1, no flushes.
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

// Builds the gated reply for one row, injects its event once the worker is parked, releases the
// gate and checks log, waiter results, stored failure, done flag, generation and flush count.
aio::Coro<void> run_barge_in(BargeInRow row) {
  Rig rig;
  auto gate = std::make_shared<aio::Event>();
  auto reached = std::make_shared<aio::Event>();
  TtsScript first = two_frames("1");
  // Inserts a gate step at position `at` of sentence one's script; 0 is before "1a", 1 before
  // "1b", 2 after both. The stubborn step keeps yielding after cancellation.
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
  // gate_route made its own gate, and it is the only route entry, so the local gate is swapped for
  // it; gate->set() then releases the parked route call.
  if (row.point == Point::ROUTE_1 || row.point == Point::ROUTE_LAST) gate = rig.route->route_at.begin()->second.gate;
  rig.stage->add(first);
  rig.stage->add(two_frames("2"));

  auto session = rig.begin();
  // "One. T" leaves "T" unfinished, so the text stays open and only "One." is queued; otherwise
  // finish_text hands back the final sentence "Two.".
  const bool open = row.point == Point::IDLE_OPEN;
  if (open) {
    EXPECT_EQ(session->push("One. T"), Log{"One."});
  } else {
    EXPECT_EQ(session->push("One. Two. "), Log{"One."});
    EXPECT_EQ(session->finish_text(), "Two.");
  }
  // The worker is copied now because the session clears its own handle by the end, which the check
  // near the end confirms.
  const aio::Task<void> worker = Session::worker(*session);
  // Two waiters, so cancelling one shows the other still receives the reply's own outcome.
  auto waiter = aio::create_task(outcome_of_wait(session));
  auto other_waiter = aio::create_task(outcome_of_wait(session));

  // Waiting for all three here makes the injection land on a finished reply.
  if (row.point == Point::AFTER_DRAIN) {  // the reply is over and its waiters have returned
    co_await worker.ref().wait_done();
    co_await waiter.ref().wait_done();
    co_await other_waiter.ref().wait_done();
  }
  // With the text open the stage has no gate, so the test polls until the first synthesis call
  // finishes and the worker sits idle.
  if (open) {
    while (rig.stage->calls.empty() || !rig.stage->calls[0]->finished) co_await aio::sleep(0);
  }
  // reached fires when the worker is parked at the gate, so the injection always meets the same
  // step.
  if (row.point != Point::BEFORE_FIRST_STEP && row.point != Point::AFTER_DRAIN && !open) co_await reached->wait();

  switch (row.inject) {
    case Inject::SWITCH_OFF:
      rig.log->push_back("off");
      co_await rig.controller.set_enabled(false);
      break;
    case Inject::CANCEL_WORKER: worker.cancel(); break;
    case Inject::CANCEL_WAITER: waiter.cancel(); break;
  }
  // Released after the injection, so the parked step resumes into the changed state; for rows
  // without a gate nobody waits on it.
  gate->set();
  if (open) {
    // The worker must have finished for its cancellation to be stored as the session's failure
    // before push and finish_text are tried.
    if (row.inject == Inject::CANCEL_WORKER) co_await worker.ref().wait_done();
    // After a switch-off an open session still accepts text without raising; after a worker
    // cancellation both calls raise WORKER_CANCELLED.
    const std::string expected = row.inject == Inject::CANCEL_WORKER ? WORKER_CANCELLED : "";
    EXPECT_EQ(failure_of([&] { session->push("wo. "); }), expected) << name_of(row);
    EXPECT_EQ(failure_of([&] { session->finish_text(); }), expected) << name_of(row);
  }

  // A waiter cancelled before its first step has no result, so it is counted as a cancellation.
  co_await waiter.ref().wait_done();  // a waiter cancelled before its first step has no result
  const std::exception_ptr got = waiter.cancelled() ? std::make_exception_ptr(aio::Cancelled{}) : waiter.result();
  const std::exception_ptr other = co_await other_waiter;
  // Cancelling an already finished waiter at AFTER_DRAIN changes nothing, so it reports the row's
  // outcome.
  const bool waiter_cancelled = row.inject == Inject::CANCEL_WAITER && row.point != Point::AFTER_DRAIN;
  EXPECT_EQ(describe(got), waiter_cancelled ? "cancelled" : row.wait) << name_of(row);
  EXPECT_EQ(describe(other), row.wait) << name_of(row);
  if (row.wait != "ok") {
    // Both waiters must get the identical stored exception, not copies with the same message.
    EXPECT_EQ(got, other) << name_of(row) << ": the waiters raise the same object";
  }
  // One loop turn lets the worker's completion run before its effects are checked.
  co_await aio::sleep(0);  // the worker's completion has run

  EXPECT_EQ(*rig.log, row.log) << name_of(row);
  if (row.inject == Inject::SWITCH_OFF) expect_barge_in_invariants(*rig.log, name_of(row));
  EXPECT_EQ(describe(Session::failure(*session)), row.wait) << name_of(row);
  EXPECT_EQ(session->done(), row.done) << name_of(row);
  EXPECT_EQ(rig.generation(), row.generation) << name_of(row);
  EXPECT_EQ(rig.route->flush_calls, row.flushes) << name_of(row);
  EXPECT_FALSE(Session::worker(*session)) << name_of(row);
  // The stubborn stage yielded both frames after its cancellation, yet the expected log routes
  // none of them.
  if (row.stubborn) {
    EXPECT_EQ(rig.stage->calls[0]->yielded, 2U) << name_of(row) << ": the stage went on yielding";
  }
}

// Rows take defaults unless listed. Switch-off rows step the generation to 2 with one flush; after
// the drain only the flush remains, since the stop was already reported. Worker cancellations
// before "started" neither flush nor stop; IDLE_OPEN stays not done because its text is still
// open.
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
  // Each row runs on its own loop with a fresh Rig, so no state leaks between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row));
    aio::run(run_barge_in(row));
  }
}

TEST(TtsReplySession, PlaysSentencesInOrderAndEndsWithTheDrain) {
  struct Case {
    TtsScript first, second;
    Log log;
  };
  // When sentence one yields nothing, first_audio and started belong to sentence two; with no
  // audio at all there is no drain and no stop.
  const std::vector<Case> cases = {
      {two_frames("1"), two_frames("2"), NORMAL},
      {{}, two_frames("2"), {"synth:One.", "synth:Two.", "first_audio", "route:2a", "started", "route:2b", "drain", "stopped"}},
      {{}, {}, {"synth:One.", "synth:Two."}},  // nothing routed: no drain, no stop
  };
  for (const auto& c : cases) {
    aio::run([](Case c) -> aio::Coro<void> {
      Rig rig;
      rig.stage->add(c.first);
      rig.stage->add(c.second);
      auto drained = std::make_shared<aio::Event>();
      rig.route->drain_at[0] = RouteStep{.reached = drained};
      auto session = rig.begin();
      session->push("One. Two. ");
      session->finish_text();
      // Held at the drain, the session is not yet done and is still the controller's current
      // session.
      if (c.log == NORMAL) {
        co_await drained->wait();
        EXPECT_FALSE(session->done());
        EXPECT_EQ(Controller::state(rig.controller).session, session);
      }
      co_await session->wait();
      EXPECT_EQ(*rig.log, c.log);
      EXPECT_EQ(rig.stage->calls.size(), 2U);
      EXPECT_EQ(rig.stage->calls[1]->texts, Log{"Two."});
      // After one loop turn the finished session is retired, clearing the controller's slot.
      co_await aio::sleep(0);
      EXPECT_TRUE(session->done());
      EXPECT_EQ(Controller::state(rig.controller).session, nullptr) << "retired";
    }(c));
  }
}

// "..." holds no sentence, so nothing is queued and finish_text closes the session at once. A
// later push is refused while finish_text stays harmless and returns nothing.
TEST(TtsReplySession, AReplyWithoutASentenceIsDoneAtOnce) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    auto session = rig.begin();
    EXPECT_TRUE(session->push("...").empty());
    EXPECT_EQ(session->finish_text(), std::nullopt);
    EXPECT_TRUE(session->done());
    co_await session->wait();
    EXPECT_EQ(failure_of([&] { session->push("More."); }), "StateError: TTS reply text is already closed");
    EXPECT_EQ(session->finish_text(), std::nullopt);
    EXPECT_TRUE(rig.log->empty());
  }());
}

// arrange sets up one failure by editing the rig's scripts and route steps or the observer fields
// before the session is created.
struct FailureCase {
  std::string name;
  std::function<void(Rig&, const std::exception_ptr&, TtsPlaybackCallbacks::Fields&)> arrange;
  Log log;
  bool flush_fails = false;
};

// The cleanup flushes and reports a stop only if playback had started, which the observer case
// never reaches. When that flush itself fails, its error is the one the session stores and raises.
TEST(TtsReplySession, AWorkerFailureIsRaisedAsTheSameObjectByWaitPushAndFinish) {
  const std::vector<FailureCase> cases = {
      {"route fails on the second chunk",
       [](Rig& rig, const std::exception_ptr& e, auto&) { rig.route->route_at[1] = RouteStep{.failure = e}; },
       upto("route:1b", {"flush", "stopped"})},
      {"first audio observer throws",
       [](Rig&, const std::exception_ptr& e, auto& fields) {
         // Calls the logging observer first so "first_audio" is recorded before the throw.
         auto log_it = fields.on_first_audio;
         fields.on_first_audio = [log_it, e] {
           log_it();
           std::rethrow_exception(e);
         };
       },
       {"synth:One.", "first_audio"}},
      {"stage fails mid-stream",
       [](Rig& rig, const std::exception_ptr& e, auto&) {
         // Sentence one yields one frame and then fails, so playback has started and the cleanup
         // flushes.
         rig.stage->scripts.front() = {ScriptedTtsStage::audio(chunk("1a")), kelmo::testing::TtsStep::fail_with(e)};
       },
       upto("started", {"flush", "stopped"})},
      {"the failure cleanup's flush fails",
       [](Rig& rig, const std::exception_ptr& e, auto&) {
         rig.route->route_at[1] = RouteStep{.failure = std::make_exception_ptr(std::runtime_error("route"))};
         rig.route->flush_at[0] = RouteStep{.failure = e};
       },
       upto("route:1b", {"flush", "stopped"})},
  };
  for (const auto& c : cases) {
    aio::run([](FailureCase c) -> aio::Coro<void> {
      Rig rig;
      rig.stage->add(two_frames("1"));
      rig.stage->add(two_frames("2"));
      const auto error = std::make_exception_ptr(std::runtime_error(c.name));
      auto callbacks = kelmo::testing::logging_callbacks(rig.log);
      TtsPlaybackCallbacks::Fields fields{.on_first_audio = callbacks.on_first_audio(),
                                          .on_playback_started = callbacks.on_playback_started(),
                                          .on_playback_stopped = callbacks.on_playback_stopped()};
      c.arrange(rig, error, fields);
      // The session gets the edited fields, so an arranged observer failure is in place from its
      // first event.
      auto session = rig.controller.begin_reply(TtsPlaybackCallbacks(fields));
      session->push("One. Two. ");
      const std::exception_ptr waited = co_await outcome_of_wait(session);
      co_await aio::sleep(0);
      EXPECT_EQ(waited, error) << c.name;
      EXPECT_EQ(Session::failure(*session), error) << c.name;
      // push and finish_text must rethrow the stored exception_ptr itself; EXPECT_EQ compares
      // pointer identity.
      for (const std::function<void()>& call : std::vector<std::function<void()>>{
               [&] { session->push("Three. "); }, [&] { session->finish_text(); }}) {
        std::exception_ptr raised;
        try {
          call();
        } catch (...) {
          raised = std::current_exception();
        }
        EXPECT_EQ(raised, error) << c.name;
      }
      EXPECT_EQ(co_await outcome_of_wait(session), error) << c.name;
      EXPECT_EQ(*rig.log, c.log) << c.name;
      // The cleanup ends the playback period whichever way the worker failed.
      EXPECT_FALSE(Session::playback_active(*session)) << c.name;
    }(c));
  }
}

// ---- the controller ----

TEST(SentenceSynthController, RefusesANullStageOrRoute) {
  // The stage is checked before the route, so both null reports only the stage.
  auto stage = std::make_shared<ScriptedTtsStage>();
  auto route = std::make_shared<RecordingPlaybackRoute>();
  EXPECT_EQ(failure_of([&] { SentenceSynthController({.stage = nullptr, .route = route}); }),
            "TypeError: stage must satisfy TtsStage");
  EXPECT_EQ(failure_of([&] { SentenceSynthController({.stage = nullptr, .route = nullptr}); }),
            "TypeError: stage must satisfy TtsStage");
  EXPECT_EQ(failure_of([&] { SentenceSynthController({.stage = stage, .route = nullptr}); }),
            "TypeError: route has an incomplete playback contract");
}

// The generation steps on each change of state; repeating the current state neither steps it nor
// flushes. Every switch-off from on flushes, with or without a session. Calls started together
// still run one after another in call order.
TEST(SentenceSynthController, SwitchesRunInOrderAndStepTheGeneration) {
  struct Case {
    bool initially;
    std::vector<bool> calls;
    bool at_once;  // all calls started together
    bool enabled;
    std::uint64_t generation;
    std::size_t flushes;
  };
  const std::vector<Case> cases = {
      {true, {true}, false, true, 1, 0},
      {true, {false}, false, false, 2, 1},
      {true, {false, false}, false, false, 2, 1},
      {false, {false}, false, false, 1, 0},
      {false, {true}, false, true, 2, 0},
      {true, {false, true}, false, true, 3, 1},
      {true, {false, true, false}, true, false, 4, 2},  // admitted at once, run in that order
  };
  for (const auto& c : cases) {
    aio::run([](Case c) -> aio::Coro<void> {
      Rig rig(c.initially);
      if (c.at_once) {
        std::vector<aio::Task<void>> calls;
        for (const bool on : c.calls) calls.push_back(aio::create_task(rig.controller.set_enabled(on)));
        for (auto& call : calls) co_await call;
      } else {
        for (const bool on : c.calls) co_await rig.controller.set_enabled(on);
      }
      EXPECT_EQ(rig.controller.enabled(), c.enabled);
      EXPECT_EQ(rig.generation(), c.generation);
      EXPECT_EQ(rig.route->flush_calls, c.flushes);
      // No switch here leaves a cleanup pending, and any log entries begin with a flush.
      EXPECT_FALSE(Controller::state(rig.controller).cleanup_pending);
      EXPECT_TRUE(rig.log->empty() || rig.log->front() == "flush");
    }(c));
  }
}

aio::Coro<std::exception_ptr> outcome_of_switch(SentenceSynthController& controller, bool on) {
  try {
    co_await controller.set_enabled(on);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Route call 1 is gated so playback is open when the first switch-off's flush fails. The second
// switch-off does not step the generation, since the controller is already off.
TEST(SentenceSynthController, AFailedFlushLeavesTheCleanupPendingForTheNextSwitch) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    rig.stage->add(two_frames("1"));
    auto reached = std::make_shared<aio::Event>();
    rig.gate_route(1, reached);
    const auto flush_error = std::make_exception_ptr(std::runtime_error("flush"));
    rig.route->flush_at[0] = RouteStep{.failure = flush_error};
    auto session = rig.begin();
    session->push("One. T");
    co_await reached->wait();

    EXPECT_EQ(co_await outcome_of_switch(rig.controller, false), flush_error);
    auto& state = Controller::state(rig.controller);
    EXPECT_TRUE(state.cleanup_pending);
    EXPECT_EQ(state.cleanup_session, session);
    EXPECT_EQ(*rig.log, upto("route:1b", {"flush"})) << "no stop after a failed flush";

    co_await rig.controller.set_enabled(false);  // flushes again and reports the stop once
    EXPECT_EQ(*rig.log, upto("route:1b", {"flush", "flush", "stopped"}));
    EXPECT_FALSE(state.cleanup_pending);
    EXPECT_EQ(rig.generation(), 2U);

    // A switch-on that finds a failing cleanup pending stays off.
    rig.route->flush_at[2] = RouteStep{.failure = flush_error};
    rig.route->flush_at[3] = RouteStep{.failure = flush_error};
    co_await rig.controller.set_enabled(true);
    EXPECT_EQ(co_await outcome_of_switch(rig.controller, false), flush_error);
    EXPECT_EQ(co_await outcome_of_switch(rig.controller, true), flush_error);
    EXPECT_FALSE(rig.controller.enabled());
    EXPECT_EQ(rig.generation(), 4U);
    co_await rig.controller.set_enabled(true);  // runs the cleanup again first
    EXPECT_TRUE(rig.controller.enabled());
    EXPECT_EQ(rig.generation(), 5U);
    EXPECT_EQ(rig.route->flush_calls, 5U);
    // Closes the text so the session can end.
    session->finish_text();
  }());
}

// The parked route call ignores the worker's cancellation and then fails. The switch raises that
// worker failure rather than the flush failure, yet the failed flush still leaves the cleanup
// pending.
TEST(SentenceSynthController, AWorkerFailureIsRaisedInPreferenceToAFlushFailure) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    rig.stage->add(two_frames("1"));
    const auto worker_error = std::make_exception_ptr(std::runtime_error("route"));
    auto reached = std::make_shared<aio::Event>();
    auto gate = std::make_shared<aio::Event>();
    // The route ignores the worker's cancellation, then fails: the worker ends with that failure.
    rig.route->route_at[0] =
        RouteStep{.gate = gate, .reached = reached, .failure = worker_error, .ignore_cancellation = true};
    rig.route->flush_at[0] = RouteStep{.failure = std::make_exception_ptr(std::runtime_error("flush"))};
    auto session = rig.begin();
    session->push("One. T");
    co_await reached->wait();
    EXPECT_EQ(co_await outcome_of_switch(rig.controller, false), worker_error);
    EXPECT_EQ(*rig.log, upto("route:1a", {"flush"}));
    EXPECT_TRUE(Controller::state(rig.controller).cleanup_pending);
  }());
}

// The caller's view when its switch ends with a cancellation: the flags and the generation then.
struct SwitchSeen {
  std::string outcome;
  bool enabled = false;
  bool cleanup_pending = false;
  std::uint64_t generation = 0;
};

// Catches only cancellation and StateError, so any other error from the switch propagates and
// fails the test.
aio::Coro<SwitchSeen> watch_switch(SentenceSynthController& controller, bool on) {
  SwitchSeen seen;
  try {
    co_await controller.set_enabled(on);
    seen.outcome = "ok";
  } catch (const aio::Cancelled&) {
    seen.outcome = "cancelled";
  } catch (const StateError& error) {
    seen.outcome = std::string("StateError: ") + error.what();
  }
  const auto& state = SentenceSynthControllerTestAccess::state(controller);
  seen.enabled = state.enabled;
  seen.cleanup_pending = state.cleanup_pending;
  seen.generation = state.generation;
  co_return seen;
}

// A cancelled switch still finishes its bookkeeping before raising. One cancellation completes the
// flush and clears the cleanup; a second one reaches the cleanup and leaves it pending. A flush
// that cancels itself without any caller cancellation is reported as a StateError.
TEST(SentenceSynthController, ACancelledCallerGetsItsCancellationOnlyAfterTheBookkeeping) {
  struct Case {
    bool on;                 // a switch-on finding the cleanup pending, or a switch-off
    int cancellations;
    bool flush_cancels_itself;
    std::string outcome;
    bool cleanup_pending;
    std::uint64_t generation;
  };
  const std::vector<Case> cases = {
      {false, 1, false, "cancelled", false, 2},
      {true, 1, false, "cancelled", false, 3},
      {false, 2, false, "cancelled", true, 2},  // the second cancellation reached the cleanup
      {false, 0, true, "StateError: synth control transition cancelled unexpectedly", true, 2},
  };
  for (const auto& c : cases) {
    aio::run([](Case c) -> aio::Coro<void> {
      Rig rig;
      auto gate = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      // For a switch-on, flush 0 is spent by the failing switch-off that leaves the cleanup
      // pending, so the gated flush is number 1.
      const std::size_t flush = c.on ? 1 : 0;
      if (c.on) {
        rig.route->flush_at[0] = RouteStep{.failure = std::make_exception_ptr(std::runtime_error("flush"))};
        EXPECT_NE(co_await outcome_of_switch(rig.controller, false), nullptr);
      }
      rig.route->flush_at[flush] = RouteStep{.gate = gate, .reached = reached};
      if (c.flush_cancels_itself) rig.route->flush_at[flush].failure = std::make_exception_ptr(aio::Cancelled{});
      auto caller = aio::create_task(watch_switch(rig.controller, c.on));
      co_await reached->wait();
      for (int i = 0; i < c.cancellations; ++i) {
        caller.cancel();
        co_await aio::sleep(0);
        // While the flush is gated the caller must not finish, whatever cancellation it has
        // received.
        EXPECT_FALSE(caller.done());
      }
      gate->set();
      const SwitchSeen seen = co_await caller;
      EXPECT_EQ(seen.outcome, c.outcome);
      EXPECT_EQ(seen.cleanup_pending, c.cleanup_pending);
      EXPECT_EQ(seen.generation, c.generation);
      // The controller is on only for a switch-on whose cleanup completed.
      EXPECT_EQ(seen.enabled, c.on && !c.cleanup_pending);
    }(c));
  }
}

// A switch-off keeps the interrupted session registered; a new reply is refused until that
// session's text is closed. While off, push queues nothing and finish_text returns nothing.
TEST(SentenceSynthController, BeginReplyIsRefusedWhileTheInvalidatedSessionIsOpen) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    rig.stage->add(two_frames("1"));
    auto session = rig.begin();
    session->push("One. T");
    co_await rig.controller.set_enabled(false);
    EXPECT_EQ(failure_of([&] { (void)rig.controller.begin_reply(); }),
              "StateError: a TTS reply session is already active");
    EXPECT_EQ(Controller::state(rig.controller).session, session);
    EXPECT_TRUE(session->push("More. Text").empty()) << "speech output is off";
    EXPECT_EQ(session->finish_text(), std::nullopt);
    EXPECT_TRUE(session->done());
    auto next = rig.controller.begin_reply();
    EXPECT_NE(next, session);
    EXPECT_EQ(Controller::state(rig.controller).session, next);
  }());
}

// Off then on gives generation 3. The text pushed after re-enabling is spoken by a new worker
// tagged with that generation, which reports first_audio and started again.
TEST(TtsReplySession, ANewWorkerAfterReEnablingReportsPlaybackAgain) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    rig.stage->add(two_frames("1"));
    rig.stage->add(two_frames("2"));
    auto session = rig.begin();
    session->push("One. T");
    while (rig.stage->calls.empty() || !rig.stage->calls[0]->finished) co_await aio::sleep(0);
    rig.log->push_back("off");
    co_await rig.controller.set_enabled(false);
    co_await rig.controller.set_enabled(true);
    EXPECT_TRUE(session->push("Two. ").empty());
    EXPECT_EQ(session->finish_text(), "Two.");
    EXPECT_EQ(Session::worker_generation(*session), 3U);
    co_await session->wait();
    EXPECT_EQ(*rig.log, concat(upto("route:1b", {"off", "flush", "stopped"}),
                               {"synth:Two.", "first_audio", "route:2a", "started", "route:2b", "drain", "stopped"}));
  }());
}

// Steps the generation by two by hand and invalidates the session, as a switch pair would, but
// leaves the old worker running. When released, that worker finishes uncancelled and leaves the
// new worker's scope and generation untouched.
TEST(TtsReplySession, ADetachedWorkerLeavesTheNewerWorkersScopeAlone) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    rig.stage->add(two_frames("1"));
    rig.stage->add(two_frames("2"));
    auto reached = std::make_shared<aio::Event>();
    auto old_gate = rig.gate_route(0, reached);
    auto session = rig.begin();
    session->push("One. T");
    co_await reached->wait();
    // What a switch-off and a switch-on do, without cancelling the old worker.
    auto& state = Controller::state(rig.controller);
    state.generation += 2;
    auto [old_worker, playing] = Session::invalidate(*session);
    // Playback was not active, since the gate held route call 0 before "started" could be
    // reported.
    EXPECT_FALSE(playing);
    session->push("wo. Three");
    const auto scope = Session::scope(*session);
    EXPECT_EQ(Session::worker_generation(*session), 3U);
    old_gate->set();
    co_await old_worker.ref().wait_done();
    EXPECT_FALSE(old_worker.cancelled());
    EXPECT_EQ(Session::scope(*session), scope);
    EXPECT_EQ(Session::worker_generation(*session), 3U);
    EXPECT_FALSE(scope->cancelled());
    session->finish_text();
    // The script for "Three" is added only now, so the new worker's last sentence has audio to
    // yield.
    rig.stage->add(two_frames("3"));
    co_await session->wait();
    EXPECT_EQ(Session::scope(*session), nullptr);
  }());
}

// Dropping the controller with a session still open frees the shared state and the session,
// whether or not the reply was switched off mid-playback first.
TEST(SentenceSynthController, DroppingAControllerWithAnOpenSessionFreesEverything) {
  for (const bool disable_first : {false, true}) {
    aio::run([](bool disable_first) -> aio::Coro<void> {
      std::weak_ptr<detail::SynthControlState> state;
      std::weak_ptr<TtsReplySession> weak_session;
      {
        auto rig = std::make_unique<Rig>();
        rig->stage->add(two_frames("1"));
        auto session = rig->begin();
        state = Controller::weak_state(rig->controller);
        weak_session = session;
        if (disable_first) {
          auto reached = std::make_shared<aio::Event>();
          rig->gate_route(1, reached);
          session->push("One. T");
          co_await reached->wait();
          co_await rig->controller.set_enabled(false);  // mid-reply
        }
        rig.reset();
        // With the controller gone, push queues nothing.
        EXPECT_TRUE(session->push("Late. Text").empty()) << "a controller that is gone takes no text";
      }
      co_await aio::sleep(0);
      EXPECT_TRUE(state.expired());
      EXPECT_TRUE(weak_session.expired());
    }(disable_first));
  }
}

// A controller dropped mid-reply is switched off at once: its worker, parked in the stage or in the
// route, routes nothing more, reports no stop (the flush is its owner's) and ends, freeing the session,
// the controller's state and the stage; the session takes no more text meanwhile.
TEST(SentenceSynthController, DroppedMidReplyStopsItsWorker) {
  // Parks the worker either in the route at call 1 or in the stage before its first frame.
  for (const bool in_route : {false, true}) {
    SCOPED_TRACE(in_route ? "worker in the route" : "worker in the stage");
    aio::run([](bool in_route) -> aio::Coro<void> {
      auto gate = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      CallLog log;
      std::weak_ptr<detail::SynthControlState> state;
      std::weak_ptr<TtsReplySession> weak_session;
      std::weak_ptr<ScriptedTtsStage> stage;
      {
        auto rig = std::make_unique<Rig>();
        if (in_route) {
          rig->stage->add(two_frames("1"));
          rig->route->route_at[1] = RouteStep{.gate = gate, .reached = reached};
        } else {
          rig->stage->add({ScriptedTtsStage::gate(gate, reached), ScriptedTtsStage::audio(chunk("1a"))});
        }
        auto session = rig->begin();
        session->push("One. T");
        co_await reached->wait();
        log = rig->log;
        state = Controller::weak_state(rig->controller);
        weak_session = session;
        stage = rig->stage;
        // Dropping the Rig destroys the controller while its worker is parked; "dropped" marks the
        // point after which nothing may be routed or stopped.
        rig.reset();
        log->push_back("dropped");
        EXPECT_TRUE(session->push("Late. Text").empty());
      }
      gate->set();
      // Polls for up to two seconds of loop time, in 1 ms steps, until the state, the session and
      // the stage have all been freed.
      const double limit = aio::get_running_loop().time() + 2.0;
      while (!(state.expired() && weak_session.expired() && stage.expired()) &&
             aio::get_running_loop().time() < limit) {
        co_await aio::sleep(0.001);
      }
      EXPECT_TRUE(state.expired());
      EXPECT_TRUE(weak_session.expired());
      EXPECT_TRUE(stage.expired());
      const auto dropped = std::find(log->begin(), log->end(), "dropped");
      EXPECT_TRUE(std::none_of(dropped, log->end(), [](const std::string& line) {
        return line.rfind("route:", 0) == 0 || line == "stopped";
      })) << ::testing::PrintToString(*log);
    }(in_route));
  }
}

}  // namespace
}  // namespace kelmo::core::synthesis
