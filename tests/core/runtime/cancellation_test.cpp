/*
 * Checks CancellationScope, a cancellable signal whose signal() gives a shared read-only view, and
 * SignalRace, which waits for the first of some tasks or a signal. Each case is a coroutine run to
 * completion by aio::run, either recording flags or asserting inline. Waiter tasks come from
 * create_task and get loop turns through sleep(0) or yield_now, so they park before the scope is
 * cancelled. Library signals are raced on their aio::Event, found through signal_event, with no
 * helper task. testing::HostSignal has no event, so its race waits in a task whose failure
 * raise_failure rethrows.
 */
#include "core/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/event_access.hpp"
#include "support/host_signal.hpp"
#include "support/unwind_count.hpp"

namespace kelmo::core::runtime {
namespace {

struct Outcome {
  // Starts true, so the test fails unless the coroutine really sees an uncancelled scope and
  // writes false.
  bool cancelled_before = true;
  bool cancelled_after = false;
  bool repeated_cancel_kept_state = false;
  bool wait_after_cancel_returned = false;
};

aio::Coro<Outcome> cancel_then_wait() {
  Outcome out;
  CancellationScope scope;
  // True if either the scope or its view already reports cancellation before cancel(), which the
  // test rejects.
  out.cancelled_before = scope.cancelled() || scope.signal()->cancelled();
  scope.cancel();
  out.cancelled_after = scope.cancelled() && scope.signal()->cancelled();
  // A second cancel must leave the scope cancelled rather than toggling it back or throwing.
  scope.cancel();
  out.repeated_cancel_kept_state = scope.cancelled();
  // Already cancelled: both waits complete without another task's help.
  co_await scope.wait();
  co_await scope.signal()->wait();
  out.wait_after_cancel_returned = true;
  co_return out;
}

TEST(CancellationScope, CancelIsImmediateIdempotentAndReleasesLaterWaits) {
  const Outcome out = aio::run(cancel_then_wait());
  EXPECT_FALSE(out.cancelled_before);
  EXPECT_TRUE(out.cancelled_after);
  EXPECT_TRUE(out.repeated_cancel_kept_state);
  EXPECT_TRUE(out.wait_after_cancel_returned);
}

// Takes the signal by shared_ptr, so it stays alive while the coroutine is suspended in wait().
aio::Coro<void> wait_on(std::shared_ptr<CancellationSignal> signal) { co_await signal->wait(); }

aio::Coro<std::vector<bool>> many_waiters() {
  auto scope = std::make_shared<CancellationScope>();
  std::vector<aio::Task<void>> waiters;
  for (int i = 0; i < 20; ++i) {
    // Half wait on the scope handed over as a signal, half on its view.
    std::shared_ptr<CancellationSignal> signal = i % 2 == 0 ? std::shared_ptr<CancellationSignal>(scope) : scope->signal();
    waiters.push_back(aio::create_task(wait_on(std::move(signal))));
  }
  // Two empty sleeps give each of the 20 waiter tasks a turn to start and park in wait() before
  // done() is sampled.
  co_await aio::sleep(0);
  co_await aio::sleep(0);
  std::vector<bool> done_before;
  for (const auto& w : waiters) done_before.push_back(w.done());
  scope->cancel();
  // Each waiter is awaited to its end; the next check shows none of them ended by being cancelled.
  for (auto& w : waiters) co_await w;
  for (const auto& w : waiters) EXPECT_FALSE(w.cancelled());
  co_return done_before;
}

TEST(CancellationScope, CancelReleasesEveryPendingWaiter) {
  for (bool done : aio::run(many_waiters())) EXPECT_FALSE(done);
}

struct CancelledWaiter {
  bool waiter_saw_cancellation = false;
  bool scope_cancelled = true;
  bool other_released = false;
};

aio::Coro<CancelledWaiter> waiter_cancelled_while_waiting() {
  CancelledWaiter out;
  auto scope = std::make_shared<CancellationScope>();
  auto doomed = aio::create_task(wait_on(scope->signal()));
  auto other = aio::create_task(wait_on(scope));
  co_await aio::sleep(0);
  // Cancels only the task parked on the view; the scope and the task waiting on the scope itself
  // must be left alone.
  doomed.cancel();
  try {
    co_await doomed;
  } catch (const aio::Cancelled&) {
    out.waiter_saw_cancellation = true;
  }
  out.scope_cancelled = scope->cancelled();
  // One more turn shows the other waiter still parked, so only the later scope->cancel() can
  // release it.
  co_await aio::sleep(0);
  const bool other_pending = !other.done();
  scope->cancel();
  co_await other;
  out.other_released = other_pending && other.done() && !other.cancelled();
  co_return out;
}

TEST(CancellationScope, AWaiterCancelledWhileWaitingLeavesTheScopeAndOtherWaitersAlone) {
  const auto out = aio::run(waiter_cancelled_while_waiting());
  EXPECT_TRUE(out.waiter_saw_cancellation);
  EXPECT_FALSE(out.scope_cancelled);
  EXPECT_TRUE(out.other_released);
}

TEST(CancellationScope, SignalIsOneReadOnlyViewThatOutlivesTheScope) {
  std::shared_ptr<CancellationSignal> view;
  {
    CancellationScope scope;
    // Repeated calls return the same pointer: one view per scope.
    EXPECT_EQ(scope.signal(), scope.signal());
    view = scope.signal();
    scope.cancel();
  }
  EXPECT_TRUE(view->cancelled());
  aio::run(wait_on(view));  // completes at once: the view keeps the scope's state
}

// ---- SignalRace ---------------------------------------------------------------------------------

aio::Coro<int> answer_after_a_turn() {
  // Yields once, so the work is still pending when the race starts and finishes on the next turn,
  // before any cancellation.
  co_await aio::yield_now();
  co_return 1;
}

aio::Coro<void> wait_never() {
  // Nothing ever sets this event, so the task ends only when it is cancelled.
  aio::Event never;
  co_await never.wait();
}

// Many races that the work wins, against the scope or its view; then one the signal wins.
aio::Coro<void> races_against(std::shared_ptr<CancellationScope> scope, std::shared_ptr<CancellationSignal> signal) {
  // For a library signal the race watches this event directly instead of starting a waiting task.
  aio::Event* event = signal_event(*signal);
  EXPECT_NE(event, nullptr);
  const std::uint64_t unwinds_before = testing::unwinds();
  for (int i = 0; i < 200; ++i) {
    const aio::Task<int> work = aio::create_task(answer_after_a_turn());
    const SignalRace race(signal);
    // No helper task exists when the signal is a library one.
    EXPECT_FALSE(race.wait_task().has_value());
    std::vector<aio::TaskRef> racers{work};
    co_await race.wait_first(std::move(racers));
    EXPECT_TRUE(work.done());
    EXPECT_FALSE(race.ended());
  }
  // The unwind counter must not move across 200 races that the work wins.
  EXPECT_EQ(testing::unwinds() - unwinds_before, 0u) << "nothing raised while the work wins";
  EXPECT_FALSE(aio::EventTestAccess::has_waiters(*event)) << "every won race left the wait list";

  const aio::Task<void> pending = aio::create_task(wait_never());
  const SignalRace race(signal);
  std::vector<aio::TaskRef> racers{pending};
  // Queued for the next loop turn, so the scope is cancelled only after the race has begun
  // waiting.
  auto fire = [scope] { scope->cancel(); };
  aio::get_running_loop().call_soon(fire);
  co_await race.wait_first(std::move(racers));
  EXPECT_TRUE(race.ended());
  EXPECT_FALSE(pending.done()) << "the race cancels nothing";
  // The signal fired normally, so there is no failure and this returns without throwing.
  race.raise_failure();  // nothing to raise
  // Ends the never-finishing task so the run can complete.
  pending.cancel();
}

TEST(SignalRace, TheLibrarysSignalsAreWatchedOnTheirEventWithoutATaskOrARaise) {
  auto scope = std::make_shared<CancellationScope>();
  // First the scope is raced as its own signal; then another scope is raced through its view,
  // which the next check shows shares the scope's event.
  aio::run(races_against(scope, scope));
  auto other = std::make_shared<CancellationScope>();
  EXPECT_EQ(signal_event(*other), signal_event(*other->signal()));
  aio::run(races_against(other, other->signal()));
}

aio::Coro<void> race_until_cancelled(std::shared_ptr<CancellationSignal> signal, aio::TaskRef work) {
  const SignalRace race(signal);
  std::vector<aio::TaskRef> racers{std::move(work)};
  co_await race.wait_first(std::move(racers));
}

aio::Coro<void> caller_cancelled_mid_race() {
  auto scope = std::make_shared<CancellationScope>();
  const aio::Task<void> work = aio::create_task(wait_never());
  auto racer = aio::create_task(race_until_cancelled(scope->signal(), work));
  // One yield lets the racer start and register its watch on the scope's event.
  co_await aio::yield_now();
  EXPECT_TRUE(aio::EventTestAccess::has_waiters(*signal_event(*scope)));
  // Cancels only the racer; the work task and the scope must stay as they were.
  racer.cancel();
  co_await racer.ref().wait_done();
  EXPECT_TRUE(racer.cancelled());
  EXPECT_FALSE(aio::EventTestAccess::has_waiters(*signal_event(*scope))) << "the watch was withdrawn";
  EXPECT_FALSE(work.done());
  EXPECT_FALSE(scope->cancelled());
  work.cancel();
}

TEST(SignalRace, TheCallersCancellationEndsOnlyItsWait) { aio::run(caller_cancelled_mid_race()); }

aio::Coro<void> host_signal_races() {
  const bool cases[] = {false, true};
  for (const bool fail_wait : cases) {
    // fail_wait chooses whether the host signal's wait fails instead of firing. The signal has no
    // library event, so the race waits on it in a task.
    auto signal = std::make_shared<testing::HostSignal>(fail_wait);
    EXPECT_EQ(signal_event(*signal), nullptr);
    const aio::Task<void> work = aio::create_task(wait_never());
    const SignalRace race(signal);
    EXPECT_TRUE(race.wait_task().has_value());
    // Constructing the race already began exactly one wait on the host signal.
    EXPECT_EQ(signal->waits, 1);
    std::vector<aio::TaskRef> racers{work};
    // When the wait is set to fail, no fire is scheduled; the race ends through the failed wait.
    if (!fail_wait) {
      auto fire = [signal] { signal->fire(); };
      aio::get_running_loop().call_soon(fire);
    }
    co_await race.wait_first(std::move(racers));
    EXPECT_TRUE(race.ended());
    EXPECT_FALSE(work.done());
    if (fail_wait) {
      // A failed host wait surfaces only through raise_failure, as std::runtime_error.
      EXPECT_THROW(race.raise_failure(), std::runtime_error);
    } else {
      race.raise_failure();
    }
    work.cancel();
  }
}

TEST(SignalRace, AnotherSignalIsWaitedForInATaskWhoseFailureIsRaised) { aio::run(host_signal_races()); }

}  // namespace
}  // namespace kelmo::core::runtime
