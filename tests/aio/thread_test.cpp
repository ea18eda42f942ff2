#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <kelmo/aio.hpp>
#include <memory>
#include <mutex>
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

// The threads on which the objects of one call died.
struct Deaths {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  void record() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
};

struct Result {
  explicit Result(std::shared_ptr<Deaths> d) : deaths(std::move(d)) {}
  Result(Result&& other) noexcept = default;
  ~Result() {
    if (deaths) deaths->record();
  }
  std::shared_ptr<Deaths> deaths;
};

// A callable whose worker-side copy lets go only once the loop is done with the call, so that a worker
// still holding the call's state after posting its completion would be the last to drop it.
struct SlowToLetGo {
  SlowToLetGo(std::shared_ptr<Deaths> d, std::shared_ptr<std::atomic<bool>> g)
      : deaths(std::move(d)), loop_done(std::move(g)), loop_thread(std::this_thread::get_id()) {}
  SlowToLetGo(SlowToLetGo&& other) noexcept = default;
  ~SlowToLetGo() {
    if (!deaths) return;
    deaths->record();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::this_thread::get_id() != loop_thread && !*loop_done && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  }
  Result operator()() const { return Result(deaths); }

  std::shared_ptr<Deaths> deaths;
  std::shared_ptr<std::atomic<bool>> loop_done;
  std::thread::id loop_thread;
};

Coro<Result> slow_to_let_go(SlowToLetGo call) { co_return co_await to_thread(std::move(call)); }

TEST(ToThread, TheCallableTheResultAndTheTaskDieOnTheLoopThread) {
  for (const bool cancel_waiter : {false, true}) {
    auto deaths = std::make_shared<Deaths>();
    auto loop_done = std::make_shared<std::atomic<bool>>(false);
    run([](std::shared_ptr<Deaths> deaths, std::shared_ptr<std::atomic<bool>> loop_done,
           bool cancel_waiter) -> Coro<void> {
      {
        SlowToLetGo call(deaths, loop_done);
        auto task = create_task(slow_to_let_go(std::move(call)));
        co_await yield_now();
        if (cancel_waiter) task.cancel();
        co_await task.ref().wait_done();
      }
      co_await yield_now();
      *loop_done = true;  // the pool is joined before run() returns
    }(deaths, loop_done, cancel_waiter));
    EXPECT_EQ(deaths->threads.size(), 2u) << "the callable and the result";
    for (const auto& thread : deaths->threads) EXPECT_EQ(thread, std::this_thread::get_id()) << cancel_waiter;
  }
}

}  // namespace
}  // namespace kelmo::aio
