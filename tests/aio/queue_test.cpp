/*
 * Tests Queue: the non-waiting calls with their QueueEmpty and QueueFull errors on a bounded
 * queue, a get whose wake-up races its cancellation passing the item to the next getter, and a
 * cancelled put adding nothing.
 */
#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

Coro<int> get_one(Queue<int>* q) { co_return co_await q->get(); }
Coro<void> put_one(Queue<int>* q, int v) { co_await q->put(v); }

TEST(Queue, NowaitErrorsAndFifoOrder) {
  Queue<int> q(2);
  EXPECT_THROW(q.get_nowait(), QueueEmpty);
  q.put_nowait(1);
  q.put_nowait(2);
  EXPECT_TRUE(q.full());
  EXPECT_THROW(q.put_nowait(3), QueueFull);
  EXPECT_EQ(q.get_nowait(), 1);
  EXPECT_EQ(q.qsize(), 1u);
  EXPECT_EQ(q.get_nowait(), 2);
  EXPECT_TRUE(q.empty());
  // A default-constructed queue is not full.
  EXPECT_FALSE(Queue<int>().full());
}

TEST(Queue, ACancelledGetTakesNoItemEvenWhenItsWakeUpRacedTheCancellation) {
  run([]() -> Coro<void> {
    Queue<int> q;
    auto first = create_task(get_one(&q));
    auto second = create_task(get_one(&q));
    co_await yield_now();
    q.put_nowait(7);  // wakes `first` ...
    first.cancel();   // ... which is cancelled before it runs
    EXPECT_EQ(co_await second, 7) << "the wake-up passed on";
    EXPECT_TRUE(first.cancelled());
    EXPECT_TRUE(q.empty());
  }());
}

TEST(Queue, BoundedPutWaitsForRoomAndACancelledPutAddsNothing) {
  run([]() -> Coro<void> {
    Queue<int> q(1);
    q.put_nowait(1);
    auto blocked = create_task(put_one(&q, 2));
    auto cancelled = create_task(put_one(&q, 3));
    co_await yield_now();
    // cancelled is queued behind blocked; cancelling it means 3 never enters the queue.
    cancelled.cancel();
    co_await cancelled.ref().wait_done();
    // Taking 1 makes room, which lets blocked put 2.
    EXPECT_EQ(co_await q.get(), 1);
    co_await blocked;
    EXPECT_EQ(q.get_nowait(), 2);
    EXPECT_TRUE(q.empty());
  }());
}

}  // namespace
}  // namespace kelmo::aio
