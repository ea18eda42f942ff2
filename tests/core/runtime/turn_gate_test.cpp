/*
 * Tests TurnGateArbiter, which runs one assistant turn at a time for a session. A turn is first
 * claimed with admit, which returns a numbered IncomingAdmission; a claim that replaces the active
 * turn needs an interruption reason and cancels that turn's lease signal before admit returns.
 * settle then waits for the shared teardown, in which the old runner ends and the output is
 * flushed once, and only the latest claim receives the InterruptionDecision. activate starts the
 * runner task under a new TurnLease with the next epoch. A runner or flush failure faults the gate
 * for good, and stop ends the active turn and refuses later work. Probe runners and a Flush fake
 * write to one shared log so the order of steps can be checked.
 */
#include "core/runtime/turn_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"

namespace kelmo::core::runtime {

// Lets the tests read an admission's settled and consumed flags and the teardown task its
// settlement waits on.
struct IncomingAdmissionTestAccess {
  static bool settled(const IncomingAdmission& admission) { return admission.settled_; }
  static bool consumed(const IncomingAdmission& admission) { return admission.consumed_; }
  static const TeardownTask& settlement(const IncomingAdmission& admission) { return admission.fields_.settlement; }
};

namespace {

using frames::WorkScope;
using kelmo::testing::failure_of;
using Access = IncomingAdmissionTestAccess;
using Log = std::vector<std::string>;

// The default session "s" matches the Gate's arbiter; passing another session id gives a scope
// that the arbiter refuses.
WorkScope turn(const std::string& turn_id, const std::string& session_id = "s") {
  return WorkScope({.session_id = session_id, .input_generation = 1, .stream_id = "voice-input", .turn_id = turn_id});
}

// failure_of gives "" when nothing is thrown, so a null pointer also maps to "".
std::string describe(const std::exception_ptr& failure) {
  return failure_of([&] {
    if (failure) std::rethrow_exception(failure);
  });
}

// What the awaited operation raises, as the error object itself; null when it completes.
template <class T>
aio::Coro<std::exception_ptr> raised_by(aio::Coro<T> operation) {
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// The kind and message of what the awaited operation raises; "" when it completes.
template <class T>
aio::Coro<std::string> failure_of_async(aio::Coro<T> operation) {
  const std::exception_ptr failure = co_await raised_by(std::move(operation));
  co_return describe(failure);
}

// Expects a failure derived from Error and returns the cause attached to it, which may be null.
std::exception_ptr cause_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error.cause();
  }
}

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The failure a task ended with (a cancellation included), once it has ended; null after success.
template <class T>
aio::Coro<std::exception_ptr> outcome_of(aio::Task<T> task) {
  // Waits for the task to end without awaiting its result, so its failure is returned instead of
  // thrown here.
  co_await task.ref().wait_done();
  co_return task.state()->failure();
}

// Lets other tasks run until `ready` holds; a bounded number of loop turns, no timers.
aio::Coro<void> turns_until(std::function<bool()> ready) {
  // At most 100 yields to the loop, with no timers; the EXPECT reports a condition that never
  // became true.
  for (int i = 0; i < 100 && !ready(); ++i) co_await aio::sleep(0);
  EXPECT_TRUE(ready());
}

// The output flush: counts and logs, optionally waits for `released`, optionally raises.
struct Flush {
  std::shared_ptr<Log> log;
  int calls = 0;
  // Makes flush_output return a default-constructed Coro, which the arbiter refuses as not a
  // coroutine.
  bool no_coroutine = false;  // gives nothing to wait for
  // When set, the flush waits on released, so a test can act while the teardown is still running.
  bool hold = false;
  aio::Event released;
  std::exception_ptr failure;
};

aio::Coro<void> run_flush(std::shared_ptr<Flush> flush) {
  flush->log->push_back("flush");
  if (flush->hold) co_await flush->released.wait();
  // Raising after "flush" but before "flushed" lets the log show whether the flush completed.
  if (flush->failure) std::rethrow_exception(flush->failure);
  flush->log->push_back("flushed");
}

// One assistant turn's runner: runs `first` (if any), then waits for `release`. Cancelled, it notes
// what it saw, lingers until `release` when asked to, and ends cancelled; `failure` is raised at its
// end either way.
struct Probe {
  std::string name;
  std::shared_ptr<Log> log;
  std::function<aio::Coro<void>()> first;
  bool linger = false;
  std::exception_ptr failure;
  aio::Event release;
  int calls = 0;
  bool cancelled = false;
  bool signal_cancelled_at_cancel = false;
};

// Counts calls, so tests can tell whether the arbiter ever invoked this runner.
aio::Coro<void> run_probe(std::shared_ptr<Probe> p, TurnLeasePtr lease) {
  ++p->calls;
  p->log->push_back(p->name + " start");
  if (p->first) {
    co_await p->first();
    p->log->push_back(p->name + " first done");
  }
  std::exception_ptr cancellation;
  try {
    // The cancellation is caught and handled outside the catch block, because co_await is not
    // allowed inside a handler.
    co_await p->release.wait();
  } catch (const aio::Cancelled&) {
    cancellation = std::current_exception();
  }
  if (cancellation) {
    p->cancelled = true;
    // Records whether the lease's signal was already cancelled when the cancellation reached the
    // runner.
    p->signal_cancelled_at_cancel = lease->signal()->cancelled();
    p->log->push_back(p->name + " cancelled");
    // Lingering keeps the teardown waiting on this runner until the test sets release.
    if (p->linger) co_await p->release.wait();
  }
  p->log->push_back(p->name + " end");
  // The set failure takes precedence over the cancellation, so a runner cancelled by a replacement
  // can still end with BOOM.
  if (p->failure) std::rethrow_exception(p->failure);
  if (cancellation) std::rethrow_exception(cancellation);
}

TurnRunner runner_of(std::shared_ptr<Probe> probe) {
  return [probe](TurnLeasePtr lease) { return run_probe(probe, std::move(lease)); };
}

struct Gate {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Members are initialised in declaration order, so the log exists before the flush, and the
  // flush exists before the arbiter's lambda captures it.
  std::shared_ptr<Flush> flush = make_flush(log);
  TurnGateArbiter arbiter{{.session_id = "s", .flush_output = [f = flush] {
                             // Counts calls before building the coroutine, so a flush that returns
                             // nothing is still counted once.
                             ++f->calls;
                             return f->no_coroutine ? aio::Coro<void>() : run_flush(f);
                           }}};

