#include <gtest/gtest.h>

#include <atomic>
#include <kelmo/aio.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace kelmo::aio {
namespace {

TEST(ToThread, ResultsAndFailuresComeBackOnTheLoopThread) {
  run([]() -> Coro<void> {
    const auto loop_thread = std::this_thread::get_id();
    auto call = [] { return std::this_thread::get_id(); };
    EXPECT_NE(co_await to_thread(std::move(call)), loop_thread);
    auto failing = []() -> int { throw std::runtime_error("worker failed"); };
    EXPECT_THROW(co_await to_thread(std::move(failing)), std::runtime_error);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }());
}

Coro<int> double_on_worker(int i) {
  auto call = [i] { return 2 * i; };
  co_return co_await to_thread(std::move(call));
}

TEST(ToThread, ManyCallsAtOnce) {
  run([]() -> Coro<void> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 200; ++i) tasks.push_back(create_task(double_on_worker(i)));
    auto results = co_await gather(tasks);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], 2 * i);
  }());
}

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
};

Coro<int> blocked_call(std::shared_ptr<Gate> gate) {
  auto call = [gate] {
    while (!gate->open) std::this_thread::yield();
    gate->finished = true;
    return 1;
  };
  co_return co_await to_thread(std::move(call));
}

TEST(ToThread, ACancelledWaiterStopsAtOnceWhileTheCallRunsToItsEnd) {
  auto gate = std::make_shared<Gate>();
  run([](std::shared_ptr<Gate> gate) -> Coro<void> {
    auto task = create_task(blocked_call(gate));
    co_await yield_now();
    task.cancel();
    co_await task.ref().wait_done();
    EXPECT_TRUE(task.cancelled());
    EXPECT_FALSE(gate->finished);
    gate->open = true;  // the loop's teardown joins the pool after this
  }(gate));
  EXPECT_TRUE(gate->finished);
}

}  // namespace
}  // namespace kelmo::aio
