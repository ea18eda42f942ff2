/*
 * Suspends the running task until a set of tasks meets a completion rule, a timeout expires or an
 * event is set, whichever comes first. MultiWaiter keeps all its state in a heap MultiWaitState,
 * which per-task done callbacks reach through a raw pointer guarded by a shared WakeToken.
 * await_suspend arms the callbacks, the optional timer and the optional event watch. await_resume
 * and the destructor disarm them, so a late callback or timer handler finds the token unarmed and
 * does nothing. wait, wait_first and wait_settled build on it, and WaitAwaiter splits the tasks
 * into done and pending on resume.
 */
#include "kelmo/aio/wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>

#include "kelmo/aio/event.hpp"
#include "kelmo/aio/loop.hpp"

namespace kelmo::aio {
namespace detail {

struct MultiWaitState {
  std::vector<TaskRef> tasks;
  MultiWaiter::Until until;
  std::optional<double> timeout;
  bool forward;
  bool forwarded = false;
  // Tasks not yet finished: set to the task count in await_suspend, and each done callback lowers
  // it by one.
  std::size_t remaining = 0;
  TaskRef first_failed;
  std::shared_ptr<WakeToken> token;
  // Parallel to tasks by index, because await_suspend pushes one callback per task in task order;
  // disarm relies on this pairing.
  std::vector<TaskBase::CallbackId> callbacks;
  std::unique_ptr<boost::asio::steady_timer> timer;
  Event* event = nullptr;
  std::optional<EventWatch> watch;

  // Decides whether one finished task ends the wait early; ALL_COMPLETED never does, so there only
  // remaining reaching zero fires the token.
  bool satisfied_by(const TaskBase& finished) const {
    switch (until) {
      case MultiWaiter::Until::FIRST_COMPLETED:
        return true;
      case MultiWaiter::Until::FIRST_EXCEPTION:  // a cancelled task is no exception here
        return !finished.cancelled() && finished.failure() != nullptr;
      case MultiWaiter::Until::FIRST_FAILURE:
        return finished.failure() != nullptr;
      case MultiWaiter::Until::ALL_COMPLETED:
        return false;
    }
    return false;
  }

  // Clearing armed first makes any callback or timer handler that still runs return at once;
  // clearing callbacks lets the destructor call this again after await_resume without removing
  // anything twice.
  void disarm() {
    if (token) token->armed = false;
    for (std::size_t i = 0; i < callbacks.size(); ++i) tasks[i].remove_done_callback(callbacks[i]);
    callbacks.clear();
    if (timer) timer->cancel();
    watch.reset();
  }
};

MultiWaiter::MultiWaiter(std::vector<TaskRef> tasks, Until until, std::optional<double> timeout, bool forward,
                         Event* event)
    : state_(std::make_unique<MultiWaitState>()) {
  state_->tasks = std::move(tasks);
  state_->event = event;
  state_->until = until;
  state_->timeout = timeout;
  state_->forward = forward;
}

MultiWaiter::MultiWaiter(MultiWaiter&&) noexcept = default;

// A moved-from waiter has no state and disarms nothing.
MultiWaiter::~MultiWaiter() {
  if (state_) state_->disarm();
}

bool MultiWaiter::await_ready() const noexcept {
  // gather over finished tasks needs no suspension; a plain wait always takes a loop turn.
  if (!state_->forward) return false;
  for (const auto& task : state_->tasks) {
    // Under FIRST_FAILURE a task that already failed ends the wait before suspending, and the
    // first one seen is recorded.
    if (task.done() && task.state()->failure() && state_->until == Until::FIRST_FAILURE) {
      if (!state_->first_failed) state_->first_failed = task;
      return true;
    }
  }
  for (const auto& task : state_->tasks) {
    if (!task.done()) return false;
  }
  return true;
}

void MultiWaiter::await_suspend(std::coroutine_handle<> h) {
  TaskBase& waiting = running_task();
  waiting.suspend(h, this);
  auto& st = *state_;
  // The token holds the waiting task, so firing it from any source wakes that task.
  st.token = std::make_shared<WakeToken>(WakeToken{waiting.shared_from_this()});
  st.remaining = st.tasks.size();
  // A raw pointer, not the owner, goes into each callback; it is only dereferenced while the token
  // is armed, and disarm runs before the state is destroyed.
  MultiWaitState* raw = state_.get();
  for (const auto& task : st.tasks) {
    // The token guards the state: once disarmed, a late callback touches nothing else.
    st.callbacks.push_back(task.state()->add_done_callback([token = st.token, raw, task] {
      if (!token->armed) return;
      --raw->remaining;
      if (task.state()->failure() && !raw->first_failed) raw->first_failed = task;
      // Example with FIRST_EXCEPTION and three tasks: a first task that ends cancelled leaves
      // remaining at 2 and does not fire; a second that raises fires at once.
      if (raw->remaining == 0 || raw->satisfied_by(*task.state())) token->fire();
    }));
  }
  if (st.timeout) {
    st.timer = std::make_unique<boost::asio::steady_timer>(waiting.loop().context());
    // Zero, negative or NaN timeouts fire on the next loop turn; very large ones are capped at 1e9
    // seconds so the conversion to the clock's duration stays in range.
    st.timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*st.timeout > 0 ? std::min(*st.timeout, 1e9) : 0.0)));  // NaN: at once
    st.timer->async_wait([token = st.token](const boost::system::error_code& ec) {
      // Cancelling the timer in disarm delivers an error code, so only a real expiry fires the
      // token.
      if (!ec) token->fire();
    });
  }
  if (st.event != nullptr) st.watch.emplace(*st.event, st.token);
}

