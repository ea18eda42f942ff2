#include "kelmo/aio/lock.hpp"

#include <exception>

namespace kelmo::aio {

bool Lock::try_acquire(const detail::TaskBase* acquirer) noexcept {
  // Free and nobody queued (a woken waiter stays queued until it runs): take it without suspending.
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  holder_ = acquirer != nullptr ? acquirer : detail::current_task_base();
  return true;
}

void Lock::finish_acquire(detail::ParkedWaiter& waiter) {
  if (!waiter.suspended()) return;  // await_ready took the lock
  try {
    waiter.ParkedWaiter::await_resume();
  } catch (const Cancelled&) {
    if (!locked_) waiters_.wake_head();  // a grant that raced the cancellation goes to the next
    throw;
  }
  locked_ = true;
  holder_ = waiter.task();
}

void Lock::release() {
  if (!locked_) throw StateError("Lock is not acquired.");
  locked_ = false;
  holder_ = nullptr;
  waiters_.wake_head();
}

Coro<void> Condition::wait() {
  if (!lock_->locked()) throw StateError("cannot wait on un-acquired lock");
  lock_->release();
  std::exception_ptr failure;
  detail::ParkedWaiter waiter(waiters_);
  try {
    co_await waiter;
  } catch (...) {
    failure = std::current_exception();
  }
  // The lock is taken back before returning, even when cancelled meanwhile.
  while (true) {
    try {
      co_await Lock::AcquireAwaiter(*lock_, waiter.task());  // this task parked above
      break;
    } catch (const Cancelled&) {
      if (!failure) failure = std::current_exception();  // raised once the lock is held again
    }
  }
  // A notified waiter that ends with a failure has not acted on its notification: pass it on.
  if (failure && waiter.woken()) waiters_.wake(1);
  if (failure) std::rethrow_exception(failure);
}

void Condition::notify(std::size_t n) {
  if (!lock_->locked()) throw StateError("cannot notify on un-acquired lock");
  waiters_.wake(n);
}

void Condition::notify_all() {
  if (!lock_->locked()) throw StateError("cannot notify on un-acquired lock");
  waiters_.wake_all();
}

}  // namespace kelmo::aio
