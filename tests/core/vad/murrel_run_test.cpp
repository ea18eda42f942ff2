// Prepared runs of the neural stage on fake sessions: the lane, background settlement, detection
// around the hysteresis, the stage's entry points, and cancellation at every loop turn.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/vad/murrel.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/error.hpp"
#include "support/audio_samples.hpp"
#include "support/event_access.hpp"
#include "support/fake_inference_session.hpp"
#include "support/host_signal.hpp"
#include "support/murrel_access.hpp"
#include "support/unwind_count.hpp"

namespace kelmo::core::vad {
namespace {

using Access = MurrelVadStageTestAccess;
using Scope = runtime::CancellationScope;
using testing::FakeInferenceSessions;
using testing::probability_blocks;
using testing::scored;
using testing::SessionCall;

struct Guards {
  bool playback = false;
  bool initial = false;
  bool fail = false;
};

// A stage over fake sessions: thresholds 0.5 / 0.35, two quiet blocks stop speech.
struct Env {
  std::shared_ptr<FakeInferenceSessions> fakes = FakeInferenceSessions::make();
  std::shared_ptr<Guards> guards = std::make_shared<Guards>();
  std::shared_ptr<MurrelVadStage> stage;
  std::shared_ptr<Scope> scope = std::make_shared<Scope>();