  static std::shared_ptr<Flush> make_flush(std::shared_ptr<Log> log) {
    auto flush = std::make_shared<Flush>();
    flush->log = std::move(log);
    return flush;
  }

  std::shared_ptr<Probe> probe(const std::string& name) {
    auto probe = std::make_shared<Probe>();
    probe->name = name;
    probe->log = log;
    return probe;
  }

  // Admits, settles and activates one turn; its runner has not started when this returns.
  aio::Coro<TurnActivation> start(WorkScope scope, std::shared_ptr<Probe> probe,
                                  std::optional<InterruptionReason> reason = "user_speech") {
    // The admission is settled before activation because activate refuses an unsettled claim.
    const auto admission = arbiter.admit(scope, std::move(reason));
    (void)co_await arbiter.settle(admission);
    TurnRunner runner = runner_of(std::move(probe));
    co_return co_await arbiter.activate(admission, std::move(runner));
  }

  // Runs turn "a" under a runner that lingers once cancelled (until its release), then replaces it
  // by "b": the teardown is left waiting for that runner.
  aio::Coro<IncomingAdmissionPtr> replace_lingering(std::shared_ptr<Probe> runner) {
    // Yields once so A's runner starts and blocks on its release. The admit of b then cancels A,
    // and A lingers, leaving the teardown pending.
    runner->linger = true;
    (void)co_await start(turn("a"), runner);
    co_await aio::sleep(0);
    co_return arbiter.admit(turn("b"), "user_speech");
  }
};

// One shared exception object, so tests can check that the gate passes on the exact failure rather
// than an equal one.
const std::exception_ptr BOOM = std::make_exception_ptr(ValueError("boom"));

// ---- records ---------------------------------------------------------------------------------

TEST(TurnLease, ChecksTheEpochThenTheSignal) {
  // The signal stays valid after the temporary scope that made it is gone; only its state is
  // checked here.
  const auto signal = CancellationScope().signal();
  struct Case {
    std::int64_t epoch;
    std::shared_ptr<CancellationSignal> signal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1, signal, ""},
      {0, signal, "ValueError: epoch must be a positive integer"},
      {-3, signal, "ValueError: epoch must be a positive integer"},
      {0, nullptr, "ValueError: epoch must be a positive integer"},
      {1, nullptr, "TypeError: signal must satisfy CancellationSignal"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(failure_of([&] {
                (void)TurnLease(
                    {.scope = turn("t"), .epoch = cases[i].epoch, .signal = cases[i].signal, .owner_token = nullptr});
              }),
              cases[i].expected)
        << "case " << i;
  }
  // Any object serves as the owner token.
  EXPECT_EQ(failure_of([&] {
              (void)TurnLease({.scope = turn("t"), .epoch = 1, .signal = signal, .owner_token = std::make_shared<int>(7)});
            }),
            "");
}

TEST(TurnLease, EqualValuesAreEqualKeys) {
  const auto signal = CancellationScope().signal();
  const OwnerToken owner = std::make_shared<int>(0);
  const TurnLease lease({.scope = turn("t"), .epoch = 1, .signal = signal, .owner_token = owner});
  const TurnLease copy({.scope = turn("t"), .epoch = 1, .signal = signal, .owner_token = owner});
  const TurnLease later({.scope = turn("t"), .epoch = 2, .signal = signal, .owner_token = owner});
  EXPECT_EQ(lease, copy);
  EXPECT_NE(lease, later);
  // Equal leases hash alike and collapse in the set, while the later epoch stays distinct: three
  // leases give two keys.
  EXPECT_EQ(std::unordered_set<TurnLease>({lease, copy, later}).size(), 2U);

  const auto shared = std::make_shared<const TurnLease>(lease);
  const TurnActivation created({.lease = shared, .created = true});
  // Activations compare leases by value, so two separately allocated but equal leases make equal
  // activations.
  EXPECT_EQ(created, TurnActivation({.lease = std::make_shared<const TurnLease>(copy), .created = true}));
  EXPECT_NE(created, TurnActivation({.lease = shared, .created = false}));
  EXPECT_EQ(failure_of([] { (void)TurnActivation({.lease = nullptr, .created = true}); }),
            "TypeError: lease must be a TurnLease");
}

TEST(InterruptionDecision, RefusesSelfInterruptionThenAnUnknownReason) {
  struct Case {
    WorkScope replaced;
    std::string reason;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {turn("t"), "user_speech", "ValueError: a turn cannot interrupt itself"},
      {turn("t"), "bogus", "ValueError: a turn cannot interrupt itself"},
      {turn("other"), "user_speech", ""},
      {turn("other"), "manual_text", ""},
      {turn("other"), "User_speech", "ValueError: interruption reason must be user_speech or manual_text"},
      {turn("other"), "", "ValueError: interruption reason must be user_speech or manual_text"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(failure_of([&] {
                (void)InterruptionDecision(
                    {.incoming_scope = turn("t"), .replaced_scope = cases[i].replaced, .reason = cases[i].reason});
              }),
              cases[i].expected)
        << "case " << i;
  }
  std::ostringstream text;
  text << InterruptionDecision({.incoming_scope = turn("b"), .replaced_scope = turn("a"), .reason = "manual_text"});
  // The printed form nests the scope's own printed form and quotes the reason.
  EXPECT_NE(text.str().find("replaced_scope=WorkScope("), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("reason=\"manual_text\""), std::string::npos) << text.str();
}

// ---- construction and admission --------------------------------------------------------------

TEST(TurnGateArbiter, ConstructionChecksTheSessionThenTheFlush) {
  const auto flush = [] { return aio::Coro<void>(); };
  EXPECT_EQ(failure_of([&] { TurnGateArbiter({.session_id = "", .flush_output = flush}); }),
            "ValueError: session_id must not be empty");
  // With both fields bad, only the session error is reported.
  EXPECT_EQ(failure_of([&] { TurnGateArbiter({.session_id = "", .flush_output = nullptr}); }),
            "ValueError: session_id must not be empty");
  EXPECT_EQ(failure_of([&] { TurnGateArbiter({.session_id = "s", .flush_output = nullptr}); }),
            "TypeError: flush_output must be callable");
  // A session id of one space is accepted, so the check refuses only an empty string.
  const TurnGateArbiter arbiter({.session_id = " ", .flush_output = flush});
  EXPECT_EQ(arbiter.active_scope(), std::nullopt);
  EXPECT_FALSE(arbiter.stopped());
  EXPECT_FALSE(arbiter.faulted());
}

TEST(TurnGateArbiter, AdmissionsAreOrderedClaimsAndTheLatestScopeIsClaimedOnce) {
  Gate g;
  auto& arbiter = g.arbiter;
  const auto a = arbiter.admit(turn("a"), "user_speech");
  // Sequence numbers start at 1 and grow by one with each new claim.
  EXPECT_EQ(a->sequence(), 1);
  EXPECT_EQ(a->scope(), turn("a"));
  EXPECT_EQ(a->interruption_reason(), "user_speech");
  EXPECT_FALSE(Access::settled(*a));
  EXPECT_FALSE(Access::consumed(*a));
  // A new admission has no settlement task, because no active turn is being torn down.
  EXPECT_FALSE(Access::settlement(*a));

  const auto b = arbiter.admit(turn("b"));
  EXPECT_EQ(b->sequence(), 2);
  EXPECT_EQ(arbiter.admit(turn("b")), b);  // an equal scope: the very same claim, no new number
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { arbiter.admit(turn("b"), "user_speech"); }, "ValueError: incoming interruption reason cannot change"},
      {[&] { arbiter.admit(turn("x", "other"), "bogus"); }, "ValueError: scope belongs to another session"},
      {[&] { arbiter.admit(turn("c"), "manual"); },
       "ValueError: interruption reason must be user_speech or manual_text"},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(failure_of(refused[i].first), refused[i].second) << i;
  // The refused calls left b as the latest claim.
  EXPECT_EQ(arbiter.admit(turn("b")), b);
  EXPECT_EQ(arbiter.admit(turn("c"), "manual_text")->sequence(), 3);
  // Once superseded, an older scope is a new claim.
  EXPECT_EQ(arbiter.admit(turn("b"))->sequence(), 4);
}

aio::Coro<void> misused_admissions() {
  Gate g;
  Gate other;
  const auto foreign = other.arbiter.admit(turn("a"));
  const auto own = g.arbiter.admit(turn("a"));
  const auto runner = runner_of(g.probe("A"));
  // Each refusal is checked in turn: null, then a foreign admission, then the runner, then
  // settlement, then staleness.
  EXPECT_EQ(co_await failure_of_async(g.arbiter.settle(nullptr)), "TypeError: admission must be an IncomingAdmission");
  EXPECT_EQ(co_await failure_of_async(g.arbiter.settle(foreign)),
            "ValueError: incoming admission belongs to another arbiter");
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(foreign, runner)),
            "ValueError: incoming admission belongs to another arbiter");
  // Unsettled and without a runner: the runner is reported first, then the settlement.
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(own, nullptr)), "TypeError: runner must be callable");
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(own, runner)),
            "StateError: incoming admission must be settled before activation");
  // With no active turn a claim needs no reason and settles at once, without a decision.
  EXPECT_EQ(co_await g.arbiter.settle(own), std::nullopt);
  EXPECT_TRUE(Access::settled(*own));
  const auto newer = g.arbiter.admit(turn("b"));
  // A newer claim makes own stale, so it can no longer be activated even though it is settled.
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(own, runner)), "StateError: incoming admission is stale");
  EXPECT_EQ(co_await g.arbiter.settle(own), std::nullopt);  // not the latest: nothing to hand out
  EXPECT_FALSE(Access::consumed(*own));
  // After stop, newer is still unsettled, and that error takes precedence over the stopped-gate
  // error.
  co_await g.arbiter.stop();
  // The settlement check comes before the availability check.
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(newer, runner)),
            "StateError: incoming admission must be settled before activation");
}

