/*
 * Drives coroutine tasks one step at a time: each `wake` posts a single `step` to the loop, which
 * resumes the coroutine chain with the task made current. A cancellation is forwarded to the
 * awaited operation when that operation accepts it; otherwise it is flagged and the wait is
 * aborted, and the next step turns the flag into a `Cancelled` raised from the first
 * `await_resume`. `finish` records the outcome, posts the done callbacks and unregisters the task
 * from its loop. `DoneWaiter` awaits another task's completion through such a callback.
 */
#include "kelmo/aio/task.hpp"

#include <atomic>
#include <string>

#include "kelmo/aio/loop.hpp"

namespace kelmo::aio {
namespace detail {

namespace {
// Non-null only during a `step`, which sets it through `CurrentTask`.
thread_local TaskBase* tl_current_task = nullptr;
std::atomic<unsigned long> task_counter{0};

// Makes a task current for the duration of one step.
class CurrentTask {
 public:
  explicit CurrentTask(TaskBase* task) noexcept : previous_(std::exchange(tl_current_task, task)) {}
  ~CurrentTask() { tl_current_task = previous_; }
  CurrentTask(const CurrentTask&) = delete;
  CurrentTask& operator=(const CurrentTask&) = delete;

 private:
  TaskBase* previous_;
};
}  // namespace

TaskBase* current_task_base() noexcept { return tl_current_task; }

TaskBase& running_task() {
  if (tl_current_task == nullptr) throw StateError("no running task: awaiting needs a task");
  return *tl_current_task;
}

void raise_empty_coro() { throw StateError("awaited an empty coroutine (a Coro that holds no coroutine)"); }

// Shared by all threads; the pre-increment makes the first name "Task-1".
std::string next_task_name() { return "Task-" + std::to_string(++task_counter); }

void register_task(const std::shared_ptr<TaskBase>& task) {
  // The loop holds the task before its first step is posted; on a closing loop `add_task` throws,
  // so `start` is never reached.
  task->loop().add_task(task);
  task->start();
}

TaskBase::TaskBase(EventLoop& loop, std::string name, std::coroutine_handle<> root)
    : loop_(&loop), name_(std::move(name)), root_(root) {}

TaskBase::~TaskBase() = default;

void TaskBase::start() { wake(); }

void TaskBase::wake() {
  // Any wake ends the current wait, so later cancellations are no longer routed to that waiter.
  waiter_ = nullptr;
  // Several wakes before the step runs give one step.
  if (scheduled_ || done_) return;
  scheduled_ = true;
  loop_->call_soon([self = shared_from_this()] { self->step(); });
}

void TaskBase::raise_if_cancelled() {
  if (!raise_on_resume_) return;
  raise_on_resume_ = false;
  // Cleared first so only one `await_resume` raises, carrying the message once.
  throw Cancelled{std::exchange(cancel_message_, std::nullopt)};
}

bool TaskBase::cancel(std::optional<std::string> message) {
  if (done_) return false;
  ++cancel_requests_;
  // When the waiter forwards (say, to an awaited task), only the target is cancelled; this task
  // resumes with the target's outcome.
  if (waiter_ != nullptr && waiter_->forward_cancel(message)) return true;
  must_cancel_ = true;
  cancel_message_ = std::move(message);
  // Aborting wakes the task, and its next step raises the cancellation.
  if (waiter_ != nullptr) std::exchange(waiter_, nullptr)->abort();
  return true;
}

std::size_t TaskBase::uncancel() noexcept {
  // Never goes below zero; returns what remains.
  if (cancel_requests_ > 0) --cancel_requests_;
  return cancel_requests_;
}

void TaskBase::cancel_waiter() {
  // A cancellation requested while the task ran reaches the wait it has just entered.
  if (waiter_->forward_cancel(cancel_message_)) {
    must_cancel_ = false;
    cancel_message_.reset();
    return;
  }
  std::exchange(waiter_, nullptr)->abort();
}

void TaskBase::step() {
  scheduled_ = false;
  if (done_) return;
  const auto keep_alive = shared_from_this();
  std::coroutine_handle<> next;
  if (!started_) {
    started_ = true;
    // The frame is dropped unrun and the outcome is `Cancelled` with the stored message.
    if (must_cancel_) {  // cancelled before its first step: the body never runs
      drop_frame();
      finish(std::make_exception_ptr(Cancelled{std::exchange(cancel_message_, std::nullopt)}));
      return;
    }
    next = root_;
  } else {
    next = std::exchange(resume_point_, nullptr);
    // The pending cancellation is raised by the first `await_resume` this step reaches.
    if (must_cancel_) {
      must_cancel_ = false;
      raise_on_resume_ = true;
    }
  }
  {
    CurrentTask current(this);
    // A resumed coroutine may leave a handle in `next_`, which is resumed within the same step
    // without going back to the loop.
    while (next) {
      next_ = nullptr;
      next.resume();
      next = std::exchange(next_, nullptr);
    }
  }
  // An unconsumed raise must not carry into a later step.
  raise_on_resume_ = false;
  if (root_.done()) {
    if (must_cancel_) [[unlikely]] {
      finish_cancelled_after_last_step();
    } else {
      finish(take_outcome());
    }
    return;
  }
  // A cancellation that arrived during this step reaches the wait the task just entered.
  if (must_cancel_ && waiter_ != nullptr) cancel_waiter();
}

// A cancellation requested during the last step still ends the task, unless the body failed.
void TaskBase::finish_cancelled_after_last_step() {
  std::exception_ptr failure = take_outcome();
  // Example: the body returned normally but was cancelled during that step, so the outcome is
  // `Cancelled`; a body that threw keeps its own exception.
  if (!failure) failure = std::make_exception_ptr(Cancelled{std::exchange(cancel_message_, std::nullopt)});
  must_cancel_ = false;
  finish(std::move(failure));
}

void TaskBase::finish(std::exception_ptr failure) {
  done_ = true;
  root_ = nullptr;
  waiter_ = nullptr;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Cancelled&) {
      // Only a `Cancelled` outcome marks the task cancelled.
      cancelled_ = true;
    } catch (...) {  // an ordinary failure: kept as the task's outcome
    }
  }
  failure_ = std::move(failure);
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  // Callbacks are posted, never run inline, so none of them runs inside `finish`.
  for (auto& [id, fn] : callbacks) loop_->call_soon(std::move(fn));
  // May drop the loop's reference; the caller's `keep_alive` covers the rest of the step.
  loop_->remove_task(this);
}