  Env() {
    stage = std::make_shared<MurrelVadStage>(MurrelVadStage::Options{
        .sensitivity = 0.5,
        .silence_threshold_ms = 64,
        .session_factory = fakes->factory(),
        .playback_guard =
            [g = guards] {
              if (g->fail) throw ValueError("guard broke");
              return g->playback;
            },
        .initial_playback_guard = [g = guards] { return g->initial; },
    });
  }
};

// Turns a failure into a string that tests can compare. A null pointer gives "ok". The catch
// clauses are tried in order, so an exception that matches an earlier clause never reaches a later
// one, and the category text prefixed to the message shows which clause matched.
std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "ok";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const MurrelDiagnostic& e) {
    return "diagnostic: " + e.message();
  } catch (const StateError& e) {
    return std::string("StateError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Awaits the work and returns what it threw instead of throwing it; the result is null when the
// work succeeded. Keeping the exception_ptr lets a test check that two callers received the very
// same exception object.
aio::Coro<std::exception_ptr> failure_of(aio::Coro<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// Combines failure_of and describe, so any awaited operation yields "ok", "cancelled" or a
// categorised message.
aio::Coro<std::string> outcome_of(aio::Coro<void> work) { co_return describe(co_await failure_of(std::move(work))); }

// The shortest run lifecycle, with no detection. It is used both as a path under test and to check
// that the stage still serves a fresh run afterwards.
aio::Coro<void> prepare_and_close(std::shared_ptr<MurrelVadStage> stage, std::shared_ptr<CancellationSignal> signal) {
  const auto run = co_await stage->prepare_run(std::move(signal));
  co_await run->close();
}

// Releases every gate, waits until nothing is left in the background, and checks what every path
// keeps: one lane release per acquisition, every session closed exactly once and never during an
// inference, no session call on the loop thread.
aio::Coro<void> expect_settled(Env& env) {
  // Held calls are released first; otherwise a session call still parked in the fakes would keep
  // the quiet predicate false.
  env.fakes->release_all();
  // Settled means three things together: no pending background work, the lane unlocked and every
  // fake session closed.
  std::function<bool()> quiet = [&env] {
    return Access::background(*env.stage) == 0 && !Access::lane_locked(*env.stage) && env.fakes->open_sessions() == 0;
  };
  // `until` reports whether the predicate came true, and the test fails if it never did.
  const bool settled = co_await FakeInferenceSessions::until(std::move(quiet));
  EXPECT_TRUE(settled);
  // Equal acquisition and release counts show the lane was released once for each time it was
  // taken, whatever the path.
  EXPECT_EQ(Access::acquisitions(*env.stage), Access::releases(*env.stage));
  EXPECT_EQ(env.fakes->violations(), std::vector<std::string>{});
}

// ---- the cancellable waits ----------------------------------------------------------------------------

struct InputLog {
  // Counts chunks the input has handed out; a signal already cancelled must leave this at zero.
  int reads = 0;
  bool waiting = false;  // past its last chunk, waiting for more
  // Set by FinishMark's destructor, so it also records an input that was destroyed while
  // suspended, not only one that ran to its end.
  bool finished = false;
  // Set only when aio::Cancelled was raised inside the generator's own frame, showing that the
  // cancellation reached the input rather than stopping outside it.
  bool cancelled_inside = false;
};

// A destructor-only marker. Its destructor runs when the generator returns, throws or is destroyed
// mid-suspension, so `finished` proves the input was closed.
struct FinishMark {
  std::shared_ptr<InputLog> log;
  ~FinishMark() { log->finished = true; }
};

// Yields the chunks, one loop turn apart; then waits (when `wait_after`) or fails (when `failure`).
aio::AsyncGenerator<AudioChunk> input_of(std::vector<AudioChunk> chunks, std::shared_ptr<InputLog> log,
                                         bool wait_after = false, std::exception_ptr failure = nullptr) {
  // Declared before the try so it lives across the rethrow paths and is destroyed only when the
  // generator frame ends.
  const FinishMark mark{log};
  try {
    for (const AudioChunk& chunk : chunks) {
      // A loop turn before each chunk gives every read a suspension point, so a cancellation can
      // fall between reads.
      co_await aio::sleep(0);
      ++log->reads;
      co_yield chunk;
    }
    if (wait_after) {
      // Set before the sleep so a test can see that the read is pending inside the input; the
      // sleep is where a cancellation then lands.
      log->waiting = true;
      co_await aio::sleep(30);
    }
  } catch (const aio::Cancelled&) {
    log->cancelled_inside = true;
    throw;
  }
  // Raised outside the try, and only after all chunks and any wait, so an injected input failure
  // is never logged as a cancellation.
  if (failure) std::rethrow_exception(failure);
}

// One chunk is read; then `fire` fires the signal while the next read waits: that read is cancelled
// inside the input and has ended.
aio::Coro<void> read_then_fire(std::shared_ptr<CancellationSignal> signal, std::function<void()> fire) {
  // `waiting` needs the third argument true, so the input pauses after its single chunk instead of
  // ending.
  auto log = std::make_shared<InputLog>();
  std::vector<AudioChunk> one{probability_blocks({0.25})};
  auto input = input_of(one, log, true);
  // The first read completes normally because the signal is still live.
  const std::optional<AudioChunk> first = co_await next_or_cancel(input, signal);
  EXPECT_TRUE(first.has_value());
  // The second read runs in its own task, so the test can fire the signal while that read is
  // pending.
  auto wait = aio::create_task(next_or_cancel(input, signal));
  std::function<bool()> waiting = [log] { return log->waiting; };
  // Waits until the input has passed its only chunk and sits in its sleep, so the signal fires
  // during a real pending read.
  const bool reached = co_await FakeInferenceSessions::until(std::move(waiting));
  EXPECT_TRUE(reached);
  fire();
  // A fired signal ends the read with an empty optional instead of an exception.
  const std::optional<AudioChunk> second = co_await wait;
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(log->cancelled_inside);
  EXPECT_TRUE(log->finished);
}

aio::Coro<void> waits_case() {
  auto scope = std::make_shared<Scope>();
  std::function<void()> cancel = [scope] { scope->cancel(); };
  // After this call `scope` stays cancelled, and the checks below reuse it as the already
  // cancelled signal.
  co_await read_then_fire(scope, std::move(cancel));
  std::vector<AudioChunk> one{probability_blocks({0.25})};
  // An already cancelled signal: nothing read, nothing started.
  auto log2 = std::make_shared<InputLog>();
  auto untouched = input_of(one, log2);
  const std::optional<AudioChunk> none = co_await next_or_cancel(untouched, scope);
  EXPECT_FALSE(none.has_value());
  // Zero reads shows the generator was never advanced: the signal is checked before the input is
  // touched.
  EXPECT_EQ(log2->reads, 0);

  // wait_operation: true for a finished operation and a live signal; false once the signal is cancelled.
  auto live = std::make_shared<Scope>();
  auto call = [] { return 1; };
  // A worker-thread operation that finishes quickly, so the first wait_operation sees it done.
  const aio::ThreadFuture<int> future = aio::submit_to_thread(std::move(call));
  const bool finished = co_await wait_operation(future, live);
  EXPECT_TRUE(finished);
  // The same future has already finished here, so a false result shows that a cancelled signal is
  // reported ahead of a finished operation.
  const bool after_cancel = co_await wait_operation(future, scope);
  EXPECT_FALSE(after_cancel);
}

TEST(MurrelWaits, SignalWinsAndNothingOutlivesTheWait) { aio::run(waits_case()); }

aio::Coro<void> never_ends() {
  aio::Event never;
  co_await never.wait();
}

// A signal of the host's own keeps its wait in a task: it ends a pending read when it fires, and a
// wait that fails reaches the caller of either wait, the operation then ended.
aio::Coro<void> host_signal_case() {
  auto signal = std::make_shared<testing::HostSignal>();
  std::function<void()> fire = [signal] { signal->fire(); };
  co_await read_then_fire(signal, std::move(fire));
  // Two waits: one for each next_or_cancel call in read_then_fire.
  EXPECT_EQ(signal->waits, 2);

  std::vector<AudioChunk> one{probability_blocks({0.25})};
  // Built with true, this host signal makes a wait on it fail with std::runtime_error, as the two
  // EXPECT_THROW lines show.
  auto failing = std::make_shared<testing::HostSignal>(true);
  auto log2 = std::make_shared<InputLog>();
  auto input2 = input_of(one, log2, true);
  EXPECT_THROW(co_await next_or_cancel(input2, failing), std::runtime_error);
  aio::Task<void> operation = aio::create_task(never_ends());
  // wait_operation receives a coroutine over the task's wait_done, not the task itself, so a
  // failing signal wait has nothing of the operation to cancel.
  aio::Coro<void> operation_done = aio::as_coro(operation.ref().wait_done());
  EXPECT_THROW(co_await wait_operation(std::move(operation_done), failing), std::runtime_error);
  EXPECT_FALSE(operation.done()) << "the operation's own task is not the waited one";
  // One wait for next_or_cancel and one for wait_operation, even though both failed.
  EXPECT_EQ(failing->waits, 2);
  // The never-ending operation is cancelled so its event wait does not outlive the case.
  operation.cancel();
}

TEST(MurrelWaits, AHostSignalIsWaitedForInATask) { aio::run(host_signal_case()); }

// ---- run closing, settlement and the lane ---------------------------------------------------------------

struct Expected {
  std::string outcome;   // of the caller
  std::string recorded;  // the stage's cleanup failure, "ok" for none
  std::string next;      // of a later prepare_run and close
};

using Path = aio::Coro<std::string> (*)(Env&);

// The plain lifecycle; all three outcomes are expected to be "ok".
aio::Coro<std::string> never_detected(Env& env) {
  co_return co_await outcome_of(prepare_and_close(env.stage, env.scope));
}

// Two close calls overlap while the single session close is held. Both must get the same outcome,
// and the session must be closed only once.
aio::Coro<std::string> two_closes_at_once(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto first = aio::create_task(failure_of(run->close()));
  auto second = aio::create_task(failure_of(run->close()));
  co_await env.fakes->until_held(SessionCall::close);
  env.fakes->release(SessionCall::close);
  const std::exception_ptr a = co_await first;
  const std::exception_ptr b = co_await second;
  // Comparing exception_ptr values checks object identity, so a failing close must hand both
  // callers the one recorded exception.
  EXPECT_EQ(a, b);  // the same object, or both none
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 1);
  co_return describe(a);
}

// With the signal already cancelled, close returns at once and leaves the held session close to
// background settlement.
aio::Coro<std::string> close_with_cancelled_signal(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  env.scope->cancel();
  const std::string outcome = co_await outcome_of(run->close());  // at once, the close still held
  co_await env.fakes->until_held(SessionCall::close);
  // The lane is still held by the background close; it is released only when that close ends,
  // which expect_settled waits for later.
  EXPECT_TRUE(Access::lane_locked(*env.stage));
  co_return outcome;
}

// Cancelling the caller's task while the session close is held yields "cancelled" for the caller,
// but nothing is recorded on the stage.
aio::Coro<std::string> caller_cancelled_in_foreground_close(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto closing = aio::create_task(run->close());
  co_await env.fakes->until_held(SessionCall::close);
  closing.cancel();
  co_return co_await outcome_of(aio::as_coro(closing));
}

// A signal firing during a foreground close does not fail the close; the caller still sees "ok".
aio::Coro<std::string> signal_fires_in_foreground_close(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto closing = aio::create_task(run->close());
  co_await env.fakes->until_held(SessionCall::close);
  env.scope->cancel();
  co_return co_await outcome_of(aio::as_coro(closing));
}

// The factory call is held, so the cancelled signal must end prepare_run while creation is still
// in flight.
aio::Coro<std::string> signal_cancelled_during_create(Env& env) {
  env.fakes->hold(SessionCall::create);
  auto preparing = aio::create_task(prepare_and_close(env.stage, env.scope));
  co_await env.fakes->until_held(SessionCall::create);
  env.scope->cancel();
  co_return co_await outcome_of(aio::as_coro(preparing));  // without waiting for the factory
}

// The same point in creation as above, but the caller's task is cancelled instead of the signal.
aio::Coro<std::string> caller_cancelled_during_create(Env& env) {
  env.fakes->hold(SessionCall::create);
  auto preparing = aio::create_task(prepare_and_close(env.stage, env.scope));
  co_await env.fakes->until_held(SessionCall::create);
  preparing.cancel();
  co_return co_await outcome_of(aio::as_coro(preparing));
}

// The factory fails after the signal has already abandoned it. The table expects nothing recorded,
// so a failure from an abandoned creation is dropped.
aio::Coro<std::string> abandoned_create_fails(Env& env) {
  env.fakes->fail(SessionCall::create, std::make_exception_ptr(std::runtime_error("no model")));
  const std::string outcome = co_await signal_cancelled_during_create(env);
  co_await expect_settled(env);
  // The injected failure is cleared only after settlement, so the abandoned creation has seen it;
  // the fresh run in lifecycle_case then succeeds.
  env.fakes->fail(SessionCall::create, nullptr);
  co_return outcome;
}

// A factory failure reaches the caller as the session diagnostic but is not recorded, so the next
// run works.
aio::Coro<std::string> create_fails(Env& env) {
  env.fakes->fail(SessionCall::create, std::make_exception_ptr(std::runtime_error("no model")));
  const std::string outcome = co_await outcome_of(prepare_and_close(env.stage, env.scope));
  env.fakes->fail(SessionCall::create, nullptr);
  co_return outcome;
}

aio::Coro<std::string> signal_cancelled_before(Env& env) {
  env.scope->cancel();
  const std::string outcome = co_await outcome_of(prepare_and_close(env.stage, env.scope));
  // With the signal cancelled before the call, the stage neither creates a session nor takes the
  // lane.
  EXPECT_EQ(env.fakes->calls(SessionCall::create), 0);
  EXPECT_EQ(Access::acquisitions(*env.stage), 0u);
  co_return outcome;
}

// Routes the failure through two overlapping closes, checking that the single close failure is
// shared by both callers.
aio::Coro<std::string> close_fails(Env& env, std::exception_ptr failure) {
  env.fakes->fail(SessionCall::close, std::move(failure));
  const std::string outcome = co_await two_closes_at_once(env);
  // Clearing the injected failure does not clear what the stage recorded; the table expects the
  // recorded failure to refuse the next run as well.
  env.fakes->fail(SessionCall::close, nullptr);
  co_return outcome;
}

aio::Coro<std::string> close_fails_plainly(Env& env) {
  // A plain runtime_error from close is reported as the release diagnostic; see the table's
  // expectations.
  co_return co_await close_fails(env, std::make_exception_ptr(std::runtime_error("handle lost")));
}

aio::Coro<std::string> close_fails_with_diagnostic(Env& env) {
  // A close that already throws a diagnostic keeps it, so all three outcomes show the inference
  // message instead of the release one.
  co_return co_await close_fails(env, std::make_exception_ptr(vad_error(INFERENCE_ERROR_MESSAGE)));
}

// Adapts a frame task to Coro<void>, so outcome_of can describe how the next frame failed.
aio::Coro<void> frame_of(aio::Task<std::optional<protocols::VadStageFrame>> next) { co_await next; }

// Closes the run while its first inference is held. The close must not close the session under the
// running inference.
aio::Coro<std::string> close_during_inference(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::infer);
  auto log = std::make_shared<InputLog>();
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.75})};
  auto frames = run->detect(input_of(chunks, log));
  // The first frame request runs as its own task, because it stays blocked until the held
  // inference is released.
  auto first = aio::create_task(aio::as_coro(frames.next()));
  co_await env.fakes->until_held(SessionCall::infer);
  const std::string outcome = co_await outcome_of(run->close());  // at once: the inference is held
  // No session close yet: it waits for the held inference to end.
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 0);
  env.fakes->release(SessionCall::infer);
  // The held block still counts; the next one finds no session and fails the detection.
  const std::optional<protocols::VadStageFrame> started = co_await first;
  EXPECT_TRUE(started.has_value());
  auto second = aio::create_task(aio::as_coro(frames.next()));
  const std::string detection = co_await outcome_of(frame_of(second));
  EXPECT_EQ(detection, "StateError: Murrel inference session is unavailable");
  EXPECT_TRUE(log->finished);
  co_return outcome;
}

