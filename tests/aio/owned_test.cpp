/*
 * Checks await_owned, which awaits a task the waiter is responsible for and returns whether the
 * waiter itself was cancelled in the meantime. A Transition shared between the test and the task
 * decides when and how the task ends. outcome_of turns every possible result into a string, so a
 * table of cases can be checked in one loop.
 */
#include "kelmo/aio/owned.hpp"

#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

enum class Ends { VALUE, FAILURE, CANCELLED };

// Shared by the test and the task: go starts the ending, how chooses it, and failure is kept so
// the waiter can check it gets that exact exception object.
struct Transition {
  Event go;
  Ends how = Ends::VALUE;
  std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("transition failed"));
};

Coro<void> transition(std::shared_ptr<Transition> t) {
  co_await t->go.wait();
  if (t->how == Ends::CANCELLED) throw Cancelled{};
  if (t->how == Ends::FAILURE) std::rethrow_exception(t->failure);
}

// What the waiter got: "false", "true", "cancelled", "StateError: ...", or "failure" (the very object).
Coro<std::string> outcome_of(Task<void> task, std::shared_ptr<Transition> t) {
  try {
    // The string is the StateError message raised when the owned task ends cancelled while the
    // waiter was not cancelled.
    const bool interrupted = co_await await_owned(task, "transition cancelled unexpectedly");
    co_return interrupted ? "true" : "false";
  } catch (const Cancelled&) {
    co_return "cancelled";
  } catch (const StateError& error) {
    co_return std::string("StateError: ") + error.what();
  } catch (...) {
    // Comparing exception_ptr values checks identity, not just the exception's type.
    co_return std::current_exception() == t->failure ? "failure" : "other";
  }
}

TEST(AwaitOwned, AnswersWhetherTheWaiterWasCancelledAndNeverAbortsTheTaskOnAFirstCancellation) {
  struct Case {
    Ends how;
    int waiter_cancellations;
    std::string expected;
    bool task_cancelled;
  };
  // Cases give the ending, how many times the waiter is cancelled, the expected string and whether
  // the task should end cancelled.
  const std::vector<Case> cases = {
      {Ends::VALUE, 0, "false", false},
      {Ends::FAILURE, 0, "failure", false},
      {Ends::CANCELLED, 0, "StateError: transition cancelled unexpectedly", true},
      {Ends::VALUE, 1, "true", false},     // the waiter kept waiting, then reports its cancellation
      {Ends::FAILURE, 1, "failure", false},  // the task's failure wins over the waiter's cancellation
      {Ends::CANCELLED, 1, "cancelled", true},
      {Ends::VALUE, 2, "cancelled", true},  // the second cancellation reached the task
  };
  for (const auto& c : cases) {
    run([](Case c) -> Coro<void> {
      auto t = std::make_shared<Transition>();
      t->how = c.how;
      auto task = create_task(transition(t));
      auto waiter = create_task(outcome_of(task, t));
      // A zero sleep lets both tasks start and park before any cancellation.
      co_await sleep(0);
      for (int i = 0; i < c.waiter_cancellations; ++i) {
        waiter.cancel();
        co_await sleep(0);
        // Each cancellation is followed by a turn, after which the waiter must still not be done.
        EXPECT_FALSE(waiter.done());
      }
      t->go.set();
      const std::string got = co_await waiter;
      EXPECT_EQ(got, c.expected) << "ends " << static_cast<int>(c.how) << ", cancelled " << c.waiter_cancellations;
      EXPECT_EQ(task.cancelled(), c.task_cancelled);
    }(c));
  }
}

}  // namespace
}  // namespace kelmo::aio