TEST(TurnGateArbiter, RefusesMisusedAdmissionsInOrder) { aio::run(misused_admissions()); }

// ---- activation ------------------------------------------------------------------------------

aio::Coro<void> turn_ends_when_its_runner_returns() {
  Gate g;
  auto pa = g.probe("A");
  const auto x = g.arbiter.admit(turn("a"));
  (void)co_await g.arbiter.settle(x);
  const TurnRunner run_a = runner_of(pa);
  const auto first = co_await g.arbiter.activate(x, run_a);
  EXPECT_TRUE(first.created());
  EXPECT_EQ(first.lease()->epoch(), 1);
  EXPECT_EQ(first.lease()->scope(), turn("a"));
  EXPECT_EQ(g.arbiter.active_scope(), turn("a"));
  EXPECT_TRUE(g.arbiter.accepts(first.lease()));
  EXPECT_TRUE(Access::consumed(*x));
  // Activation only schedules the runner task; the runner first runs after the next yield.
  EXPECT_EQ(pa->calls, 0);  // the runner task has not taken its first step yet

  // Claiming the running scope again hands back the same claim, which re-attaches without running the
  // new runner.
  auto pb = g.probe("B");
  // Re-claiming the active scope returns the consumed admission, and activating it again gives
  // back the running turn.
  EXPECT_EQ(g.arbiter.admit(turn("a")), x);
  EXPECT_EQ(co_await g.arbiter.settle(x), std::nullopt);
  const TurnRunner run_b = runner_of(pb);
  const auto again = co_await g.arbiter.activate(x, run_b);
  EXPECT_FALSE(again.created());
  EXPECT_EQ(again.lease(), first.lease());
  EXPECT_EQ(again.runner_task(), first.runner_task());
  co_await aio::sleep(0);
  EXPECT_EQ(pa->calls, 1);
  EXPECT_EQ(pb->calls, 0);

  pa->release.set();
  co_await first.runner_task().wait_done();
  // The runner returned normally, so its task ends without a cancellation.
  EXPECT_FALSE(first.runner_task().cancelled());
  EXPECT_EQ(g.arbiter.active_scope(), std::nullopt);
  EXPECT_FALSE(g.arbiter.accepts(first.lease()));
  // A runner that ends on its own leaves the gate idle without cancelling the lease signal or
  // flushing.
  EXPECT_FALSE(first.lease()->signal()->cancelled());
  EXPECT_EQ(g.flush->calls, 0);
  // A consumed admission cannot start a second turn, even after its own turn has ended.
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(x, run_b)),
            "StateError: incoming admission was already consumed");

  // The gate is idle, so no reason is needed; the epoch still moves on to 2.
  const auto next = co_await g.start(turn("b"), g.probe("B2"), std::nullopt);
  EXPECT_EQ(next.lease()->epoch(), 2);
  EXPECT_FALSE(g.arbiter.faulted());
  co_await g.arbiter.stop();
}

