#pragma once
// Lock (first come, first served) and Condition, with asyncio's semantics.

#include <coroutine>
#include <cstddef>
#include <utility>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/detail/wait_list.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::aio {

class Lock;

// Releases its lock when destroyed (`async with lock:`); obtained from `co_await lock.scoped()`.
// It guards the hold of the task that acquired through it, and releases only while that task still
// holds the lock: a task parked in Condition::wait has given its hold up, and a lock that another
// task released (any task may) and took is that task's. Never throws.
class [[nodiscard]] LockGuard {
 public:
  // Guards the lock's current hold.
  explicit LockGuard(Lock& lock) noexcept;
  LockGuard(LockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), task_(other.task_) {}
  LockGuard& operator=(LockGuard&&) = delete;
  LockGuard(const LockGuard&) = delete;
  ~LockGuard() { release(); }
  // Releases early (when its task still holds the lock); the destructor then does nothing.
  void release() noexcept;

 private:
  Lock* lock_;
  const detail::TaskBase* task_;
};

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Awaitable acquisition, granted in arrival order. A waiter cancelled while waiting leaves the
  // queue; one cancelled after being granted passes the grant on, so no wake-up is lost.
  class AcquireAwaiter : public detail::ParkedWaiter {
   public:
    explicit AcquireAwaiter(Lock& lock) noexcept : AcquireAwaiter(lock, nullptr) {}
    bool await_ready() const noexcept { return lock_->try_acquire(acquirer_); }
    void await_resume() { lock_->finish_acquire(*this); }

   protected:
    Lock* lock_;

   private:
    friend class Condition;
    // `acquirer`: the awaiting task when known beforehand, which saves looking it up.
    AcquireAwaiter(Lock& lock, const detail::TaskBase* acquirer) noexcept
        : ParkedWaiter(lock.waiters_), lock_(&lock), acquirer_(acquirer) {}
    const detail::TaskBase* acquirer_;
  };
  [[nodiscard]] AcquireAwaiter acquire() noexcept { return AcquireAwaiter(*this); }

  // `auto guard = co_await lock.scoped();` acquires and returns a guard that releases.
  class ScopedAwaiter : public AcquireAwaiter {
   public:
    using AcquireAwaiter::AcquireAwaiter;
    LockGuard await_resume() {
      AcquireAwaiter::await_resume();
      return LockGuard(*lock_);
    }
  };
  [[nodiscard]] ScopedAwaiter scoped() noexcept { return ScopedAwaiter(*this); }

  // Never suspends; any task may release. Raises StateError when the lock is not held.
  void release();
  [[nodiscard]] bool locked() const noexcept { return locked_; }

 private:
  friend class LockGuard;
  bool try_acquire(const detail::TaskBase* acquirer) noexcept;
  void finish_acquire(detail::ParkedWaiter& waiter);

  bool locked_ = false;
  const detail::TaskBase* holder_ = nullptr;  // the task that acquired it; only compared
  detail::WaitList waiters_;
};

inline LockGuard::LockGuard(Lock& lock) noexcept : lock_(&lock), task_(lock.holder_) {}
inline void LockGuard::release() noexcept {
  auto* lock = std::exchange(lock_, nullptr);
  if (lock != nullptr && lock->locked_ && lock->holder_ == task_) lock->release();
}

// Condition over a lock: wait() releases the lock (its task no longer holds it), suspends until
// notified, and takes the lock back before returning, also when cancelled (then it raises Cancelled
// holding the lock).
class Condition {
 public:
  Condition() : lock_(&own_lock_) {}
  explicit Condition(Lock& lock) : lock_(&lock) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  [[nodiscard]] Lock::AcquireAwaiter acquire() noexcept { return lock_->acquire(); }
  [[nodiscard]] Lock::ScopedAwaiter scoped() noexcept { return lock_->scoped(); }
  void release() { lock_->release(); }
  [[nodiscard]] bool locked() const noexcept { return lock_->locked(); }
  [[nodiscard]] Lock& lock() noexcept { return *lock_; }

  // Needs the lock held; raises StateError otherwise.
  Coro<void> wait();
  // Waits until predicate() is true (checked first, then after each wake-up); returns its last value.
  template <class Predicate>
  Coro<bool> wait_for(Predicate predicate) {
    bool result = static_cast<bool>(predicate());
    while (!result) {
      co_await wait();
      result = static_cast<bool>(predicate());
    }
    co_return result;
  }
  // Wakes up to n waiters; needs the lock held.
  void notify(std::size_t n = 1);
  void notify_all();

 private:
  Lock own_lock_;
  Lock* lock_;
  detail::WaitList waiters_;
};

}  // namespace kelmo::aio