// Simulates an earlier cleanup failure. Every later prepare_run must be refused with that same
// object and must never take the lane.
aio::Coro<std::string> refused_after_recorded_failure(Env& env) {
  Access::record_cleanup_failure(*env.stage, std::make_exception_ptr(std::runtime_error("earlier")));
  const std::exception_ptr first = co_await failure_of(prepare_and_close(env.stage, env.scope));
  const std::exception_ptr second = co_await failure_of(prepare_and_close(env.stage, env.scope));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(Access::lane_locked(*env.stage));
  co_return describe(first);
}

// Each case gets a fresh Env. The path's own outcome is checked first, then settlement, then what
// the stage recorded, then whether the stage still serves another run.
aio::Coro<void> lifecycle_case(Path path, Expected expected) {
  Env env;
  const std::string outcome = co_await path(env);
  EXPECT_EQ(outcome, expected.outcome);
  co_await expect_settled(env);
  EXPECT_EQ(describe(Access::cleanup_failure(*env.stage)), expected.recorded);
  // A new scope, because many paths leave env.scope cancelled, which would refuse the next run for
  // a reason other than the stage's state.
  auto fresh = std::make_shared<Scope>();
  const std::string next = co_await outcome_of(prepare_and_close(env.stage, fresh));
  EXPECT_EQ(next, expected.next);
  co_await expect_settled(env);
}

