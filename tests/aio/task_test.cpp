/*
 * Tests Task and the waits a task can be cancelled in: when the first step runs, results and
 * names, cancellation delivered to each kind of suspension including a Boost.Asio timer,
 * cancellation requested during the last step, request counting with cancelling() and uncancel(),
 * cancel_once, await, shield, shared failure objects, done callbacks and Event. Tasks log strings
 * to a shared vector so tests can check which body code ran.
 */
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <kelmo/aio.hpp>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

using Log = std::vector<std::string>;

Coro<int> answer() { co_return 42; }

Coro<void> record_body(Log* log) {
  log->push_back("body");
  co_return;
}

TEST(Task, FirstStepRunsOnALaterTurnAndCancelBeforeItSkipsTheBody) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto task = create_task(record_body(log));
    // create_task does not run the body inline; cancelling before the first step means this body
    // never runs, so only the second task logs "body".
    EXPECT_TRUE(log->empty());
    EXPECT_TRUE(task.cancel("early"));
    co_await task.ref().wait_done();
    EXPECT_TRUE(task.cancelled());
    try {
      task.result();
      ADD_FAILURE() << "result of a cancelled task";
    } catch (const Cancelled& c) {
      // The message given to cancel() travels in the Cancelled exception.
      EXPECT_EQ(c.message, "early");
    }
    auto second = create_task(record_body(log));
    co_await second;
  }(&log));
  EXPECT_EQ(log, Log{"body"});
}

TEST(Task, ResultExceptionAndNames) {
  run([]() -> Coro<void> {
    auto task = create_task(answer(), "named");
    EXPECT_EQ(task.get_name(), "named");
    // result() before completion throws InvalidStateError.
    EXPECT_THROW(task.result(), InvalidStateError);
    EXPECT_EQ(co_await task, 42);
    EXPECT_EQ(task.result(), 42);
    EXPECT_EQ(task.exception(), nullptr);
    // Cancelling a finished task returns false.
    EXPECT_FALSE(task.cancel());
    // Tasks created without a name get distinct names.
    EXPECT_NE(create_task(answer()).get_name(), create_task(answer()).get_name());
  }());
}

Coro<void> sleep_forever(Event* never) { co_await never->wait(); }

Coro<void> count_done_event(Event* event, int* woken) {
  co_await event->wait();
  ++*woken;
}

enum class Wait { SLEEP, YIELD, EVENT, WAIT_DONE, SHIELD, ASIO_TIMER, WAIT };

// Suspends in the chosen kind of wait, catches Cancelled and then awaits again, so every kind
// should log cancelled then after. The ten-second sleep and timer are long enough that only the
// cancellation ends them.
Coro<void> wait_kind(Wait kind, Event* never, Log* log) {
  try {
    switch (kind) {
      case Wait::SLEEP: co_await sleep(10); break;
      case Wait::YIELD: co_await yield_now(); break;
      case Wait::EVENT: co_await never->wait(); break;
      case Wait::WAIT_DONE: {
        // The task awaited here never ends, so only the cancellation can end this wait.
        auto other = create_task(sleep_forever(never));
        co_await other.ref().wait_done();
        break;
      }
      case Wait::SHIELD: {
        auto other = create_task(sleep_forever(never));
        co_await shield(other);
        break;
      }
      case Wait::ASIO_TIMER: {
        boost::asio::steady_timer timer(get_running_loop().context(), std::chrono::seconds(10));
        // use_coro lets the Asio timer be awaited here; cancelling the task must end that wait
        // with Cancelled.
        co_await timer.async_wait(use_coro);
        break;
      }
      case Wait::WAIT: {
        auto other = create_task(sleep_forever(never));
        std::vector<TaskRef> tasks{other.ref()};
        co_await wait(std::move(tasks));
        break;
      }
    }
    log->push_back("woke");
  } catch (const Cancelled&) {
    log->push_back("cancelled");
  }
  // A task that caught its cancellation may await again.
  co_await yield_now();
  log->push_back("after");
}

