#pragma once
// A FIFO list of parked tasks (and of event watches), the building block of Event, Lock, Condition
// and Queue.

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <utility>

#include "kelmo/aio/detail/task_base.hpp"

namespace kelmo::aio::detail {

class WaitList;

// One entry of a WaitList, woken in FIFO order. A woken entry stays listed until it leaves, so owners
// can tell a granted-but-not-yet-running waiter from an empty list.
class ListedWaiter {
 public:
  explicit ListedWaiter(WaitList& list) noexcept : list_(&list) {}
  // Only before it is listed.
  ListedWaiter(ListedWaiter&& other) noexcept : list_(other.list_) {}
  ListedWaiter(const ListedWaiter&) = delete;
  ListedWaiter& operator=(const ListedWaiter&) = delete;

  // True when this entry was woken by its list (rather than having left it otherwise).
  [[nodiscard]] bool woken() const noexcept { return woken_; }

 protected:
  ~ListedWaiter() { leave(); }
  void enlist();
  // Leaves the list (a no-op once left, or once the list is gone).
  void leave() noexcept;
  // Runs once when the list wakes this entry; must not touch the list.
  virtual void notify() = 0;

 private:
  friend class WaitList;
  WaitList* list_;
  bool listed_ = false;
  bool woken_ = false;
};

// One task parked in a WaitList until woken or cancelled.
class ParkedWaiter : public Waiter, public ListedWaiter {
 public:
  explicit ParkedWaiter(WaitList& list) noexcept : ListedWaiter(list) {}
  // Only before it is awaited (as_coro moves an awaitable into its frame).
  ParkedWaiter(ParkedWaiter&& other) noexcept : ListedWaiter(std::move(other)) {}
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;
  ~ParkedWaiter() = default;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  // Raises Cancelled when the task was cancelled, also after a wake-up that raced the cancellation.
  void await_resume();
  void abort() override;

  // True once the waiter has suspended (false when await_ready let it through).
  [[nodiscard]] bool suspended() const noexcept { return task_ != nullptr; }
  // The task that suspended here, or null.
  [[nodiscard]] TaskBase* task() const noexcept { return task_; }

 private:
  void notify() override;
  TaskBase* task_ = nullptr;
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
  friend class ListedWaiter;
  void remove(ListedWaiter* waiter) noexcept;
  std::deque<ListedWaiter*> waiters_;
};

}  // namespace kelmo::aio::detail