TEST(TurnGateArbiter, ATurnRunsUnderItsLeaseAndEndsQuietlyWhenItsRunnerReturns) {
  aio::run(turn_ends_when_its_runner_returns());
}

aio::Coro<void> accepts_only_the_active_lease_object() {
  Gate g;
  Gate other;
  const auto act = co_await g.start(turn("a"), g.probe("A"));
  const auto foreign = co_await other.start(turn("a"), other.probe("A"));
  const auto& lease = act.lease();
  EXPECT_TRUE(g.arbiter.accepts(lease));
  // accepts compares the lease object's identity, so an equal copy is refused.
  EXPECT_FALSE(g.arbiter.accepts(std::make_shared<const TurnLease>(*lease)));  // an equal copy
  EXPECT_FALSE(g.arbiter.accepts(nullptr));
  EXPECT_FALSE(g.arbiter.accepts(foreign.lease()));
  co_await g.arbiter.stop();
  // After stop, even the original lease is no longer accepted.
  EXPECT_FALSE(g.arbiter.accepts(lease));
  co_await other.arbiter.stop();
}

TEST(TurnGateArbiter, AcceptsOnlyTheActiveLeaseObject) { aio::run(accepts_only_the_active_lease_object()); }

// ---- replacement -----------------------------------------------------------------------------

