/*
 * Keeps suspended waiters in arrival order and wakes them from the front. Each waiter is marked
 * woken before notify, so it is notified at most once, and it stays listed until its own leave or
 * remove takes it out. Destroying the list clears each waiter's list pointer, so a later leave
 * does nothing.
 */
#include "kelmo/aio/detail/wait_list.hpp"

namespace kelmo::aio::detail {

void ListedWaiter::enlist() {
  list_->waiters_.push_back(this);
  listed_ = true;
}

void ListedWaiter::leave() noexcept {
  // A null list means the WaitList was destroyed first and has nothing left to remove from.
  if (listed_ && list_ != nullptr) list_->remove(this);
}

void ParkedWaiter::await_suspend(std::coroutine_handle<> h) {
  task_ = &running_task();
  task_->suspend(h, this);
  enlist();
}

void ParkedWaiter::await_resume() {
  leave();
  if (task_ != nullptr) task_->raise_if_cancelled();
}

void ParkedWaiter::abort() {
  leave();
  task_->wake();
}

void ParkedWaiter::notify() { task_->wake(); }

WaitList::~WaitList() {
  for (auto* waiter : waiters_) waiter->list_ = nullptr;
}

bool WaitList::wake_first() { return wake(1) == 1; }

void WaitList::wake_head() {
  // Only the front waiter is considered: if it is already woken, nobody is, even when later
  // waiters are not.
  if (waiters_.empty() || waiters_.front()->woken_) return;
  waiters_.front()->woken_ = true;
  waiters_.front()->notify();
}

// Wakes up to n waiters not yet woken, in order, and returns how many it woke.
std::size_t WaitList::wake(std::size_t n) {
  std::size_t woken = 0;
  for (auto* waiter : waiters_) {
    if (woken == n) break;
    if (waiter->woken_) continue;
    waiter->woken_ = true;
    waiter->notify();
    ++woken;
  }
  return woken;
}

void WaitList::remove(ListedWaiter* waiter) noexcept {
  waiter->listed_ = false;
  if (auto it = std::find(waiters_.begin(), waiters_.end(), waiter); it != waiters_.end()) waiters_.erase(it);
}

}  // namespace kelmo::aio::detail
