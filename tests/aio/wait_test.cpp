#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <kelmo/aio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/event_access.hpp"

namespace kelmo::aio {
namespace {

Coro<int> value_after(double seconds, int value) {
  co_await sleep(seconds);
  co_return value;
}

Coro<int> fail_after(double seconds) {
  co_await sleep(seconds);
  throw std::runtime_error("failed");
}

Coro<int> cancelled_after(double seconds) {
  co_await sleep(seconds);
  throw Cancelled{};
}

enum class Ends { VALUE, CANCELLED, FAILURE };

Coro<int> end_when_set(Event* go, Ends how) {
  co_await go->wait();
  if (how == Ends::CANCELLED) throw Cancelled{};
  if (how == Ends::FAILURE) throw std::runtime_error("failed");
  co_return 1;
}

TEST(Wait, EachReturnModeSplitsDoneAndPendingAndCancelsNothing) {
  struct Case {
    ReturnWhen mode;
    std::optional<double> timeout;
    std::size_t released;  // how many of the first three tasks may end, in order
    std::size_t done;
  };
  // Tasks end with a value, a cancellation and a failure, in that order; the fourth never ends.
  const std::vector<Case> cases = {
      {FIRST_COMPLETED, std::nullopt, 1, 1},
      {FIRST_EXCEPTION, std::nullopt, 3, 3},  // a cancellation does not count as an exception
      {ALL_COMPLETED, 0.01, 3, 3},            // the time limit ends it
      {ALL_COMPLETED, 0.01, 0, 0},
  };
  for (const auto& c : cases) {
    run([](Case c) -> Coro<void> {
      Event go[4];
      std::vector<TaskRef> tasks{create_task(end_when_set(&go[0], Ends::VALUE)),
                                 create_task(end_when_set(&go[1], Ends::CANCELLED)),
                                 create_task(end_when_set(&go[2], Ends::FAILURE)),
                                 create_task(end_when_set(&go[3], Ends::VALUE))};
      for (std::size_t i = 0; i < c.released; ++i) go[i].set();
      auto [done, pending] = co_await wait(tasks, c.timeout, c.mode);
      EXPECT_EQ(done.size(), c.done) << static_cast<int>(c.mode);
      EXPECT_EQ(done.size() + pending.size(), 4u);
      EXPECT_FALSE(tasks[3].done());
      EXPECT_FALSE(tasks[3].cancelled());
    }(c));
  }
  EXPECT_THROW(run([]() -> Coro<void> { co_await wait({}); }()), ValueError);
}

TEST(WaitFirst, EndsWithTheFirstTaskOrTheEventAndLeavesNothingOnTheEvent) {
  enum class First { TASK, EVENT, EVENT_ALREADY_SET, BOTH_ALREADY };
  for (const First first : {First::TASK, First::EVENT, First::EVENT_ALREADY_SET, First::BOTH_ALREADY}) {
    run([](First first) -> Coro<void> {
      Event event;
      Event go[2];
      std::vector<TaskRef> tasks{create_task(end_when_set(&go[0], Ends::VALUE)),
                                 create_task(end_when_set(&go[1], Ends::VALUE))};
      if (first == First::BOTH_ALREADY) {
        go[0].set();
        co_await tasks[0].wait_done();
      }
      if (first == First::EVENT_ALREADY_SET || first == First::BOTH_ALREADY) event.set();
      std::function<void()> fire = [&go, &event, first] {
        if (first == First::TASK) go[0].set();
        if (first == First::EVENT) event.set();
      };
      get_running_loop().call_soon(fire);
      auto [done, pending] = co_await wait_first(tasks, event);
      const bool task_first = first == First::TASK || first == First::BOTH_ALREADY;
      EXPECT_EQ(done.size(), task_first ? 1u : 0u);
      EXPECT_EQ(pending.size(), task_first ? 1u : 2u);
      EXPECT_EQ(event.is_set(), first != First::TASK);
      EXPECT_FALSE(EventTestAccess::has_waiters(event)) << "the watch left the wait list";
      EXPECT_FALSE(tasks[1].done()) << "nothing cancelled";
      go[0].set();
      go[1].set();
      co_await tasks[0].wait_done();
      co_await tasks[1].wait_done();
    }(first));
  }
}

Coro<void> wait_first_of(TaskRef task, Event* event) {
  std::vector<TaskRef> tasks{std::move(task)};
  co_await wait_first(std::move(tasks), *event);
}

TEST(WaitFirst, TheWaitersCancellationEndsOnlyItsWaitAndWithdrawsTheWatch) {
  run([]() -> Coro<void> {
    Event never;
    Event event;
    auto slow = create_task(end_when_set(&never, Ends::VALUE));
    auto waiter = create_task(wait_first_of(slow, &event));
    co_await yield_now();
    EXPECT_TRUE(EventTestAccess::has_waiters(event));
    waiter.cancel();
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(EventTestAccess::has_waiters(event));
    EXPECT_FALSE(slow.done());
    event.set();  // wakes nobody
    co_await yield_now();
    slow.cancel();
  }());
}

Coro<int> ignore_cancel_then(int value) {
  try {
    co_await sleep(10);
  } catch (const Cancelled&) {
  }
  co_return value;
}

TEST(WaitFor, TimeOutCancelsAndAwaitsTheWork) {
  run([]() -> Coro<void> {
    EXPECT_EQ(co_await wait_for(value_after(0, 5), 1.0), 5);
    auto slow = create_task(value_after(10, 1));
    bool timed_out = false;
    try {
      co_await wait_for(slow, 0.01);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(slow.cancelled()) << "cancelled and awaited before the time-out is raised";
    // Work that ignores its cancellation gives its own outcome.
    EXPECT_EQ(co_await wait_for(ignore_cancel_then(9), 0.01), 9);
    EXPECT_THROW(co_await wait_for(fail_after(0), 1.0), std::runtime_error);
  }());
}

Coro<int> wait_for_slow(Task<int> slow) { co_return co_await wait_for(slow, 10); }

TEST(WaitFor, TheWaitersOwnCancellationWins) {
  run([]() -> Coro<void> {
    auto slow = create_task(value_after(10, 1));
    auto waiter = create_task(wait_for_slow(slow));
    co_await yield_now();
    waiter.cancel();
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_TRUE(slow.cancelled());
  }());
}

Coro<void> mark(bool* ran) {
  *ran = true;
  co_return;
}

TEST(WaitSettled, TrueWhenEveryTaskEndsInTimeAndCancelsNothing) {
  struct Case {
    std::size_t tasks;     // waited for
    std::size_t released;  // of them, how many end soon; the others never end
    bool done_before;      // the released ones have ended before the wait
    double seconds;
    bool settled;
    bool suspends;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 0.01, true, false},  // nothing to wait for
      {1, 1, false, 1.0, true, true},
      {2, 2, false, 1.0, true, true},
      {2, 2, true, 1.0, true, false},  // settled already
      {1, 0, false, 0.01, false, true},
      {2, 1, false, 0.01, false, true},
      {1, 0, false, -1.0, false, true},  // an elapsed time limit still checks after a turn
  };
  for (const auto& c : cases) {
    run([](Case c) -> Coro<void> {
      Event go[2];
      std::vector<TaskRef> tasks;
      for (std::size_t i = 0; i < c.tasks; ++i) tasks.push_back(create_task(end_when_set(&go[i], Ends::VALUE)));
      for (std::size_t i = 0; i < c.released; ++i) go[i].set();
      if (c.done_before) co_await yield_now();
      bool turned = false;
      create_task(mark(&turned));
      bool settled = false;
      if (c.tasks == 1) {
        settled = co_await wait_settled(tasks[0], c.seconds);
      } else {
        settled = co_await wait_settled(tasks, c.seconds);
      }
      EXPECT_EQ(settled, c.settled) << c.tasks << " " << c.released;
      EXPECT_EQ(turned, c.suspends) << c.tasks << " " << c.released;
      for (std::size_t i = c.released; i < c.tasks; ++i) {
        EXPECT_FALSE(tasks[i].done()) << "not cancelled";
        tasks[i].cancel();
      }
    }(c));
  }
}

Coro<bool> settle_slow(TaskRef slow) { co_return co_await wait_settled(slow, 10); }

TEST(WaitSettled, TheWaitersCancellationEndsOnlyItsWait) {
  run([]() -> Coro<void> {
    Event never;
    auto slow = create_task(end_when_set(&never, Ends::VALUE));
    auto waiter = create_task(settle_slow(slow));
    co_await yield_now();
    waiter.cancel();
    co_await waiter.ref().wait_done();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(slow.done());
    slow.cancel();
  }());
}

TEST(Gather, ResultsInOrderAndTheFirstFailureAtOnce) {
  run([]() -> Coro<void> {
    std::vector<Task<int>> tasks{create_task(value_after(0.002, 1)), create_task(value_after(0, 2))};
    const std::vector<int> expected{1, 2};
    EXPECT_EQ(co_await gather(tasks), expected);

    auto slow = create_task(value_after(10, 3));
    std::vector<Task<int>> failing{slow, create_task(fail_after(0.001))};
    EXPECT_THROW(co_await gather(failing), std::runtime_error);
    EXPECT_FALSE(slow.done()) << "the others are not cancelled";
    slow.cancel();

    std::vector<Task<int>> mixed{create_task(value_after(0, 1)), create_task(fail_after(0)),
                                 create_task(cancelled_after(0))};
    auto outcomes = co_await gather_outcomes(mixed);
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].value, 1);
    EXPECT_EQ(outcomes[1].failure, mixed[1].exception());
    EXPECT_TRUE(mixed[2].cancelled());
    EXPECT_NE(outcomes[2].failure, nullptr);
  }());
}