void MultiWaiter::await_resume() {
  // Disarming before the cancellation check leaves no callbacks registered even when this throws.
  state_->disarm();
  if (auto* task = current_task_base()) task->raise_if_cancelled();
}

bool MultiWaiter::forward_cancel(const std::optional<std::string>& message) {
  if (!state_->forward) return false;
  bool any = false;
  // The cancel is written first so it runs for every task instead of stopping at the first
  // success.
  for (const auto& task : state_->tasks) any = task.cancel(message) || any;
  if (any) state_->forwarded = true;
  return any;
}

void MultiWaiter::abort() {
  // For a non-forwarding waiter the wake goes straight to the task after disarm, since the
  // disarmed token no longer fires.
  if (state_->forward) return;  // the tasks' own ends wake the waiter
  auto token = state_->token;
  state_->disarm();
  token->task->wake();
}

bool MultiWaiter::cancel_forwarded() const noexcept { return state_->forwarded; }
TaskRef MultiWaiter::first_failed() const noexcept { return state_->first_failed; }
const std::vector<TaskRef>& MultiWaiter::tasks() const noexcept { return state_->tasks; }

WaitResult WaitAwaiter::await_resume() {
  MultiWaiter::await_resume();
  WaitResult result;
  // A task that finished after the wake still counts as done here.
  for (const auto& task : tasks()) (task.done() ? result.done : result.pending).push_back(task);
  return result;
}

}  // namespace detail

detail::WaitAwaiter wait(std::vector<TaskRef> tasks, std::optional<double> timeout, ReturnWhen return_when) {
  // An empty set is rejected, since otherwise no callback would ever fire and only a timeout could
  // end the wait.
  if (tasks.empty()) throw ValueError("Set of Tasks/Futures is empty.");
  using Until = detail::MultiWaiter::Until;
  // Any value other than FIRST_COMPLETED and FIRST_EXCEPTION maps to ALL_COMPLETED.
  const Until until = return_when == FIRST_COMPLETED   ? Until::FIRST_COMPLETED
                      : return_when == FIRST_EXCEPTION ? Until::FIRST_EXCEPTION
                                                       : Until::ALL_COMPLETED;
  return detail::WaitAwaiter(std::move(tasks), until, timeout, false);
}

detail::WaitAwaiter wait_first(std::vector<TaskRef> tasks, Event& event) {
  // Ends on the first finished task or when the event is set, with no timeout.
  return detail::WaitAwaiter(std::move(tasks), detail::MultiWaiter::Until::FIRST_COMPLETED, std::nullopt, false, &event);
}

namespace {
bool all_done(const std::vector<TaskRef>& tasks) {
  return std::all_of(tasks.begin(), tasks.end(), [](const TaskRef& task) { return task.done(); });
}
}  // namespace

Coro<bool> wait_settled(std::vector<TaskRef> tasks, double seconds) {
  // A non-forwarding waiter always suspends, so already finished tasks are answered here without a
  // loop turn.
  if (all_done(tasks)) co_return true;
  detail::MultiWaiter waiter(std::move(tasks), detail::MultiWaiter::Until::ALL_COMPLETED, seconds, false);
  co_await waiter;
  // True only if every task finished before the timeout; false means at least one is still
  // running.
  co_return all_done(waiter.tasks());
}

Coro<bool> wait_settled(TaskRef task, double seconds) {
  std::vector<TaskRef> tasks{std::move(task)};
  return wait_settled(std::move(tasks), seconds);
}

}  // namespace kelmo::aio