TEST(Task, CancelWhileSuspendedOnEachKindOfWait) {
  for (Wait kind : {Wait::SLEEP, Wait::YIELD, Wait::EVENT, Wait::WAIT_DONE, Wait::SHIELD, Wait::ASIO_TIMER,
                    Wait::WAIT}) {
    Log log;
    run([](Wait kind, Log* log) -> Coro<void> {
      Event never;
      auto task = create_task(wait_kind(kind, &never, log));
      co_await yield_now();  // the task is now suspended in its wait
      EXPECT_TRUE(task.cancel());
      EXPECT_TRUE(task.cancel()) << "a second request coalesces with the first";
      co_await task;
      EXPECT_FALSE(task.cancelled()) << "it caught the cancellation";
      // After the task has finished, cancel() returns false.
      EXPECT_FALSE(task.cancel());
    }(kind, &log));
    EXPECT_EQ(log, (Log{"cancelled", "after"})) << static_cast<int>(kind);
  }
}

enum class LastStep { RETURNS, RETURNS_VOID, FAILS, CATCHES_THEN_RETURNS };

// Requests its own cancellation in the step in which it ends.
Coro<int> cancel_self_then_end(LastStep how) {
  if (how == LastStep::CATCHES_THEN_RETURNS) {
    current_task()->cancel("first");
    try {
      co_await yield_now();
    } catch (const Cancelled&) {  // the first request is delivered and handled
    }
    co_return 1;
  }
  // No await is left to deliver this request. A normal return should end the task cancelled, while
  // a throw keeps the runtime_error.
  current_task()->cancel("during the last step");
  if (how == LastStep::FAILS) throw std::runtime_error("failed");
  co_return 7;
}

Coro<void> cancel_self_then_return() {
  current_task()->cancel("during the last step");
  co_return;
}

TEST(Task, ACancellationRequestedDuringTheLastStepEndsTheTaskCancelled) {
  struct Case {
    LastStep how;
    bool cancelled;
  };
  for (const Case c : {Case{LastStep::RETURNS, true}, Case{LastStep::RETURNS_VOID, true},
                       Case{LastStep::FAILS, false}, Case{LastStep::CATCHES_THEN_RETURNS, false}}) {
    run([](Case c) -> Coro<void> {
      TaskRef task = c.how == LastStep::RETURNS_VOID ? TaskRef(create_task(cancel_self_then_return()))
                                                     : TaskRef(create_task(cancel_self_then_end(c.how)));
      co_await task.wait_done();
      EXPECT_EQ(task.cancelled(), c.cancelled) << static_cast<int>(c.how);
      if (c.cancelled) {
        try {
          // The stored failure is a Cancelled carrying the message of the request made in the last
          // step.
          std::rethrow_exception(task.state()->failure());
        } catch (const Cancelled& e) {
          EXPECT_EQ(e.message, "during the last step");
        }
      } else if (c.how == LastStep::FAILS) {
        EXPECT_THROW(std::rethrow_exception(task.exception()), std::runtime_error);
      }
    }(c));
  }
}

// Returns 7 whether it was released or cancelled, so an outer await gets a value even after a
// cancellation is forwarded to it.
Coro<int> swallow_cancel(Event* release) {
  try {
    co_await release->wait();
  } catch (const Cancelled&) {
  }
  co_return 7;
}

Coro<int> await_inner(Task<int> inner) { co_return co_await inner; }

Coro<void> gather_one(Task<int> inner) {
  std::vector<Task<int>> tasks{std::move(inner)};
  co_await gather_outcomes(std::move(tasks));
}

