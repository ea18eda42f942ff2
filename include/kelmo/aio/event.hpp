#pragma once
// Event: a flag that tasks can wait for; set() wakes every waiter.

#include <coroutine>
#include <vector>

#include "kelmo/aio/detail/task_base.hpp"

namespace kelmo::aio {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Sets the flag and wakes every waiting task.
  void set();
  // Clears the flag; later waits suspend again.
  void clear() noexcept { set_ = false; }
  [[nodiscard]] bool is_set() const noexcept { return set_; }

  // Awaitable: completes at once when the flag is set, else when set() is next called.
  class WaitAwaiter : public detail::Waiter {
   public:
    explicit WaitAwaiter(Event& event) noexcept : event_(&event) {}
    WaitAwaiter(const WaitAwaiter&) = delete;
    WaitAwaiter& operator=(const WaitAwaiter&) = delete;
    ~WaitAwaiter();
    bool await_ready() const noexcept { return event_->set_; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume();
    void abort() override;

   private:
    friend class Event;
    Event* event_;
    detail::TaskBase* task_ = nullptr;
    bool queued_ = false;
  };
  [[nodiscard]] WaitAwaiter wait() noexcept { return WaitAwaiter(*this); }

 private:
  void remove(WaitAwaiter* waiter) noexcept;

  bool set_ = false;
  std::vector<WaitAwaiter*> waiters_;
};

}  // namespace kelmo::aio