TEST(MurrelRunLifecycle, EveryPathReleasesTheLaneOnceAndClosesEachSessionOnce) {
  // Expected texts are built from the stage's message constants, prefixed the way describe formats
  // a MurrelDiagnostic.
  const std::string release = "diagnostic: " + std::string(RELEASE_ERROR_MESSAGE);
  const std::string inference = "diagnostic: " + std::string(INFERENCE_ERROR_MESSAGE);
  const std::string session = "diagnostic: " + std::string(SESSION_ERROR_MESSAGE);
  struct Case {
    std::string name;
    Path path;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"never detected", never_detected, {"ok", "ok", "ok"}},
      {"two closes at once", two_closes_at_once, {"ok", "ok", "ok"}},
      {"close with the signal cancelled", close_with_cancelled_signal, {"ok", "ok", "ok"}},
      {"caller cancelled in the foreground close", caller_cancelled_in_foreground_close, {"cancelled", "ok", "ok"}},
      {"signal fires in the foreground close", signal_fires_in_foreground_close, {"ok", "ok", "ok"}},
      {"close during an inference", close_during_inference, {"ok", "ok", "ok"}},
      {"close fails plainly", close_fails_plainly, {release, release, release}},
      {"close fails with a diagnostic", close_fails_with_diagnostic, {inference, inference, inference}},
      {"signal cancelled during the creation", signal_cancelled_during_create, {"cancelled", "ok", "ok"}},
      {"caller cancelled during the creation", caller_cancelled_during_create, {"cancelled", "ok", "ok"}},
      {"abandoned creation fails", abandoned_create_fails, {"cancelled", "ok", "ok"}},
      {"creation fails", create_fails, {session, "ok", "ok"}},
      {"signal cancelled before the call", signal_cancelled_before, {"cancelled", "ok", "ok"}},
      {"refused after a recorded failure", refused_after_recorded_failure, {release, release, release}},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    aio::run(lifecycle_case(c.path, c.expected));
  }
}