// Requests are counted on the task they are made on and on the task they are passed into.
TEST(Task, CancellingCountsRequestsAlsoForwardedOnesAndUncancelWithdrawsThem) {
  for (const bool through_gather : {false, true}) {
    run([](bool through_gather) -> Coro<void> {
      Event release;
      auto inner = create_task(swallow_cancel(&release));
      TaskRef outer = through_gather ? TaskRef(create_task(gather_one(inner))) : TaskRef(create_task(await_inner(inner)));
      EXPECT_EQ(outer.cancelling(), 0u);
      co_await yield_now();  // outer now waits on inner
      EXPECT_TRUE(outer.cancel());
      EXPECT_EQ(outer.cancelling(), 1u);
      EXPECT_EQ(inner.cancelling(), 1u) << "forwarded";
      EXPECT_TRUE(outer.cancel());
      EXPECT_EQ(outer.cancelling(), 2u);
      // Each uncancel() withdraws one request, and the count stops at zero.
      EXPECT_EQ(outer.uncancel(), 1u);
      EXPECT_EQ(outer.uncancel(), 0u);
      EXPECT_EQ(outer.uncancel(), 0u) << "never below none";
      co_await outer.wait_done();
      EXPECT_FALSE(outer.cancel()) << "a done task counts no more";
      EXPECT_EQ(outer.cancelling(), 0u);
      // outer's uncancel calls do not lower the count on inner.
      EXPECT_GE(inner.cancelling(), 1u);
    }(through_gather));
  }
}

// A task that, once cancelled, awaits a clean-up step and logs whether that step was interrupted.
Coro<void> clean_up_when_cancelled(Event* never, Event* cleanup, Log* log) {
  bool cancelled = false;
  try {
    co_await never->wait();
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  bool interrupted = false;
  try {
    co_await cleanup->wait();
  } catch (const Cancelled&) {
    interrupted = true;
  }
  log->push_back(interrupted ? "cleanup interrupted" : "cleaned up");
  // Throws a fresh Cancelled so the task ends cancelled once its clean-up is done.
  throw Cancelled{};
}

// cancel_once asks a task once, whoever asks: a task not yet begun never runs its body, and a second
// request does not interrupt a running task's clean-up of the first.
TEST(Task, CancelOnceAsksOnlyOnce) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto unstarted = create_task(record_body(log));
    EXPECT_TRUE(unstarted.cancel_once());
    // A TaskRef onto the same task counts as the same task, so a second request is refused.
    EXPECT_FALSE(TaskRef(unstarted.ref()).cancel_once()) << "already asked";
    co_await unstarted.ref().wait_done();
    EXPECT_TRUE(unstarted.cancelled());
    EXPECT_TRUE(log->empty()) << "the body ran";

    Event never;
    Event cleanup;
    auto running = create_task(clean_up_when_cancelled(&never, &cleanup, log));
    co_await yield_now();
    EXPECT_TRUE(running.cancel_once());
    co_await yield_now();  // now in its clean-up
    // During clean-up both the handle and its ref refuse, so the clean-up await is not interrupted
    // and the log reads "cleaned up".
    EXPECT_FALSE(running.cancel_once());
    EXPECT_FALSE(running.ref().cancel_once());
    cleanup.set();
    co_await running.ref().wait_done();
    EXPECT_TRUE(running.cancelled());
    EXPECT_FALSE(running.cancel_once()) << "a done task";
  }(&log));
  EXPECT_EQ(log, Log{"cleaned up"});
}

TEST(Task, AwaitForwardsCancellationAndTakesTheInnersOutcome) {
  run([]() -> Coro<void> {
    Event release;
    auto inner = create_task(swallow_cancel(&release));
    auto outer = create_task(await_inner(inner));
    co_await yield_now();
    outer.cancel();
    EXPECT_EQ(co_await outer, 7) << "the inner swallowed the cancellation, so the outer gets its value";
    // inner caught the forwarded request and returned, so it is not marked cancelled.
    EXPECT_FALSE(inner.cancelled());
  }());
}

Coro<int> await_shielded(Task<int> inner) { co_return co_await shield(inner); }

