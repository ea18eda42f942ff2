#include <gtest/gtest.h>

#include <atomic>
#include <kelmo/aio.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kelmo::aio {
namespace {

// Holds the worker until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
};

auto gated_call(std::shared_ptr<Gate> gate) {
  return [gate] {
    while (!gate->open) std::this_thread::yield();
    gate->finished = true;
    return 7;
  };
}

// Records the thread it dies on.
struct Witness {
  explicit Witness(std::shared_ptr<std::thread::id> d) : died_on(std::move(d)) {}
  Witness(Witness&&) noexcept = default;
  ~Witness() {
    if (died_on) *died_on = std::this_thread::get_id();
  }
  std::shared_ptr<std::thread::id> died_on;
};

TEST(ThreadFuture, OutcomeIsDeliveredOnTheLoopThread) {
  auto result_died_on = std::make_shared<std::thread::id>();
  run([](std::shared_ptr<std::thread::id> result_died_on) -> Coro<void> {
    const auto loop_thread = std::this_thread::get_id();
    {
      auto call = [result_died_on] { return std::make_pair(std::this_thread::get_id(), Witness(result_died_on)); };
      auto future = submit_to_thread(std::move(call));
      // The outcome arrives on a later loop turn, never straight from the worker.
      EXPECT_FALSE(future.done());
      EXPECT_THROW(future.result(), InvalidStateError);
      EXPECT_THROW(future.exception(), InvalidStateError);
      co_await future.wait_done();
      EXPECT_TRUE(future.done());
      EXPECT_NE(future.result().first, loop_thread);
      EXPECT_EQ(future.exception(), nullptr);
    }
    EXPECT_EQ(*result_died_on, loop_thread);

    auto failing = []() -> int { throw std::runtime_error("worker failed"); };
    auto failed = submit_to_thread(std::move(failing));
    co_await failed.wait_done();
    const void* first = nullptr;
    const void* second = nullptr;
    try {
      failed.result();
    } catch (const std::runtime_error& error) {
      first = &error;
    }
    try {
      failed.result();
    } catch (const std::runtime_error& error) {
      second = &error;
    }
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "the same failure object each time";
    EXPECT_NE(failed.exception(), nullptr);

    std::atomic<int> calls{0};
    auto side_effect = [&calls] { ++calls; };
    auto void_future = submit_to_thread(std::move(side_effect));
    auto wait = void_future.wait_done();  // awaited later: a waiter may be built ahead
    co_await std::move(wait);
    void_future.result();
    EXPECT_EQ(calls, 1);
    // Waiting again completes at once.
    co_await void_future.wait_done();
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }(result_died_on));
}

Coro<void> wait_for_future(ThreadFuture<int> future) { co_await future.wait_done(); }

TEST(ThreadFuture, ACancelledWaiterLeavesTheCallRunningAndItsResultReadable) {
  auto gate = std::make_shared<Gate>();
  run([](std::shared_ptr<Gate> gate) -> Coro<void> {
    auto future = submit_to_thread(gated_call(gate));
    auto waiter = create_task(wait_for_future(future));
    auto other = create_task(wait_for_future(future));
    co_await yield_now();
    waiter.cancel();
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(future.done());
    EXPECT_FALSE(other.done()) << "another waiter keeps waiting";
    gate->open = true;
    co_await other;
    EXPECT_TRUE(future.done());
    EXPECT_EQ(future.result(), 7);
  }(gate));
}

TEST(ThreadFuture, RunEndsCleanlyWithACallOutstanding) {
  auto gate = std::make_shared<Gate>();
  auto callable_died_on = std::make_shared<std::thread::id>();
  run([](std::shared_ptr<Gate> gate, std::shared_ptr<std::thread::id> callable_died_on) -> Coro<void> {
    auto call = [gate, witness = std::make_shared<Witness>(callable_died_on)] {
      while (!gate->open) std::this_thread::yield();
      gate->finished = true;
    };
    auto future = submit_to_thread(std::move(call));
    // A waiter that run()'s final cancellation ends; the call itself is no task and runs on.
    create_task(as_coro(future.wait_done()));
    co_await yield_now();
    gate->open = true;  // run() joins the worker pool before it returns
  }(gate, callable_died_on));
  EXPECT_TRUE(gate->finished);
  EXPECT_EQ(*callable_died_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelmo::aio