// ---- detection ------------------------------------------------------------------------------------------

std::string text_of(const protocols::VadStageFrame& frame) {
  // For example, a final stop with empty metadata reads "stopped {} final".
  return frame.state + " " + boost::json::serialize(frame.envelope.metadata()) + (frame.envelope.final() ? " final" : "");
}

// Builds the metadata text expected for a frame, serialised the same way text_of does, with the
// value passed through scored.
std::string confidence(double p) { return boost::json::serialize(boost::json::object{{"confidence", scored(p)}}); }

// Reads every frame; the texts, then the outcome.
aio::Coro<std::vector<std::string>> collect(aio::AsyncGenerator<protocols::VadStageFrame> frames) {
  // Frames seen before a failure are kept, and the outcome is always appended last. A detection
  // with no frames and no failure therefore yields just {"ok"}.
  std::vector<std::string> seen;
  std::exception_ptr failure;
  try {
    while (auto frame = co_await frames.next()) {
      seen.push_back(text_of(*frame));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  seen.push_back(describe(failure));
  co_return seen;
}

struct DetectionCase {
  std::string name;
  std::vector<AudioChunk> chunks;
  // The last entry is the outcome string from collect.
  std::vector<std::string> expected;  // frames, then the outcome
  std::function<void(Env&)> setup = [](Env&) {};
  // Thrown by the input after all its chunks, to test how failures from the input side pass
  // through.
  std::exception_ptr input_failure = nullptr;
};

aio::Coro<void> detection_case(const DetectionCase& c) {
  Env env;
  c.setup(env);
  const auto run = co_await env.stage->prepare_run(env.scope);
  auto log = std::make_shared<InputLog>();
  const std::vector<std::string> seen = co_await collect(run->detect(input_of(c.chunks, log, false, c.input_failure)));
  EXPECT_EQ(seen, c.expected);
  // finished shows that the detection closed its input even on failure paths.
  EXPECT_TRUE(log->finished);                     // the input was closed
  // The lane is free as soon as the stream ends, without waiting for background settlement.
  EXPECT_FALSE(Access::lane_locked(*env.stage));  // and the run, in the foreground
  co_await expect_settled(env);
}

TEST(MurrelDetection, HysteresisEndOfInputAndFailures) {
  // Speech starts on the 0.75 block, so the start frame carries that block's confidence.
  const std::string started = "started " + confidence(0.75);
  // Trace with thresholds 0.5 / 0.35: 0.125 stays quiet, 0.75 starts, 0.125 and 0.25 are two
  // blocks below 0.35 and stop speech. The stop frame carries the last block's 0.25 and is final.
  const std::vector<AudioChunk> speech_then_quiet{probability_blocks({0.125, 0.75, 0.125, 0.25})};
  // Four zero bytes at 16 kHz with 2 channels; the stage is expected to reject it with the audio
  // diagnostic before any frame.
  auto stereo = test::chunk_of_bytes({0, 0, 0, 0}, 16000, 2);
  // From the expectations: ending the input while speaking adds "stopped {} final" with empty
  // metadata, and the 48 kHz case fixes the fake score so its frame shows the converted audio was
  // inferred. A rate change after start fails with the audio diagnostic, and an input failure
  // reaches the consumer unchanged after the frames. A close failure replaces a clean outcome but
  // not an earlier audio failure.
  const std::vector<DetectionCase> cases = {
      {"starts and stops", speech_then_quiet, {started, "stopped " + confidence(0.25) + " final", "ok"}},
      {"no input", {}, {"ok"}},
      {"1023 bytes are never inferred", {test::pcm_chunk(std::vector<std::int16_t>(511, 30000), 16000)}, {"ok"}},
      {"input ends while speaking",
       {probability_blocks({0.75}), test::pcm_chunk(std::vector<std::int16_t>(100, 0), 16000)},
       {started, "stopped {} final", "ok"}},
      {"48 kHz is converted",
       {test::pcm_chunk(std::vector<std::int16_t>(1536 * 3, 24576), 48000)},
       {"started " + confidence(0.75 * 0.999), "stopped {} final", "ok"},
       [](Env& env) { env.fakes->score_with([](std::span<const float>) { return scored(0.75 * 0.999); }); }},
      {"stereo input", {stereo}, {"diagnostic: " + std::string(AUDIO_ERROR_MESSAGE)}},
      {"rate changes", {probability_blocks({0.75}), test::pcm_chunk({1}, 8000)},
       {started, "diagnostic: " + std::string(AUDIO_ERROR_MESSAGE)}},
      {"inference fails", speech_then_quiet, {"diagnostic: " + std::string(INFERENCE_ERROR_MESSAGE)},
       [](Env& env) { env.fakes->fail(SessionCall::infer, std::make_exception_ptr(std::runtime_error("x"))); }},
      {"the input fails", speech_then_quiet, {started, "stopped " + confidence(0.25) + " final", "ValueError: mic broke"},
       [](Env&) {}, std::make_exception_ptr(ValueError("mic broke"))},
      {"a guard fails", speech_then_quiet, {"ValueError: guard broke"}, [](Env& env) { env.guards->fail = true; }},
      {"closing fails after a clean detection", speech_then_quiet,
       {started, "stopped " + confidence(0.25) + " final", "diagnostic: " + std::string(RELEASE_ERROR_MESSAGE)},
       [](Env& env) { env.fakes->fail(SessionCall::close, std::make_exception_ptr(std::runtime_error("x"))); }},
      {"closing fails after another failure", {stereo}, {"diagnostic: " + std::string(AUDIO_ERROR_MESSAGE)},
       [](Env& env) { env.fakes->fail(SessionCall::close, std::make_exception_ptr(std::runtime_error("x"))); }},
      {"initial guard: no start", speech_then_quiet, {"ok"}, [](Env& env) { env.guards->initial = true; }},
  };
  for (const DetectionCase& c : cases) {
    // Labels any failing expectation with the detection case's name.
    SCOPED_TRACE(c.name);
    aio::run(detection_case(c));
  }
}

// A guard holds for a block when it held at submission or holds once the result is back: flipped
// while the inference is held, either way the start needs two positive blocks.
aio::Coro<std::vector<std::string>> flipped_guard(bool at_submission) {
  // Either way the guard holds for the first block: at submission when true, or when the result is
  // back after the flip.
  Env env;
  env.guards->playback = at_submission;
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::infer);
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.625})};
  auto detecting = aio::create_task(collect(run->detect(input_of(chunks, std::make_shared<InputLog>()))));
  co_await env.fakes->until_held(SessionCall::infer);
  // Flipped while the first inference is held, between its submission and its result.
  env.guards->playback = !at_submission;
  env.fakes->release(SessionCall::infer);
  std::vector<std::string> seen = co_await detecting;
  co_await expect_settled(env);
  co_return seen;
}

