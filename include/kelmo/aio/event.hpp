#pragma once
// Event: a flag that tasks can wait for; set() wakes every waiter.

#include <coroutine>
#include <memory>
#include <utility>

#include "kelmo/aio/detail/task_base.hpp"
#include "kelmo/aio/detail/wait_list.hpp"

namespace kelmo::aio {

namespace detail {
class EventWatch;
}  // namespace detail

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
  friend class detail::EventWatch;
  friend struct EventTestAccess;
  bool set_ = false;
  detail::WaitList waiters_;
};

namespace detail {

// A wait on an Event that is no task: set() fires the token, which wakes the task that owns it.
// Withdrawing the watch (or destroying it) takes it off the event's wait list, so a wait that ended
// another way leaves nothing behind on the event. Fires at once when the event is already set.
class EventWatch final : public ListedWaiter {
 public:
  EventWatch(Event& event, std::shared_ptr<WakeToken> token) : ListedWaiter(event.waiters_), token_(std::move(token)) {
    if (event.set_) {
      token_->fire();
    } else {
      enlist();
    }
  }
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;
  ~EventWatch() = default;

  void withdraw() noexcept { leave(); }

 private:
  void notify() override { token_->fire(); }
  std::shared_ptr<WakeToken> token_;
};

}  // namespace detail

}  // namespace kelmo::aio