Coro<void> gather_two(std::vector<Task<int>> tasks) { co_await gather(std::move(tasks)); }

Coro<int> shrug_off_cancel() {
  try {
    co_await sleep(10);
  } catch (const Cancelled&) {
  }
  co_return 7;
}

TEST(Gather, CancellingTheGatherCancelsItsTasks) {
  run([]() -> Coro<void> {
    std::vector<Task<int>> tasks{create_task(value_after(10, 1)), create_task(value_after(10, 2))};
    auto g = create_task(gather_two(tasks));
    co_await yield_now();
    g.cancel();
    co_await g.ref().wait_done();
    EXPECT_TRUE(g.cancelled());
    EXPECT_TRUE(tasks[0].cancelled());
    EXPECT_TRUE(tasks[1].cancelled());

    // Tasks that swallow the cancellation do not swallow it for the gather's own waiter.
    std::vector<Task<int>> stubborn{create_task(shrug_off_cancel())};
    auto g2 = create_task(gather_two(stubborn));
    co_await yield_now();
    g2.cancel();
    co_await g2.ref().wait_done();
    EXPECT_TRUE(g2.cancelled());
    EXPECT_EQ(stubborn[0].result(), 7);
  }());
}

using boost::asio::local::stream_protocol;

Coro<std::size_t> read_exactly(stream_protocol::socket* socket, std::size_t n) {
  std::string buffer(n, '\0');
  co_return co_await boost::asio::async_read(*socket, boost::asio::buffer(buffer), use_coro);
}

