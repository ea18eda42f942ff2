/*
 * Suspends the running task for a number of seconds on a steady_timer of its loop. Non-positive or
 * NaN durations yield for one loop turn instead. Cancelling the task cancels the timer, whose
 * handler wakes the task, and resumption then raises the cancellation.
 */
#include "kelmo/aio/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>

#include "kelmo/aio/loop.hpp"

namespace kelmo::aio::detail {

struct SleepTimer {
  explicit SleepTimer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

SleepAwaiter::SleepAwaiter(SleepAwaiter&&) noexcept = default;
SleepAwaiter::~SleepAwaiter() = default;

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  TaskBase& task = running_task();
  // `!(seconds_ > 0)` also catches NaN.
  if (!(seconds_ > 0)) {  // one loop turn; a cancellation meanwhile is raised on resumption
    task.suspend(h, nullptr);
    task.wake();
    return;
  }
  timer_ = std::make_shared<SleepTimer>(task.loop().context());
  timer_->timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(seconds_, 1e9))));
  task.suspend(h, this);
  // Wakes on expiry and on cancellation alike; the captured shared_ptr keeps the task alive until
  // the handler runs.
  timer_->timer.async_wait([task = task.shared_from_this()](const boost::system::error_code&) { task->wake(); });
}

void SleepAwaiter::await_resume() { running_task().raise_if_cancelled(); }

// The timer's handler runs with operation_aborted and wakes the task.
void SleepAwaiter::abort() { timer_->timer.cancel(); }

}  // namespace kelmo::aio::detail