TEST(MurrelDetection, GuardsCountAtSubmissionOrAfter) {
  // The first 0.75 block is suppressed by the guard, so speech starts on the 0.625 block. End of
  // input then adds an empty final stop.
  const std::vector<std::string> second_block{"started " + confidence(0.625), "stopped {} final", "ok"};
  EXPECT_EQ(aio::run(flipped_guard(true)), second_block);
  EXPECT_EQ(aio::run(flipped_guard(false)), second_block);
}

aio::Coro<void> signal_during_inference() {
  Env env;
  const auto run = co_await env.stage->prepare_run(env.scope);
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.75, 0.75})};
  auto frames = run->detect(input_of(chunks, std::make_shared<InputLog>()));
  // The first block, 0.75, has already started speech before the signal fires.
  const auto first = co_await frames.next();
  EXPECT_TRUE(first.has_value());
  // The second inference is held, so the signal lands while it is running.
  env.fakes->hold(SessionCall::infer);
  auto next = aio::create_task(aio::as_coro(frames.next()));
  co_await env.fakes->until_held(SessionCall::infer);
  env.scope->cancel();
  // No frame for that block, no closing "stopped" although speaking, and a normal end; the session
  // is closed once the held inference has ended.
  const auto none = co_await next;
  EXPECT_FALSE(none.has_value());
  // Zero closes right after the stream ends: the session stays open until the held inference
  // finishes.
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 0);
  co_await expect_settled(env);
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 1);
  // A second detection is refused; so is one on a closed run with a live signal.
  const std::vector<std::string> again = co_await collect(run->detect(input_of({}, std::make_shared<InputLog>())));
  EXPECT_EQ(again, std::vector<std::string>{"StateError: Prepared VAD run is already used"});
  auto live = std::make_shared<Scope>();
  // A live signal, so the only reason for refusal is that this run was already closed.
  const auto closed = co_await env.stage->prepare_run(live);
  co_await closed->close();
  const std::vector<std::string> on_closed = co_await collect(closed->detect(input_of({}, std::make_shared<InputLog>())));
  EXPECT_EQ(on_closed, std::vector<std::string>{"StateError: Prepared VAD run is already closed"});
}

TEST(MurrelDetection, SignalDuringAnInferenceEndsQuietly) { aio::run(signal_during_inference()); }

