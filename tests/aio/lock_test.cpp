/*
 * Tests Lock and Condition on an event loop: first-come-first-served order when a waiter is
 * cancelled, hand-off when a grant or notification races a cancellation, a cancelled condition
 * waiter taking the lock back, and when a scoped guard releases. Tasks record their ids in an
 * Order vector when they get the lock, so the expected vectors show which waiters were served and
 * in what sequence.
 */
#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

using Order = std::vector<int>;

// Holds the lock across a yield, so waiters behind it stay queued while it records its id.
Coro<void> take_and_record(Lock* lock, Order* order, int id) {
  auto guard = co_await lock->scoped();
  order->push_back(id);
  co_await yield_now();
}

TEST(Lock, FirstComeFirstServedWhenAWaiterInTheMiddleIsCancelled) {
  Order order;
  run([](Order* order) -> Coro<void> {
    Lock lock;
    // Taking the lock first makes all five tasks queue in the order they were created.
    co_await lock.acquire();
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back(create_task(take_and_record(&lock, order, i)));
    co_await yield_now();
    // Cancelled while queued in the middle; 0, 1, 3 and 4 must still get the lock in their order.
    tasks[2].cancel();
    lock.release();
    for (auto& t : tasks) co_await t.ref().wait_done();
    EXPECT_TRUE(tasks[2].cancelled());
    EXPECT_FALSE(lock.locked());
  }(&order));
  EXPECT_EQ(order, (Order{0, 1, 3, 4}));
}

TEST(Lock, AGrantRacingACancellationPassesToTheNextWaiter) {
  Order order;
  run([](Order* order) -> Coro<void> {
    Lock lock;
    co_await lock.acquire();
    auto first = create_task(take_and_record(&lock, order, 1));
    auto second = create_task(take_and_record(&lock, order, 2));
    co_await yield_now();
    lock.release();  // grants `first` ...
    first.cancel();  // ... which is cancelled before it runs
    co_await second;
    EXPECT_TRUE(first.cancelled());
    EXPECT_FALSE(lock.locked());
    // release() on an unlocked Lock throws StateError.
    EXPECT_THROW(lock.release(), StateError);
  }(&order));
  // Only second records: the grant to the cancelled first passed on to it.
  EXPECT_EQ(order, Order{2});
}

// wait_for checks the predicate after each wake-up and returns holding the lock; ready becomes 1
// only under the lock, so all three waiters get past it.
Coro<void> wait_condition(Condition* cond, int* ready, Order* order, int id) {
  auto guard = co_await cond->scoped();
  co_await cond->wait_for([ready] { return *ready > 0; });
  EXPECT_TRUE(cond->locked());
  order->push_back(id);
}

// Records whether the lock was held when Cancelled surfaced from wait(), then releases it itself,
// since no guard is used.
Coro<void> cancelled_wait(Condition* cond, bool* held_when_cancelled) {
  co_await cond->acquire();
  try {
    co_await cond->wait();
  } catch (const Cancelled&) {
    *held_when_cancelled = cond->locked();
  }
  cond->release();
}

TEST(Condition, NotifyAllWakesEveryWaiterAndCancelReacquiresFirst) {
  Order order;
  bool held = false;
  run([](Order* order, bool* held) -> Coro<void> {
    Condition cond;
    int ready = 0;
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(create_task(wait_condition(&cond, &ready, order, i)));
    co_await yield_now();
    {
      auto guard = co_await cond.scoped();
      ready = 1;
      // Wakes all three waiters; each takes the lock in turn once this guard is gone, giving the
      // order 0, 1, 2.
      cond.notify_all();
    }
    for (auto& w : waiters) co_await w;

    // A waiter cancelled while another task holds the lock gets it back before it sees Cancelled.
    auto victim = create_task(cancelled_wait(&cond, held));
    co_await yield_now();
    // The main task holds the lock while the victim is cancelled, so the victim cannot take it
    // back yet.
    co_await cond.acquire();
    victim.cancel();
    co_await sleep(0.001);
    EXPECT_FALSE(victim.done()) << "it waits for the lock";
    cond.release();
    co_await victim;
    // notify() without holding the lock throws StateError.
    EXPECT_THROW(cond.notify(), StateError);
    co_await cond.acquire();
    cond.notify(5);  // nobody waits: nothing happens
    cond.release();
  }(&order, &held));
  EXPECT_EQ(order, (Order{0, 1, 2}));
  EXPECT_TRUE(held);
}

Coro<void> wait_notified(Condition* cond, Order* order, int id) {
  auto guard = co_await cond->scoped();
  co_await cond->wait();
  order->push_back(id);
}

TEST(Condition, ANotificationRacingACancellationPassesToTheNextWaiter) {
  Order order;
  run([](Order* order) -> Coro<void> {
    Condition cond;
    auto first = create_task(wait_notified(&cond, order, 1));
    auto second = create_task(wait_notified(&cond, order, 2));
    co_await yield_now();
    {
      auto guard = co_await cond.scoped();
      cond.notify(1);  // wakes `first` ...
      first.cancel();  // ... which is cancelled before it runs
    }
    co_await first.ref().wait_done();
    std::vector<TaskRef> rest{second};
    // Waits at most 0.2 seconds for second; if the notification were lost, second would still be
    // parked and done() would be false.
    co_await wait(std::move(rest), 0.2);
    EXPECT_TRUE(first.cancelled());
    EXPECT_TRUE(second.done()) << "the notification was lost";
    // If second has already finished, cancel() on it just returns false.
    second.cancel();
  }(&order));
  EXPECT_EQ(order, Order{2});
}

// Holds the lock through a guard until done is set.
Coro<void> hold_until(Lock* lock, Event* done) {
  auto guard = co_await lock->scoped();
  co_await done->wait();
}

Coro<void> park_in_wait(Condition* cond) {
  auto guard = co_await cond->scoped();
  co_await cond->wait();
}

TEST(LockGuard, ReleasesOnlyAHoldItsOwnTaskStillHas) {
  Condition cond;  // outlives the loop, whose teardown drops the parked waiter's guard
  {
    EventLoop loop;
    loop.run_until_complete([](Condition* cond) -> Coro<void> {
      // Another task releases the guarded lock (any task may) and takes it: the guard leaves it alone.
      Event done;
      auto holder = create_task(hold_until(&cond->lock(), &done));
      co_await yield_now();
      // Releases the holder's lock from this task and takes it itself; the holder's guard must
      // then leave this task's hold alone.
      cond->release();
      co_await cond->acquire();
      done.set();
      co_await holder;
      EXPECT_TRUE(cond->locked());
      // A waiter parked in wait() has given its hold up while another task holds the lock.
      cond->release();
      // park_in_wait gives the lock up inside wait(); this task then takes it and returns, leaving
      // the waiter parked for loop teardown.
      create_task(park_in_wait(cond));
      co_await yield_now();
      co_await cond->acquire();
    }(&cond));
  }
  EXPECT_TRUE(cond.locked()) << "the torn-down waiter's guard released another task's hold";
}

// wait() without first acquiring the lock throws StateError out of run().
TEST(Condition, WaitWithoutTheLockIsAStateError) {
  EXPECT_THROW(run([]() -> Coro<void> {
                 Condition cond;
                 co_await cond.wait();
               }()),
               StateError);
}

}  // namespace
}  // namespace kelmo::aio
