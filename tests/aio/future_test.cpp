/*
 * Tests the aio layer's Future inside run(): a future settles once, copies share one state, and
 * awaiting it gives the value or the cancellation. Each test starts waiter tasks, lets them
 * suspend with yield_now, then settles or cancels, and checks both the tasks and the future.
 */
#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

Coro<std::string> await_future(Future<std::string> future) { co_return co_await future; }

// This waits for settlement only: unlike awaiting the future, it ends without raising when the
// future is cancelled.
Coro<void> wait_until_done(Future<std::string> future) { co_await future.wait_done(); }

TEST(Future, SettlesOnceAndReportsItsState) {
  run([]() -> Coro<void> {
    Future<std::string> future;
    // A copy compares equal to the original, and settling the copy settles the original, as the
    // checks below show.
    Future<std::string> copy = future;
    EXPECT_TRUE(copy == future);
    EXPECT_FALSE(Future<std::string>() == future);
    EXPECT_FALSE(future.done());
    // Reading the result or the exception before settlement raises InvalidStateError; neither call
    // waits.
    EXPECT_THROW(static_cast<void>(future.result()), InvalidStateError);
    EXPECT_THROW(static_cast<void>(future.exception()), InvalidStateError);

    copy.set_result("snap");
    EXPECT_TRUE(future.done());
    EXPECT_FALSE(future.cancelled());
    EXPECT_EQ(future.result(), "snap");
    EXPECT_EQ(future.exception(), nullptr);
    EXPECT_THROW(future.set_result("again"), InvalidStateError);
    EXPECT_FALSE(future.cancel());
    EXPECT_EQ(co_await future, "snap");  // a done future gives its value without suspending

    Future<std::string> cancelled;
    // The first cancel returns true and a second returns false. After that, result and exception
    // both raise Cancelled.
    EXPECT_TRUE(cancelled.cancel("stop"));
    EXPECT_FALSE(cancelled.cancel());
    EXPECT_TRUE(cancelled.done());
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_THROW(cancelled.set_result("late"), InvalidStateError);
    EXPECT_THROW(static_cast<void>(cancelled.result()), Cancelled);
    EXPECT_THROW(static_cast<void>(cancelled.exception()), Cancelled);
  }());
}

// Constructing a Future outside run throws StateError, because it needs a running loop.
TEST(Future, NeedsARunningLoop) { EXPECT_THROW(Future<int>(), StateError); }

TEST(Future, EveryWaiterGetsTheValueOrTheCancellation) {
  run([]() -> Coro<void> {
    Future<std::string> future;
    std::vector<Task<std::string>> waiters = {create_task(await_future(future)), create_task(await_future(future))};
    auto done_waiter = create_task(wait_until_done(future));
    // The yield lets all three tasks start and suspend on the future before it is settled.
    co_await yield_now();
    EXPECT_FALSE(waiters[0].done());
    future.set_result("snap");
    auto values = co_await gather(waiters);
    EXPECT_EQ(values, (std::vector<std::string>{"snap", "snap"}));
    co_await done_waiter;

    Future<std::string> cancelled;
    auto waiter = create_task(await_future(cancelled));
    co_await yield_now();
    cancelled.cancel();
    // wait_done is awaited here because awaiting the task itself would raise Cancelled.
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
  }());
}

TEST(Future, ACancelledWaiterCancelsTheFutureForEveryWaiter) {
  run([]() -> Coro<void> {
    Future<std::string> future;
    auto first = create_task(await_future(future));
    auto second = create_task(await_future(future));
    auto done_waiter = create_task(wait_until_done(future));
    co_await yield_now();
    // Cancelling one waiter cancels the shared future, so the other waiter also ends cancelled.
    first.cancel();
    EXPECT_TRUE(future.cancelled());
    co_await second.ref().wait_done();
    co_await done_waiter;  // wait_done raises nothing for a cancelled future
    EXPECT_TRUE(first.cancelled());
    EXPECT_TRUE(second.cancelled());
    EXPECT_THROW(future.set_result("late"), InvalidStateError);
  }());
}

TEST(Future, ACancelledWaitDoneEndsOnlyThatWait) {
  run([]() -> Coro<void> {
    Future<std::string> future;
    auto waiter = create_task(wait_until_done(future));
    co_await yield_now();
    waiter.cancel();
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(future.done());
    future.set_result("snap");
    EXPECT_EQ(future.result(), "snap");
  }());
}

TEST(Future, AWaiterCancelledAfterTheValueArrivedIsCancelledAndTheValueStays) {
  run([]() -> Coro<void> {
    Future<std::string> future;
    auto waiter = create_task(await_future(future));
    co_await yield_now();
    future.set_result("snap");
    // The waiter is cancelled after being woken but before it resumes; it still reports cancelled,
    // while the future keeps its value.
    waiter.cancel();  // woken, not yet resumed
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_EQ(future.result(), "snap");
  }());
}

}  // namespace
}  // namespace kelmo::aio