aio::Coro<void> replacement_mid_run() {
  Gate g;
  auto pa = g.probe("A");
  const auto a = co_await g.start(turn("a"), pa);
  co_await aio::sleep(0);
  // Without a reason, the replacing claim is refused and A keeps running and stays accepted.
  EXPECT_EQ(failure_of([&] { g.arbiter.admit(turn("b")); }),
            "ValueError: an active-turn replacement requires an interruption reason");
  EXPECT_TRUE(g.arbiter.accepts(a.lease()));

  // This claim invalidates A at once: the lease is no longer accepted, its signal is cancelled,
  // and a teardown task is attached to b.
  const auto b = g.arbiter.admit(turn("b"), "user_speech");
  // Invalidated before admit returned, with nothing flushed yet.
  EXPECT_EQ(g.arbiter.active_scope(), std::nullopt);
  EXPECT_FALSE(g.arbiter.accepts(a.lease()));
  EXPECT_TRUE(a.lease()->signal()->cancelled());
  EXPECT_TRUE(Access::settlement(*b));
  EXPECT_EQ(g.flush->calls, 0);

  const auto decision = co_await g.arbiter.settle(b);
  // The flush comes only after A's runner has ended, and settle returns only after the flush.
  EXPECT_EQ(*g.log, (Log{"A start", "A cancelled", "A end", "flush", "flushed"}));
  // A's signal was already cancelled when the cancellation reached the runner.
  EXPECT_TRUE(pa->signal_cancelled_at_cancel);
  EXPECT_EQ(decision,
            InterruptionDecision({.incoming_scope = turn("b"), .replaced_scope = turn("a"), .reason = "user_speech"}));
  // Settling b again gives no decision, because the decision is handed out once.
  EXPECT_EQ(co_await g.arbiter.settle(b), std::nullopt);  // handed out once

  const TurnRunner run_b = runner_of(g.probe("B"));
  const auto activation = co_await g.arbiter.activate(b, run_b);
  // The replacing turn takes the next epoch.
  EXPECT_EQ(activation.lease()->epoch(), 2);
  EXPECT_EQ(g.arbiter.active_scope(), turn("b"));
  EXPECT_FALSE(g.arbiter.faulted());
  co_await g.arbiter.stop();
}

TEST(TurnGateArbiter, AReplacementCancelsTheRunningTurnAndSettlesAfterItsRunnerAndTheFlush) {
  aio::run(replacement_mid_run());
}

// Invalidates A either by a stop or by a manual_text replacement, before A's runner task has taken
// a step.
aio::Coro<void> invalidated_before_the_first_step(bool by_stop) {
  Gate g;
  auto pa = g.probe("A");
  const auto a = co_await g.start(turn("a"), pa);
  // No suspension since activate: the runner task has not begun.
  if (by_stop) {
    co_await g.arbiter.stop();
  } else {
    const auto b = g.arbiter.admit(turn("b"), "manual_text");
    const auto decision = co_await g.arbiter.settle(b);
    EXPECT_EQ(decision, InterruptionDecision(
                            {.incoming_scope = turn("b"), .replaced_scope = turn("a"), .reason = "manual_text"}));
  }
  // An owner waiting on the runner task is released although the runner never ran.
  co_await a.runner_task().wait_done();
  // The task was cancelled before its first step, so the runner was never called, yet the teardown
  // still flushed once.
  EXPECT_EQ(pa->calls, 0);
  EXPECT_TRUE(a.runner_task().cancelled());
  EXPECT_EQ(g.flush->calls, 1);
  EXPECT_FALSE(g.arbiter.faulted());
  co_await g.arbiter.stop();
}

TEST(TurnGateArbiter, AnInvalidationBeforeTheFirstRunnerStepNeverCallsTheRunner) {
  aio::run(invalidated_before_the_first_step(false));
  aio::run(invalidated_before_the_first_step(true));
}

// B replaces A; D of a third scope is claimed while A's teardown still runs. Both settle on that one
// teardown; only the latest claim gets the decision, which names B. A stop racing the settlements
// takes over the same teardown and refuses both once it has ended.
aio::Coro<void> concurrent_admissions(bool with_stop) {
  Gate g;
  auto pa = g.probe("A");
  const auto b = co_await g.replace_lingering(pa);
  const auto d = g.arbiter.admit(turn("d"), "manual_text");
  // a was claim 1 and b claim 2, so d is 3.
  EXPECT_EQ(d->sequence(), 3);
  // d joins the teardown started for b instead of starting another.
  EXPECT_EQ(Access::settlement(*d), Access::settlement(*b));
  // B waits first and so resumes first; it still must leave the decision to D.
  auto settle_b = aio::create_task(g.arbiter.settle(b));
  auto settle_d = aio::create_task(g.arbiter.settle(d));
  aio::Task<void> stop;
  if (with_stop) stop = aio::create_task(g.arbiter.stop());
  // Waits until A has seen its cancellation and is lingering.
  co_await turns_until([&] { return pa->cancelled; });
  // With A still lingering, no settlement and no stop can finish.
  EXPECT_FALSE(settle_b.done() || settle_d.done() || (stop && stop.done()));
  pa->release.set();

  const auto failure_b = co_await outcome_of(settle_b);
  const auto failure_d = co_await outcome_of(settle_d);
  EXPECT_EQ(*g.log, (Log{"A start", "A cancelled", "A end", "flush", "flushed"}));
  if (with_stop) {
    EXPECT_EQ(co_await outcome_of(stop), nullptr);
    // After the shared teardown ends, the stop makes both pending settlements fail instead of
    // handing out a decision.
    EXPECT_EQ(describe(failure_b), "StateError: stopped turn gate cannot accept work");
    EXPECT_EQ(describe(failure_d), "StateError: stopped turn gate cannot accept work");
    // d counts as settled even though its settlement failed; activating it reports the stopped
    // gate.
    EXPECT_TRUE(Access::settled(*d));
    const TurnRunner run_d = runner_of(g.probe("D"));
    EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(d, run_d)),
              "StateError: stopped turn gate cannot accept work");
  } else {
    EXPECT_EQ(failure_b, nullptr);
    EXPECT_EQ(failure_d, nullptr);
    // b is no longer the latest claim, so it gets no decision.
    EXPECT_EQ(settle_b.result(), std::nullopt);
    EXPECT_EQ(settle_d.result(), InterruptionDecision({.incoming_scope = turn("b"),
                                                       .replaced_scope = turn("a"),
                                                       .reason = "user_speech"}));
    const TurnRunner run = runner_of(g.probe("D"));
    // d superseded b, so b is stale; the same runner then starts d as a new turn.
    EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(b, run)), "StateError: incoming admission is stale");
    const auto activation = co_await g.arbiter.activate(d, run);
    EXPECT_TRUE(activation.created());
    EXPECT_EQ(activation.lease()->scope(), turn("d"));
    co_await g.arbiter.stop();
  }
  EXPECT_FALSE(g.arbiter.faulted());
}

