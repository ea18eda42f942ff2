#include "core/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kelmo/aio.hpp"

namespace kelmo::core::runtime {
namespace {

struct Outcome {
  bool cancelled_before = true;
  bool cancelled_after = false;
  bool repeated_cancel_kept_state = false;
  bool wait_after_cancel_returned = false;
};

aio::Coro<Outcome> cancel_then_wait() {
  Outcome out;
  CancellationScope scope;
  out.cancelled_before = scope.cancelled() || scope.signal()->cancelled();
  scope.cancel();
  out.cancelled_after = scope.cancelled() && scope.signal()->cancelled();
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

aio::Coro<void> wait_on(std::shared_ptr<CancellationSignal> signal) { co_await signal->wait(); }

aio::Coro<std::vector<bool>> many_waiters() {
  auto scope = std::make_shared<CancellationScope>();
  std::vector<aio::Task<void>> waiters;
  for (int i = 0; i < 20; ++i) {
    // Half wait on the scope handed over as a signal, half on its view.
    std::shared_ptr<CancellationSignal> signal = i % 2 == 0 ? std::shared_ptr<CancellationSignal>(scope) : scope->signal();
    waiters.push_back(aio::create_task(wait_on(std::move(signal))));
  }
  co_await aio::sleep(0);
  co_await aio::sleep(0);
  std::vector<bool> done_before;
  for (const auto& w : waiters) done_before.push_back(w.done());
  scope->cancel();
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
  doomed.cancel();
  try {
    co_await doomed;
  } catch (const aio::Cancelled&) {
    out.waiter_saw_cancellation = true;
  }
  out.scope_cancelled = scope->cancelled();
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
    EXPECT_EQ(scope.signal(), scope.signal());
    view = scope.signal();
    scope.cancel();
  }
  EXPECT_TRUE(view->cancelled());
  aio::run(wait_on(view));  // completes at once: the view keeps the scope's state
}

}  // namespace
}  // namespace kelmo::core::runtime
