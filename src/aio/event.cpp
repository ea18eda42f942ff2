/*
 * Lets any number of tasks wait until an event is set. Each wait queues its awaiter on the event;
 * `set` wakes them all once, and the queue entry is dropped when the awaiter aborts or is
 * destroyed.
 */
#include "kelmo/aio/event.hpp"

#include <algorithm>

namespace kelmo::aio {

Event::~Event() {
  // Awaiters that outlive the event see a null event and skip removing themselves.
  for (auto* waiter : waiters_) waiter->event_ = nullptr;
}

void Event::set() {
  if (set_) return;
  set_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // Clearing `queued_` first spares each awaiter's destructor and `abort` a search of a list it
  // has already left.
  for (auto* waiter : waiters) {
    waiter->queued_ = false;
    waiter->task_->wake();
  }
}

void Event::remove(WaitAwaiter* waiter) noexcept {
  if (auto it = std::find(waiters_.begin(), waiters_.end(), waiter); it != waiters_.end()) waiters_.erase(it);
}

Event::WaitAwaiter::~WaitAwaiter() {
  if (queued_ && event_ != nullptr) event_->remove(this);
}

void Event::WaitAwaiter::await_suspend(std::coroutine_handle<> h) {
  task_ = &detail::running_task();
  task_->suspend(h, this);
  event_->waiters_.push_back(this);
  queued_ = true;
}

void Event::WaitAwaiter::await_resume() {
  // `task_` is set only in `await_suspend`, so a wait that never suspended raises nothing.
  if (task_ != nullptr) task_->raise_if_cancelled();
}

// Runs on cancellation: leaves the queue and wakes the task, whose resumption raises the
// cancellation.
void Event::WaitAwaiter::abort() {
  if (queued_) {
    queued_ = false;
    if (event_ != nullptr) event_->remove(this);
  }
  task_->wake();
}

}  // namespace kelmo::aio
