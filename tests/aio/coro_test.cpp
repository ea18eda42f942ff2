#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

Coro<int> answer() { co_return 42; }

AsyncGenerator<int> one_two() {
  co_yield 1;
  co_yield 2;
}

Coro<void> hold_for_a_turn(Lock* lock) {
  co_await lock->acquire();
  co_await yield_now();
  lock->release();
}

Coro<void> nothing() { co_return; }

// An interface implemented as `return {};` gives an empty Coro: awaiting it raises in the awaiting
// task, which may go on.
TEST(Coro, AwaitingAnEmptyCoroRaisesAStateError) {
  run([]() -> Coro<void> {
    auto moved = nothing();
    auto taken = std::move(moved);
    std::vector<Coro<void>> empties;
    empties.push_back(Coro<void>());
    empties.push_back(std::move(moved));  // NOLINT(bugprone-use-after-move): the point of the case
    empties.push_back(as_coro(Coro<void>()));
    for (auto& empty : empties) {
      std::string message;
      try {
        co_await std::move(empty);
      } catch (const StateError& e) {
        message = e.what();
      }
      EXPECT_EQ(message, "awaited an empty coroutine (a Coro that holds no coroutine)");
    }
    EXPECT_THROW(co_await Coro<int>(), StateError);
    co_await std::move(taken);
  }());
}

// An object whose coroutine reads its state, as a member coroutine does.
struct Counter {
  int value = 7;
  Coro<int> read_after(Event* go) {
    co_await go->wait();
    co_return value;
  }
};

// `holding` keeps the owner of a call alive until the call ends, after every other holder let go.
TEST(Holding, KeepsTheOwnerUntilTheCallEnds) {
  run([]() -> Coro<void> {
    Event go;
    auto counter = std::make_shared<Counter>();
    const std::weak_ptr<Counter> watched = counter;
    auto task = create_task(holding(counter, counter->read_after(&go)));
    counter.reset();
    co_await yield_now();
    EXPECT_FALSE(watched.expired()) << "freed while its call runs";
    go.set();
    const int read = co_await task;
    EXPECT_EQ(read, 7);
  }());
}

// Records, as the frame that holds it is destroyed, whether the owner it watches still lives.
struct OwnerWatch {
  OwnerWatch(std::weak_ptr<const void> o, std::shared_ptr<std::optional<bool>> s) : owner(std::move(o)), seen(std::move(s)) {}
  OwnerWatch(OwnerWatch&&) noexcept = default;
  OwnerWatch& operator=(OwnerWatch&&) = delete;
  ~OwnerWatch() {
    if (seen) *seen = !owner.expired();
  }
  std::weak_ptr<const void> owner;
  std::shared_ptr<std::optional<bool>> seen;  // null once moved from
};

Coro<void> watched_call(OwnerWatch, Event* go) { co_await go->wait(); }

// `holding` lets the owner go only after the call's frame is gone: run to its end, cancelled before
// its first step, or dropped without ever running, with the task holding the last reference.
TEST(Holding, KeepsTheOwnerUntilTheCallIsDestroyed) {
  enum class Ending { RUN_TO_ITS_END, CANCELLED_BEFORE_ITS_FIRST_STEP, DROPPED_UNRUN };
  for (const auto ending : {Ending::RUN_TO_ITS_END, Ending::CANCELLED_BEFORE_ITS_FIRST_STEP, Ending::DROPPED_UNRUN}) {
    SCOPED_TRACE(static_cast<int>(ending));
    const auto seen = std::make_shared<std::optional<bool>>();
    run([](Ending ending, std::shared_ptr<std::optional<bool>> seen) -> Coro<void> {
      Event go;
      auto owner = std::make_shared<Counter>();
      OwnerWatch watch(owner, seen);
      auto call = holding(owner, watched_call(std::move(watch), &go));
      owner.reset();
      if (ending == Ending::DROPPED_UNRUN) co_return;
      auto task = create_task(std::move(call));
      if (ending == Ending::CANCELLED_BEFORE_ITS_FIRST_STEP) task.cancel();
      go.set();
      co_await task.ref().wait_done();
    }(ending, seen));
    EXPECT_EQ(*seen, std::optional<bool>(true)) << "the call's frame outlived its owner";
  }
}

// Each awaitable of the layer, wrapped, runs as a task of its own and gives the awaitable's result.
TEST(AsCoro, EachAwaitableRunsAsATask) {
  run([]() -> Coro<void> {
    Event event;
    auto waits = create_task(as_coro(event.wait()));
    co_await yield_now();
    EXPECT_FALSE(waits.done());
    event.set();
    co_await waits;

    Lock lock;
    auto holder = create_task(hold_for_a_turn(&lock));
    co_await yield_now();
    auto acquires = create_task(as_coro(lock.acquire()));
    co_await acquires;
    EXPECT_TRUE(lock.locked()) << "acquired for the caller once the holder let go";
    lock.release();

    auto gen = one_two();
    auto first = create_task(as_coro(gen.next()));
    EXPECT_EQ(co_await first, std::optional<int>(1));
    auto second = co_await as_coro(gen.next());
    EXPECT_EQ(second, std::optional<int>(2));

    auto task = create_task(answer());
    auto settled = create_task(as_coro(task.ref().wait_done()));
    co_await settled;
    EXPECT_TRUE(task.done());
    auto result = co_await as_coro(task);
    EXPECT_EQ(result, 42);
    auto same = co_await as_coro(answer());
    EXPECT_EQ(same, 42);
  }());
}

// A wrapped wait that is cancelled (here by wait_for's time-out) leaves its event as it was.
TEST(AsCoro, CancelledWaitLeavesTheEventClean) {
  run([]() -> Coro<void> {
    Event event;
    bool timed_out = false;
    try {
      co_await wait_for(as_coro(event.wait()), 0.001);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    auto again = create_task(as_coro(event.wait()));
    co_await yield_now();
    event.set();
    co_await again;
  }());
}

}  // namespace
}  // namespace kelmo::aio