aio::Coro<void> consumer_ends_early() {
  Env env;
  // One chunk of two blocks: 0.75 starts speech, and 0.125 is only one quiet block, so no stop
  // frame follows.
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.125})};
  // Closing after "started": the run is closed in the foreground and the input closed.
  auto log = std::make_shared<InputLog>();
  const auto run = co_await env.stage->prepare_run(env.scope);
  auto frames = run->detect(input_of(chunks, log, true));
  const auto first = co_await frames.next();
  EXPECT_TRUE(first.has_value());
  // Closing the frame stream after the first frame must close the input and the run in the
  // foreground.
  co_await frames.aclose();
  EXPECT_TRUE(log->finished);
  EXPECT_FALSE(Access::lane_locked(*env.stage));
  // The consumer's task cancelled while the input waits (both blocks inferred, "started" taken): the
  // cancellation reaches it, the session goes to the background.
  auto log2 = std::make_shared<InputLog>();
  const auto run2 = co_await env.stage->prepare_run(env.scope);
  // With `wait_after` set, the input sits in its sleep after both blocks, giving the cancellation
  // a pending read to reach.
  auto consuming = aio::create_task(collect(run2->detect(input_of(chunks, log2, true))));
  std::function<bool()> waiting = [log2] { return log2->waiting; };
  const bool reached = co_await FakeInferenceSessions::until(std::move(waiting));
  EXPECT_TRUE(reached);
  consuming.cancel();
  const std::vector<std::string> seen = co_await consuming;
  // collect keeps the start frame and then records the cancellation as the outcome.
  EXPECT_EQ(seen, (std::vector<std::string>{"started " + confidence(0.75), "cancelled"}));
  EXPECT_TRUE(log2->finished);
  co_await expect_settled(env);
}

TEST(MurrelDetection, ConsumerClosingOrCancelledClosesRunAndInput) { aio::run(consumer_ends_early()); }

// With the run's own scope as the signal, a whole detection (the lane, the session's creation, each
// read, each inference and the close, every one raced against the scope) raises nothing and leaves
// nothing on the scope's event.
aio::Coro<void> quiet_detection_case() {
  Env env;
  std::vector<AudioChunk> chunks;
  // Forty chunks of one quiet block each, so speech never starts and no frame is emitted.
  for (int i = 0; i < 40; ++i) chunks.push_back(probability_blocks({0.125}));
  // Snapshot of the unwind counter; a difference of zero below means no exception was thrown
  // anywhere in the detection.
  const std::uint64_t before = testing::unwinds();
  const auto run = co_await env.stage->prepare_run(env.scope);
  const std::vector<std::string> seen = co_await collect(run->detect(input_of(chunks, std::make_shared<InputLog>())));
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});
  EXPECT_EQ(testing::unwinds() - before, 0u);
  // Nothing is left waiting on the scope's event, so none of the races against the scope leaves a
  // waiter behind.
  EXPECT_FALSE(aio::EventTestAccess::has_waiters(*runtime::signal_event(*env.scope)));
  co_await expect_settled(env);
}

TEST(MurrelWaits, ADetectionAgainstTheLibrarysScopeRaisesNothing) { aio::run(quiet_detection_case()); }

// ---- the stage's entry points ---------------------------------------------------------------------------

aio::Coro<void> stage_detect_case() {
  Env env;
  // One chunk of three blocks: 0.75 starts and two 0.125 blocks stop, giving two frames plus "ok",
  // which is the size 3 checked below.
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.125, 0.125})};
  // Through the interfaces only.
  const std::shared_ptr<protocols::PreparableVadStage> preparable = env.stage;
  const std::shared_ptr<protocols::PreparedVadRun> run = co_await preparable->prepare_run(env.scope);
  const std::vector<std::string> via_run = co_await collect(run->detect(input_of(chunks, std::make_shared<InputLog>())));
  co_await run->close();
  const std::shared_ptr<protocols::VadStage> stage = env.stage;
  // The stage's own detect prepares, detects and closes in one call, and must yield exactly what
  // the explicit run did.
  const std::vector<std::string> via_stage = co_await collect(stage->detect(input_of(chunks, std::make_shared<InputLog>()), env.scope));
  EXPECT_EQ(via_stage, via_run);
  EXPECT_EQ(via_stage.size(), 3u);

  // An early close of the stage's stream frees the lane at once.
  auto frames = stage->detect(input_of(chunks, std::make_shared<InputLog>(), true), env.scope);
  const auto first = co_await frames.next();
  EXPECT_TRUE(first.has_value());
  co_await frames.aclose();
  // Checked right after aclose, without settling, so the lane must already be free.
  EXPECT_FALSE(Access::lane_locked(*env.stage));

  // The signal alone ends the stream quietly; with the consumer's own task cancelled as well, the
  // cancellation reaches the consumer.
  for (const bool own : {false, true}) {
    auto scope = std::make_shared<Scope>();
    // The hold is set anew on each pass; expect_settled at the end of each pass releases it.
    env.fakes->hold(SessionCall::infer);
    auto consuming = aio::create_task(collect(stage->detect(input_of(chunks, std::make_shared<InputLog>()), scope)));
    co_await env.fakes->until_held(SessionCall::infer);
    scope->cancel();
    if (own) consuming.cancel();
    const std::vector<std::string> seen = co_await consuming;
    // With the signal alone the stream ends quietly with "ok". Only a cancelled consumer task
    // shows "cancelled".
    EXPECT_EQ(seen, std::vector<std::string>{own ? "cancelled" : "ok"});
    co_await expect_settled(env);
  }
  // An already cancelled signal: nothing, no failure; a recorded failure: raised at the first request.
  env.scope->cancel();
  const std::vector<std::string> cancelled = co_await collect(stage->detect(input_of(chunks, std::make_shared<InputLog>()), env.scope));
  // A cancelled signal yields no frames and no failure.
  EXPECT_EQ(cancelled, std::vector<std::string>{"ok"});
  // A recorded cleanup failure refuses the detection even with a live signal.
  Access::record_cleanup_failure(*env.stage, std::make_exception_ptr(std::runtime_error("x")));
  auto live = std::make_shared<Scope>();
  const std::vector<std::string> refused = co_await collect(stage->detect(input_of(chunks, std::make_shared<InputLog>()), live));
  EXPECT_EQ(refused, std::vector<std::string>{"diagnostic: " + std::string(RELEASE_ERROR_MESSAGE)});
  co_await expect_settled(env);
}