TEST(TurnGateArbiter, ConcurrentAdmissionsShareOneTeardownAndOnlyTheLatestGetsTheDecision) {
  aio::run(concurrent_admissions(false));
}

TEST(TurnGateArbiter, AStopRacingPendingSettlementsRefusesThemAfterTheTeardown) {
  aio::run(concurrent_admissions(true));
}

// ---- failures --------------------------------------------------------------------------------

enum class Fault {
  // The numeric value of each fault appears in the trace message, so reordering the faults changes
  // what a failing run reports.
  RunnerRaises,
  RunnerRaisesAfterReplacement,
  RunnerCancelledFromOutside,
  RunnerCancelledBeforeItsFirstStep,
  RunnerThrowsWhenCalled,
  RunnerGivesNoCoroutine,
  FlushRaises,
  FlushEndsCancelled,  // on its own: nobody cancelled the teardown
  FlushGivesNoCoroutine,
};

// Every fault ends the turn with one flush and faults the gate for good with one failure object,
// also when a stop arrives while the faulting teardown still runs.
aio::Coro<void> faulted_gate(Fault fault, bool stop_during_teardown) {
  // Sets up one fault, optionally holds the flush and sends a stop during the teardown, then
  // checks that the waiter, the settlement, the stop and later calls all report one failure
  // object.
  Gate g;
  auto pa = g.probe("A");
  TurnRunner runner = runner_of(pa);
  if (fault == Fault::RunnerThrowsWhenCalled) {
    // Not a coroutine, because the body has no co_ keyword, so calling the runner throws BOOM at
    // once.
    runner = [](TurnLeasePtr) -> aio::Coro<void> { std::rethrow_exception(BOOM); };
  } else if (fault == Fault::RunnerGivesNoCoroutine) {
    // A default-constructed Coro is what the arbiter refuses as not a coroutine.
    runner = [](TurnLeasePtr) { return aio::Coro<void>(); };
  }
  const auto admission = g.arbiter.admit(turn("a"));
  (void)co_await g.arbiter.settle(admission);
  const auto a = co_await g.arbiter.activate(admission, std::move(runner));
  // Waits for the failure from before the fault, so the test can see the fault being reported.
  auto waiter = aio::create_task(g.arbiter.wait_failure());
  g.flush->hold = stop_during_teardown;
  if (fault == Fault::RunnerCancelledBeforeItsFirstStep) {
    // Cancels the task without yielding, so the runner has not taken its first step.
    a.runner_task().cancel();
  } else {
    // Otherwise yields once so the runner reaches its wait on release.
    co_await aio::sleep(0);
  }

  IncomingAdmissionPtr replacing;
  switch (fault) {
    case Fault::RunnerRaises:
      pa->failure = BOOM;
      // The runner ends with BOOM while its turn is still active, with no replacement involved.
      pa->release.set();
      break;
    case Fault::RunnerRaisesAfterReplacement:
      pa->failure = BOOM;
      // The replacement cancels the runner, which then ends with BOOM instead of the cancellation.
      replacing = g.arbiter.admit(turn("b"), "user_speech");
      break;
    case Fault::RunnerCancelledFromOutside:
      a.runner_task().cancel();
      break;
    case Fault::FlushRaises:
      g.flush->failure = BOOM;
      replacing = g.arbiter.admit(turn("b"), "user_speech");
      break;
    case Fault::FlushEndsCancelled:
      g.flush->failure = std::make_exception_ptr(aio::Cancelled{});
      replacing = g.arbiter.admit(turn("b"), "user_speech");
      break;
    case Fault::FlushGivesNoCoroutine:
      g.flush->no_coroutine = true;
      replacing = g.arbiter.admit(turn("b"), "user_speech");
      break;
    default:
      break;
  }
  aio::Task<void> stop;
  if (stop_during_teardown) {
    // Waits until the held flush has started, then starts a stop that must wait for it before the
    // flush is released.
    co_await turns_until([&] { return g.flush->calls == 1; });
    stop = aio::create_task(g.arbiter.stop());
    co_await aio::sleep(0);
    EXPECT_FALSE(stop.done());
    g.flush->released.set();
  }

  // The one-second limit keeps a fault that is never reported from hanging the test.
  const std::exception_ptr failure = co_await aio::wait_for(waiter, 1.0);  // bounds a missed fault
  switch (fault) {
    case Fault::RunnerCancelledFromOutside:
    case Fault::RunnerCancelledBeforeItsFirstStep:
      EXPECT_EQ(describe(failure), "StateError: active turn runner cancelled outside arbiter teardown");
      EXPECT_TRUE(is_cancellation(cause_of(failure)));
      break;
    case Fault::RunnerGivesNoCoroutine:
      EXPECT_EQ(describe(failure), "TypeError: runner must return a coroutine");
      break;
    case Fault::FlushGivesNoCoroutine:
      EXPECT_EQ(describe(failure), "TypeError: flush_output must return a coroutine");
      break;
    case Fault::FlushEndsCancelled:
      EXPECT_EQ(describe(failure), "StateError: turn gate output flush was cancelled");
      // A failure that is itself a cancellation is accepted; otherwise its cause must be the
      // flush's cancellation.
      if (!is_cancellation(failure)) {
        EXPECT_TRUE(is_cancellation(cause_of(failure)));
      }
      break;
    default:
      EXPECT_EQ(failure, BOOM);
  }
  if (replacing) {
    // A claim that was waiting on the faulting teardown fails with the same failure object.
    EXPECT_EQ(co_await raised_by(g.arbiter.settle(replacing)), failure);
  }
  if (stop) {
    EXPECT_EQ(co_await outcome_of(stop), failure);
  }
  EXPECT_EQ(co_await g.arbiter.wait_failure(), failure);
  EXPECT_TRUE(g.arbiter.faulted());
  // Every fault leads to exactly one flush.
  EXPECT_EQ(g.flush->calls, 1);
  EXPECT_TRUE(a.lease()->signal()->cancelled());
  EXPECT_EQ(g.arbiter.active_scope(), std::nullopt);
  EXPECT_FALSE(g.arbiter.accepts(a.lease()));

  std::exception_ptr refused;
  try {
    g.arbiter.admit(turn("c"), "user_speech");
  } catch (...) {
    refused = std::current_exception();
  }
  // A stop that arrived during the teardown marks the gate stopped, and that refusal takes
  // precedence over the faulted one.
  if (stop_during_teardown) {
    EXPECT_EQ(describe(refused), "StateError: stopped turn gate cannot accept work");
  } else {
    EXPECT_EQ(describe(refused), "StateError: turn gate is faulted");
    // The faulted refusal carries the original failure as its cause.
    EXPECT_EQ(cause_of(refused), failure);
  }
  // Every later stop raises the same failure object.
  EXPECT_EQ(co_await raised_by(g.arbiter.stop()), failure);
  EXPECT_EQ(co_await raised_by(g.arbiter.stop()), failure);
  co_await a.runner_task().wait_done();
  // The gate absorbs its runner's failures, except one that escapes after the turn was replaced;
  // a task cancelled before its first step never ran the code that could absorb it.
  const std::exception_ptr runner_outcome = a.runner_task().state()->failure();
  if (fault == Fault::RunnerRaisesAfterReplacement) {
    EXPECT_EQ(runner_outcome, BOOM);
  } else if (fault == Fault::RunnerCancelledBeforeItsFirstStep) {
    EXPECT_TRUE(is_cancellation(runner_outcome));
    EXPECT_EQ(pa->calls, 0);
  } else {
    EXPECT_EQ(runner_outcome, nullptr);
  }
}

