#pragma once
// Event: a flag that tasks can wait for; set() wakes every waiter.

#include <coroutine>

#include "kelmo/aio/detail/wait_list.hpp"

namespace kelmo::aio {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiting task.
  void set() {
    if (set_) return;
    set_ = true;
    waiters_.wake_all();
  }
  // Clears the flag; later waits suspend again.
  void clear() noexcept { set_ = false; }
  [[nodiscard]] bool is_set() const noexcept { return set_; }

  // Awaitable: completes at once, without suspending, when the flag is set; else when set() is next
  // called. Cancelling the waiting task raises Cancelled in it and leaves the event untouched.
  class WaitAwaiter : public detail::ParkedWaiter {
   public:
    explicit WaitAwaiter(Event& event) noexcept : ParkedWaiter(event.waiters_), event_(&event) {}
    bool await_ready() const noexcept { return event_->set_; }

   private:
    Event* event_;
  };
  [[nodiscard]] WaitAwaiter wait() noexcept { return WaitAwaiter(*this); }

 private:
  bool set_ = false;
  detail::WaitList waiters_;
};

}  // namespace kelmo::aio
