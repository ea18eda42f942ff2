#pragma once
// A FIFO list of parked tasks, the building block of Event, Lock, Condition and Queue.

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <deque>

#include "kelmo/aio/detail/task_base.hpp"

namespace kelmo::aio::detail {

class WaitList;

// One task parked in a WaitList until woken or cancelled. A woken waiter stays listed until it
// resumes, so owners can tell a granted-but-not-yet-running waiter from an empty list.
class ParkedWaiter : public Waiter {
 public:
  explicit ParkedWaiter(WaitList& list) noexcept : list_(&list) {}
  // Only before it is awaited (as_coro moves an awaitable into its frame).
  ParkedWaiter(ParkedWaiter&& other) noexcept : list_(other.list_) {}
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;
  ~ParkedWaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  // Raises Cancelled when the task was cancelled, also after a wake-up that raced the cancellation.
  void await_resume();
  void abort() override;

  // True when this waiter was woken by its list (rather than by a cancellation).
  [[nodiscard]] bool woken() const noexcept { return woken_; }
  // True once the waiter has suspended (false when await_ready let it through).
  [[nodiscard]] bool suspended() const noexcept { return task_ != nullptr; }
  // The task that suspended here, or null.
  [[nodiscard]] TaskBase* task() const noexcept { return task_; }

 private:
  friend class WaitList;
  WaitList* list_;
  TaskBase* task_ = nullptr;
  bool listed_ = false;
  bool woken_ = false;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Wakes the first waiter not yet woken; false when there is none.
  bool wake_first();
  // Wakes the head of the list unless it is already woken (a lock hands on one grant at a time).
  void wake_head();
  // Wakes up to n waiters not yet woken; returns how many.
  std::size_t wake(std::size_t n);
  void wake_all() { wake(waiters_.size()); }
  // True when no waiter is listed (woken waiters stay listed until they resume).
  [[nodiscard]] bool empty() const noexcept { return waiters_.empty(); }

 private:
  friend class ParkedWaiter;
  void remove(ParkedWaiter* waiter) noexcept;
  std::deque<ParkedWaiter*> waiters_;
};

}  // namespace kelmo::aio::detail
