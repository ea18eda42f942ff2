#pragma once
// The type-erased state of one scheduled task and its driver. Internal to the async layer.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmo::aio {
class EventLoop;
class TaskRef;
}  // namespace kelmo::aio

namespace kelmo::aio::detail {

// What a suspended task waits on. Cancel() consults it.
class Waiter {
 public:
  // Passes the cancellation on to the awaited work (awaiting another task). True when it did: the
  // waiting task then keeps waiting and takes the awaited work's outcome.
  virtual bool forward_cancel(const std::optional<std::string>& /*message*/) { return false; }
  // Ends the wait early; the implementation must make sure the task is woken exactly once.
  virtual void abort() = 0;

 protected:
  ~Waiter() = default;
};

class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  TaskBase(EventLoop& loop, std::string name, std::coroutine_handle<> root);
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;
  virtual ~TaskBase();

  [[nodiscard]] EventLoop& loop() const noexcept { return *loop_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_; }
  // The stored failure (a Cancelled one for a cancelled task); null after success or while running.
  [[nodiscard]] const std::exception_ptr& failure() const noexcept { return failure_; }

  bool cancel(std::optional<std::string> message);
  // Cancellation requests made and not withdrawn (asyncio's cancelling()); forwarded ones count too.
  [[nodiscard]] std::size_t cancelling() const noexcept { return cancel_requests_; }
  // Withdraws one request, never going below none; returns how many remain.
  std::size_t uncancel() noexcept;

  using CallbackId = std::size_t;
  // Runs `fn` through call_soon once the task is done (at once scheduled if it already is).
  CallbackId add_done_callback(std::function<void()> fn);
  std::size_t remove_done_callback(CallbackId id);

  // ---- used by awaiters running inside this task --------------------------------------------
  // Records where to resume and what the task now waits on; the awaiter then returns to the driver.
  void suspend(std::coroutine_handle<> resume_point, Waiter* waiter) noexcept {
    resume_point_ = resume_point;
    waiter_ = waiter;
  }
  // Hands the next coroutine to run to the driver loop (constant stack for chains of awaits).
  void hand_off(std::coroutine_handle<> next) noexcept { next_ = next; }
  // Schedules the next step on the loop (at most once); the current wait is over.
  void wake();
  // Called by every suspension point on resumption: raises Cancelled when a cancellation is due.
  void raise_if_cancelled();

  void start();                      // schedules the first step
  void destroy_unfinished() noexcept;  // loop teardown: drop the frame without running it

 protected:
  // Moves the finished root coroutine's outcome into the task; returns its failure (null on success).
  virtual std::exception_ptr take_outcome() noexcept = 0;
  virtual void drop_frame() noexcept = 0;

 private:
  void step();
  void finish(std::exception_ptr failure);
  void finish_cancelled_after_last_step();
  void cancel_waiter();

  EventLoop* loop_;
  std::string name_;
  std::coroutine_handle<> root_;
  std::coroutine_handle<> resume_point_;
  std::coroutine_handle<> next_;
  Waiter* waiter_ = nullptr;
  bool started_ = false;
  bool scheduled_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool must_cancel_ = false;
  bool raise_on_resume_ = false;
  std::size_t cancel_requests_ = 0;
  std::optional<std::string> cancel_message_;
  std::exception_ptr failure_;
  CallbackId next_callback_id_ = 0;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
};

// Wakes a task at most once, and never once disarmed: a done callback may already be on the loop's
// queue when the wait it served has ended for another reason.
struct WakeToken {
  std::shared_ptr<TaskBase> task;
  bool armed = true;
  void fire() {
    if (armed) {
      armed = false;
      task->wake();
    }
  }
};

// The task whose step is running on this thread, or null.
TaskBase* current_task_base() noexcept;
// The same, but raises a StateError outside a task (awaiting needs a task).
TaskBase& running_task();
// Registers a new task with the running loop and schedules its first step.
void register_task(const std::shared_ptr<TaskBase>& task);
EventLoop& running_loop();

}  // namespace kelmo::aio::detail