TEST(TurnGateArbiter, RunnerAndFlushFailuresFaultTheGateForGood) {
  const std::vector<Fault> faults = {Fault::RunnerRaises,
                                     Fault::RunnerRaisesAfterReplacement,
                                     Fault::RunnerCancelledFromOutside,
                                     Fault::RunnerCancelledBeforeItsFirstStep,
                                     Fault::RunnerThrowsWhenCalled,
                                     Fault::RunnerGivesNoCoroutine,
                                     Fault::FlushRaises,
                                     Fault::FlushEndsCancelled,
                                     Fault::FlushGivesNoCoroutine};
  for (const Fault fault : faults) {
    for (const bool stop_during_teardown : {false, true}) {
      // A flush that gives nothing to wait for cannot be held open.
      if (stop_during_teardown && fault == Fault::FlushGivesNoCoroutine) continue;
      SCOPED_TRACE(::testing::Message() << "fault " << static_cast<int>(fault) << " stop " << stop_during_teardown);
      aio::run(faulted_gate(fault, stop_during_teardown));
    }
  }
}

// ---- stop ------------------------------------------------------------------------------------

aio::Coro<void> stop_idle() {
  Gate g;
  const auto settled = g.arbiter.admit(turn("a"));
  (void)co_await g.arbiter.settle(settled);
  co_await g.arbiter.stop();
  EXPECT_TRUE(g.arbiter.stopped());
  // A second stop on an already-stopped idle gate completes without error.
  co_await g.arbiter.stop();
  EXPECT_EQ(g.flush->calls, 0);
  const std::string refused = "StateError: stopped turn gate cannot accept work";
  EXPECT_EQ(failure_of([&] { g.arbiter.admit(turn("b")); }), refused);
  EXPECT_EQ(co_await failure_of_async(g.arbiter.settle(settled)), refused);
  const TurnRunner run = runner_of(g.probe("A"));
  EXPECT_EQ(co_await failure_of_async(g.arbiter.activate(settled, run)), refused);
  EXPECT_FALSE(g.arbiter.faulted());
}