TEST(UseCoro, ComposedReadCompletesAndIsAbortedByCancellation) {
  run([]() -> Coro<void> {
    auto& io = get_running_loop().context();
    stream_protocol::socket a(io), b(io);
    boost::asio::local::connect_pair(a, b);

    auto reader = create_task(read_exactly(&b, 8));
    const std::string half = "abcd";
    co_await boost::asio::async_write(a, boost::asio::buffer(half), use_coro);
    co_await sleep(0.001);
    EXPECT_FALSE(reader.done()) << "four of eight bytes";
    reader.cancel();
    co_await reader.ref().wait_done();
    EXPECT_TRUE(reader.cancelled());

    auto second = create_task(read_exactly(&b, 4));
    co_await boost::asio::async_write(a, boost::asio::buffer(half), use_coro);
    EXPECT_EQ(co_await second, 4u);

    // A failure that is not a cancellation is an ordinary error.
    a.close();
    auto eof = create_task(read_exactly(&b, 1));
    EXPECT_THROW(co_await eof, boost::system::system_error);
  }());
}

Coro<int> immediate(int i) { co_return i; }

Coro<long> many_awaits() {
  long sum = 0;
  for (int i = 0; i < 1'000'000; ++i) sum += co_await immediate(1);
  co_return sum;
}

Coro<int> nested(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await nested(depth - 1);
}

TEST(Coro, DeepAndLongChainsRunInConstantStack) {
  EXPECT_EQ(run(many_awaits()), 1'000'000);
  EXPECT_EQ(run(nested(100'000)), 100'000);
}

struct Flag {
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};

Coro<void> hold_until_teardown(bool* destroyed, Event* never) {
  Flag flag{destroyed};
  co_await never->wait();
}

TEST(EventLoop, TeardownDropsPendingTasksAndRunCancelsLeftovers) {
  bool destroyed = false;
  {
    Event never;
    EventLoop loop;
    loop.run_until_complete([](bool* d, Event* n) -> Coro<void> {
      create_task(hold_until_teardown(d, n));
      auto sleeper = create_task(value_after(10, 1));
      co_await yield_now();
    }(&destroyed, &never));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed) << "the frame's RAII clean-up ran";

  bool cleaned = false;
  Event never;
  run([](bool* d, Event* n) -> Coro<void> {
    create_task(hold_until_teardown(d, n));
    co_await yield_now();
  }(&cleaned, &never));
  EXPECT_TRUE(cleaned);
  EXPECT_THROW(get_running_loop(), StateError);
}

TEST(EventLoop, HasRunningLoopOnlyWhileOneRuns) {
  EXPECT_FALSE(has_running_loop());
  EXPECT_TRUE(run([]() -> Coro<bool> { co_return has_running_loop(); }()));
  EXPECT_FALSE(has_running_loop());
}

TEST(EventLoop, CallSoonOrderAndCallLater) {
  run([]() -> Coro<void> {
    auto& loop = get_running_loop();
    std::vector<int> order;
    loop.call_soon([&order] { order.push_back(1); });
    loop.call_soon_threadsafe([&order] { order.push_back(2); });
    auto cancelled = loop.call_later(0.001, [&order] { order.push_back(99); });
    loop.call_later(0.002, [&order] { order.push_back(3); });
    cancelled.cancel();
    const double start = loop.time();
    co_await sleep(0.01);
    EXPECT_GE(loop.time() - start, 0.01);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }());
}

}  // namespace
}  // namespace kelmo::aio