// Used when the loop is destroyed: callbacks are discarded unrun, and the loop entry is left for
// the caller.
void TaskBase::destroy_unfinished() noexcept {
  if (done_) return;
  drop_frame();
  done_ = true;
  cancelled_ = true;
  root_ = nullptr;
  waiter_ = nullptr;
  callbacks_.clear();
}

TaskBase::CallbackId TaskBase::add_done_callback(std::function<void()> fn) {
  const CallbackId id = ++next_callback_id_;
  // Ids start at 1; on a finished task the callback is posted rather than run inline.
  if (done_) {
    loop_->call_soon(std::move(fn));
  } else {
    callbacks_.emplace_back(id, std::move(fn));
  }
  return id;
}

std::size_t TaskBase::remove_done_callback(CallbackId id) {
  // Returns how many were removed: 0 once the callback has been handed to the loop.
  return std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

// ---- DoneWaiter ------------------------------------------------------------------------------

void DoneWaiter::await_suspend(std::coroutine_handle<> h) {
  TaskBase& waiting = running_task();
  waiting.suspend(h, this);
  token_ = std::make_shared<WakeToken>(WakeToken{waiting.shared_from_this()});
  // The shared token lets `disarm` reach a callback already posted by `finish`, which can no
  // longer be removed from the list.
  callback_ = target_->add_done_callback([token = token_] { token->fire(); });
}

bool DoneWaiter::forward_cancel(const std::optional<std::string>& message) {
  // Forwards only for forwarding waits, and only while the target still accepts cancellation.
  return forward_ && target_->cancel(message);
}

void DoneWaiter::abort() {
  // Forwarding waits end with the target's outcome, whose wake-up is already on its way.
  if (forward_) return;
  auto token = token_;
  disarm();
  token->task->wake();
}

void DoneWaiter::disarm() noexcept {
  if (token_) token_->armed = false;
  if (callback_) target_->remove_done_callback(*std::exchange(callback_, std::nullopt));
}

}  // namespace detail

std::exception_ptr TaskRef::exception() const {
  // Raises before completion; for a cancelled task it rethrows the `Cancelled` instead of
  // returning it.
  if (!state_->done()) throw InvalidStateError("Exception is not set.");
  if (state_->cancelled()) std::rethrow_exception(state_->failure());
  return state_->failure();
}

detail::TaskBase::CallbackId TaskRef::add_done_callback(std::function<void(TaskRef)> fn) const {
  // The captured TaskRef keeps the task's state alive until the callback runs.
  return state_->add_done_callback([fn = std::move(fn), self = *this] { fn(self); });
}

std::optional<TaskRef> current_task() {
  auto* task = detail::current_task_base();
  // Empty outside a step.
  if (task == nullptr) return std::nullopt;
  return TaskRef(task->shared_from_this());
}

}  // namespace kelmo::aio
