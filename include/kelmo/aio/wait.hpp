#pragma once
// Waiting on several tasks: wait (cancels nothing), wait_for (a time limit), gather.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "kelmo/aio/task.hpp"

namespace kelmo::aio {

class Event;

enum class ReturnWhen { FIRST_COMPLETED, FIRST_EXCEPTION, ALL_COMPLETED };
inline constexpr ReturnWhen FIRST_COMPLETED = ReturnWhen::FIRST_COMPLETED;
inline constexpr ReturnWhen FIRST_EXCEPTION = ReturnWhen::FIRST_EXCEPTION;
inline constexpr ReturnWhen ALL_COMPLETED = ReturnWhen::ALL_COMPLETED;

// The tasks of a wait, split by state when it returned; each list keeps the order of the input.
struct WaitResult {
  std::vector<TaskRef> done;
  std::vector<TaskRef> pending;
};

namespace detail {

struct MultiWaitState;

// Waits for a set of tasks under a condition and an optional time limit; with an event, also until
// the event is set.
class MultiWaiter : public Waiter {
 public:
  enum class Until { FIRST_COMPLETED, FIRST_EXCEPTION, ALL_COMPLETED, FIRST_FAILURE };
  MultiWaiter(std::vector<TaskRef> tasks, Until until, std::optional<double> timeout, bool forward,
              Event* event = nullptr);
  MultiWaiter(MultiWaiter&&) noexcept;
  MultiWaiter(const MultiWaiter&) = delete;
  ~MultiWaiter();

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  void await_resume();
  bool forward_cancel(const std::optional<std::string>& message) override;
  void abort() override;

  // True when the waiter's cancellation was passed on to the tasks.
  [[nodiscard]] bool cancel_forwarded() const noexcept;
  // The first task that failed or was cancelled, in completion order; empty when none.
  [[nodiscard]] TaskRef first_failed() const noexcept;
  [[nodiscard]] const std::vector<TaskRef>& tasks() const noexcept;

 private:
  std::unique_ptr<MultiWaitState> state_;
};

class WaitAwaiter : public MultiWaiter {
 public:
  using MultiWaiter::MultiWaiter;
  WaitResult await_resume();
};

}  // namespace detail

// Waits until the condition holds for `tasks` or the time runs out; cancels nothing. Raises
// ValueError for an empty set.
detail::WaitAwaiter wait(std::vector<TaskRef> tasks, std::optional<double> timeout = std::nullopt,
                         ReturnWhen return_when = ALL_COMPLETED);

// Waits until the first of `tasks` has ended or `event` is set, whichever comes first; cancels
// nothing and always takes a loop turn, like wait. The event is watched without a task of its own:
// however the wait ends (the waiter's cancellation included), the watch leaves the event's wait list,
// so a wait that the tasks win leaves nothing on the event and raises nothing anywhere.
detail::WaitAwaiter wait_first(std::vector<TaskRef> tasks, Event& event);

// Waits at most `seconds` for every task to end; true when they all ended in time. Cancels nothing:
// the waiter's own cancellation ends only its wait (raising Cancelled in it). Tasks that are all
// done already, or none at all, give true without suspending.
Coro<bool> wait_settled(std::vector<TaskRef> tasks, double seconds);
Coro<bool> wait_settled(TaskRef task, double seconds);

// Awaits `task` for at most `seconds`. On time-out the task is cancelled and awaited, then
// TimeoutError is raised (a task that ignores its cancellation gives its outcome instead). When the
// waiter itself is cancelled, the task is cancelled and awaited, and Cancelled is raised.
template <class T>
Coro<T> wait_for(Task<T> task, double seconds) {
  std::exception_ptr cancelled;
  try {
    detail::MultiWaiter waiter({task.ref()}, detail::MultiWaiter::Until::ALL_COMPLETED, seconds, false);
    co_await waiter;
  } catch (const Cancelled&) {
    cancelled = std::current_exception();
  }
  if (!task.done()) {
    task.cancel();
    co_await task.ref().wait_done();
    if (!cancelled && task.cancelled()) throw TimeoutError("timed out");
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_return task.result();
}

template <class T>
Coro<T> wait_for(Coro<T> coro, double seconds) {
  co_return co_await wait_for(create_task(std::move(coro)), seconds);
}

// The outcome of one task of gather_outcomes: its value or its failure (a Cancelled one included).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <>
struct Outcome<void> {
  std::exception_ptr failure;
};

// Awaits every task and returns their results in order. The first failure or cancellation of a task
// is raised at once; cancelling the gather cancels its tasks.
template <class T>
Coro<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> gather(std::vector<Task<T>> tasks) {
  std::vector<TaskRef> refs(tasks.begin(), tasks.end());
  detail::MultiWaiter waiter(std::move(refs), detail::MultiWaiter::Until::FIRST_FAILURE, std::nullopt, true);
  co_await waiter;
  if (TaskRef failed = waiter.first_failed()) std::rethrow_exception(failed.state()->failure());
  // Tasks that swallowed the passed-on cancellation must not swallow it for the waiter as well.
  if (waiter.cancel_forwarded()) throw Cancelled{};
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    std::vector<T> results;
    results.reserve(tasks.size());
    for (const auto& t : tasks) results.push_back(t.result());
    co_return results;
  }
}

// Awaits every task and returns every outcome in order (asyncio's gather with return_exceptions).
// Cancelling it cancels its tasks; it then raises Cancelled once they have all ended.
template <class T>
Coro<std::vector<Outcome<T>>> gather_outcomes(std::vector<Task<T>> tasks) {
  std::vector<TaskRef> refs(tasks.begin(), tasks.end());
  detail::MultiWaiter waiter(std::move(refs), detail::MultiWaiter::Until::ALL_COMPLETED, std::nullopt, true);
  co_await waiter;
  if (waiter.cancel_forwarded()) throw Cancelled{};
  std::vector<Outcome<T>> outcomes;
  outcomes.reserve(tasks.size());
  for (const auto& t : tasks) {
    Outcome<T> outcome;
    outcome.failure = t.state()->failure();
    if constexpr (!std::is_void_v<T>) {
      if (!outcome.failure) outcome.value.emplace(t.state()->value());
    }
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

}  // namespace kelmo::aio