TEST(MurrelVadStageDetect, PassesFramesOnAndTellsTheSignalFromOwnCancellation) { aio::run(stage_detect_case()); }

// ---- cancellation at every loop turn --------------------------------------------------------------------

struct SweepRecord {
  // Set just before the signal is cancelled, so any frame seen afterwards can be flagged.
  bool signal_cancelled = false;
  bool frame_after_cancel = false;
};

aio::Coro<void> sequence(std::shared_ptr<MurrelVadStage> stage, std::shared_ptr<Scope> scope,
                         std::shared_ptr<SweepRecord> record) {
  const auto run = co_await stage->prepare_run(scope);
  // Across the two chunks: 0.75 starts, 0.125 and 0.125 stop, 0.75 starts again, and end of input
  // stops it. Cancelling at different turns therefore lands before, between and after these
  // frames.
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.125}), probability_blocks({0.125, 0.75})};
  auto frames = run->detect(input_of(chunks, std::make_shared<InputLog>()));
  while (auto frame = co_await frames.next()) {
    // No frame may be delivered once the signal has been cancelled.
    if (record->signal_cancelled) record->frame_after_cancel = true;
  }
  co_await run->close();
}

aio::Coro<void> sweep_at(int turn, bool cancel_signal) {
  Env env;
  auto record = std::make_shared<SweepRecord>();
  auto task = aio::create_task(sequence(env.stage, env.scope, record));
  // Each sleep(0) lets the sequence advance one loop turn, so the cancellation falls at a
  // different point for each value of `turn`.
  for (int i = 0; i < turn; ++i) co_await aio::sleep(0);
  if (cancel_signal) {
    record->signal_cancelled = true;
    env.scope->cancel();
  } else {
    task.cancel();
  }
  co_await task.ref().wait_done();
  // A cancelled task reports through cancelled() rather than exception(), so it is mapped to
  // Cancelled to be described.
  const std::string outcome = describe(task.cancelled() ? std::make_exception_ptr(aio::Cancelled{}) : task.exception());
  EXPECT_TRUE(outcome == "ok" || outcome == "cancelled") << outcome;
  EXPECT_FALSE(record->frame_after_cancel);
  co_await expect_settled(env);
  // Cancelling at any point must never leave a cleanup failure recorded on the stage.
  EXPECT_EQ(Access::cleanup_failure(*env.stage), nullptr);
}

TEST(MurrelCancellationSweep, SignalOrConsumerCancelledAtEveryTurn) {
  for (const bool cancel_signal : {true, false}) {
    for (int turn = 0; turn < 60; ++turn) {
      SCOPED_TRACE((cancel_signal ? "signal at turn " : "task at turn ") + std::to_string(turn));
      aio::run(sweep_at(turn, cancel_signal));
    }
  }
}

// ---- loop teardown ------------------------------------------------------------------------------------------

aio::Coro<void> abandoned_mid_detection(std::shared_ptr<FakeInferenceSessions> fakes) {
  // The fakes come from the test so their violations can still be checked after aio::run returns
  // and the Env is gone.
  Env env;
  env.fakes = fakes;
  // Replaces the stage built by the Env constructor with one on the shared fakes and without
  // guards.
  env.stage = std::make_shared<MurrelVadStage>(
      MurrelVadStage::Options{.sensitivity = 0.5, .silence_threshold_ms = 64, .session_factory = fakes->factory()});
  const auto run = co_await env.stage->prepare_run(env.scope);
  // A settlement pending on a held close, from a second stage.
  Env other;
  const auto closing = co_await other.stage->prepare_run(other.scope);
  other.fakes->hold(SessionCall::close);
  other.scope->cancel();
  // The signal is cancelled and the close is held, so this close returns while its settlement is
  // still pending in the background.
  co_await closing->close();
  // An inference in flight, and a second run waiting for the lane.
  fakes->hold(SessionCall::infer);
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.75})};
  auto consuming = aio::create_task(collect(run->detect(input_of(chunks, std::make_shared<InputLog>()))));
  // Waits for the lane held by the first run, so it is still queued when the loop ends.
  auto waiting = aio::create_task(prepare_and_close(env.stage, std::make_shared<Scope>()));
  co_await fakes->until_held(SessionCall::infer);
  co_await other.fakes->until_held(SessionCall::close);
  // Released as the loop ends, so the worker calls may still be running when it is torn down.
  fakes->release_all();
  other.fakes->release_all();
}

TEST(MurrelTeardown, DestroyingTheLoopMidDetectionIsClean) {
  auto fakes = FakeInferenceSessions::make();
  aio::run(abandoned_mid_detection(fakes));
  // Checked after aio::run has returned, so any session call made in violation during teardown is
  // caught here.
  EXPECT_EQ(fakes->violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelmo::core::vad