TEST(TurnGateArbiter, StopOnAnIdleGateRefusesLaterWork) { aio::run(stop_idle()); }

aio::Coro<void> stop_running_turn(bool flush_raises) {
  Gate g;
  auto pa = g.probe("A");
  const auto a = co_await g.start(turn("a"), pa);
  co_await aio::sleep(0);
  if (flush_raises) g.flush->failure = BOOM;
  // The stop cancels the runner, waits for it to end, then flushes, and raises whatever the flush
  // raised.
  const auto failure = co_await raised_by(g.arbiter.stop());
  EXPECT_EQ(*g.log, flush_raises ? (Log{"A start", "A cancelled", "A end", "flush"})
                                 : (Log{"A start", "A cancelled", "A end", "flush", "flushed"}));
  EXPECT_TRUE(pa->signal_cancelled_at_cancel);
  EXPECT_TRUE(a.runner_task().done());
  // A flush failure faults the gate; a clean flush leaves it stopped but not faulted.
  EXPECT_EQ(failure, flush_raises ? BOOM : nullptr);
  EXPECT_EQ(co_await raised_by(g.arbiter.stop()), failure);
  EXPECT_EQ(g.arbiter.faulted(), flush_raises);
}

TEST(TurnGateArbiter, StopEndsTheRunningTurnAndReportsTheFlushToEveryCall) {
  aio::run(stop_running_turn(false));
  aio::run(stop_running_turn(true));
}

aio::Coro<void> runner_stops_the_gate() {
  Gate g;
  auto pa = g.probe("A");
  // The runner's first step stops the gate from inside the turn that the stop tears down.
  pa->first = [&g] { return g.arbiter.stop(); };
  const auto a = co_await g.start(turn("a"), pa);
  // Four entries means the runner has moved on past its own stop call.
  co_await turns_until([&] { return g.log->size() == 4; });
  // The stop flushed without waiting for the runner that called it, and left that runner running.
  EXPECT_EQ(*g.log, (Log{"A start", "flush", "flushed", "A first done"}));
  EXPECT_TRUE(g.arbiter.stopped());
  // The lease signal is cancelled, but the runner task is neither cancelled nor awaited, which
  // avoids waiting on itself.
  EXPECT_TRUE(a.lease()->signal()->cancelled());
  EXPECT_FALSE(a.runner_task().done());
  co_await g.arbiter.stop();  // the same transition, over already
  pa->release.set();
  co_await a.runner_task().wait_done();
  // The runner never saw a cancellation and ends with no failure.
  EXPECT_FALSE(pa->cancelled);
  EXPECT_EQ(a.runner_task().state()->failure(), nullptr);
  // The teardown flushed once, and the later stop did not flush again.
  EXPECT_EQ(g.flush->calls, 1);
  EXPECT_FALSE(g.arbiter.faulted());
}

TEST(TurnGateArbiter, ARunnerThatStopsTheGateIsNeitherCancelledNorAwaited) { aio::run(runner_stops_the_gate()); }

aio::Coro<void> cancelled_callers() {
  Gate g;
  auto pa = g.probe("A");
  const auto b = co_await g.replace_lingering(pa);
  auto settle = aio::create_task(g.arbiter.settle(b));
  auto stop = aio::create_task(g.arbiter.stop());
  co_await turns_until([&] { return pa->cancelled; });
  // Cancels both callers while A's lingering runner holds the teardown open.
  settle.cancel();
  stop.cancel();
  co_await aio::sleep(0);
  co_await aio::sleep(0);
  // Neither caller gives up on the teardown, nor cancels it.
  EXPECT_FALSE(settle.done() || stop.done());
  // The flush has not started, because the teardown is still waiting for A's runner.
  EXPECT_EQ(g.flush->calls, 0);
  pa->release.set();
  // Once the teardown ends, each caller's own cancellation is raised.
  EXPECT_TRUE(is_cancellation(co_await outcome_of(settle)));
  EXPECT_TRUE(is_cancellation(co_await outcome_of(stop)));
  EXPECT_EQ(g.flush->calls, 1);
  // The cancelled settle never marks the admission settled.
  EXPECT_FALSE(Access::settled(*b));
  co_await g.arbiter.stop();  // a later call reports the teardown's clean outcome
}

TEST(TurnGateArbiter, CancelledCallersWaitForTheTeardownAndThenSeeTheirCancellation) {
  aio::run(cancelled_callers());
}

}  // namespace
}  // namespace kelmo::core::runtime