TEST(Task, ShieldEndsTheWaitAndLeavesTheTaskRunning) {
  run([]() -> Coro<void> {
    Event release;
    auto inner = create_task(swallow_cancel(&release));
    auto outer = create_task(await_shielded(inner));
    co_await yield_now();
    // shield ends outer's wait on cancellation but passes nothing to inner, which keeps waiting on
    // release and later returns 7.
    outer.cancel();
    co_await outer.ref().wait_done();
    EXPECT_TRUE(outer.cancelled());
    EXPECT_FALSE(inner.done());
    release.set();
    EXPECT_EQ(co_await inner, 7);
  }());
}

// Yields first, so both waiters are already awaiting when it fails.
Coro<void> fail_after_yield() {
  co_await yield_now();
  throw std::runtime_error("boom");
}

Coro<std::exception_ptr> catch_from(Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

TEST(Task, EveryWaiterGetsTheSameFailureObject) {
  run([]() -> Coro<void> {
    auto failing = create_task(fail_after_yield());
    auto a = create_task(catch_from(failing));
    auto b = create_task(catch_from(failing));
    const auto ea = co_await a;
    const auto eb = co_await b;
    // Equal exception_ptr values mean both waiters and exception() see one exception object.
    EXPECT_EQ(ea, eb);
    EXPECT_EQ(ea, failing.exception());
  }());
}

TEST(Task, UnretrievedFailureAndSelfCancellation) {
  run([]() -> Coro<void> {
    create_task(fail_after_yield());  // never awaited: must not terminate anything
    auto self = current_task();
    EXPECT_TRUE(self.has_value());
    // The self-requested cancellation is delivered at the next await, here the sleep.
    self->cancel("self");
    bool raised = false;
    try {
      co_await sleep(10);
    } catch (const Cancelled& c) {
      raised = true;
      EXPECT_EQ(c.message, "self");
    }
    EXPECT_TRUE(raised);
    co_await yield_now();
  }());
  // Outside any task current_task() is empty.
  EXPECT_FALSE(current_task().has_value());
}

TEST(Task, DoneCallbacksRunThroughTheLoopAlsoWhenAddedLate) {
  run([]() -> Coro<void> {
    auto task = create_task(answer());
    std::vector<int> calls;
    task.add_done_callback([&calls](TaskRef) { calls.push_back(1); });
    const auto removed = task.add_done_callback([&calls](TaskRef) { calls.push_back(2); });
    // remove_done_callback reports 1 for the one registration it removed.
    EXPECT_EQ(task.remove_done_callback(removed), 1u);
    co_await task;
    // Done callbacks run on a later loop turn, so a yield comes before the check.
    co_await yield_now();
    EXPECT_EQ(calls, std::vector<int>{1});
    task.add_done_callback([&calls](TaskRef t) { calls.push_back(t.done() ? 3 : 0); });
    EXPECT_EQ(calls, std::vector<int>{1}) << "never inline";
    co_await yield_now();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  }());
}

TEST(Event, SetWakesEveryWaiterAndACancelledWaiterLeavesTheOthers) {
  run([]() -> Coro<void> {
    Event event;
    int woken = 0;
    std::vector<Task<void>> waiters;
    // 100 waiters park on the event; cancelling number 50 must not stop set() from waking the
    // other 99.
    for (int i = 0; i < 100; ++i) waiters.push_back(create_task(count_done_event(&event, &woken)));
    co_await yield_now();
    waiters[50].cancel();
    co_await yield_now();
    event.set();
    EXPECT_TRUE(event.is_set());
    for (auto& w : waiters) co_await w.ref().wait_done();
    EXPECT_EQ(woken, 99);
    EXPECT_TRUE(waiters[50].cancelled());
    co_await event.wait();  // set: no suspension
    event.clear();
    EXPECT_FALSE(event.is_set());
  }());
}

}  // namespace
}  // namespace kelmo::aio
