#pragma once
// Tasks: coroutines scheduled on the running event loop, with asyncio's cancellation semantics.
// A task's first step runs on a later loop turn; a task cancelled before that never runs its body.
// Cancellation is delivered at the task's next suspension point as aio::Cancelled; a task that
// catches it may go on and await again. A task that returns in the step during which its cancellation
// was requested ends cancelled all the same (one that fails keeps its failure).

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/detail/task_base.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::aio {

template <class T = void>
class Task;

namespace detail {

template <class T>
class TaskState final : public TaskBase {
 public:
  TaskState(EventLoop& loop, std::string name, Coro<T> coro)
      : TaskBase(loop, std::move(name), coro.handle()), coro_(std::move(coro)) {}

  // Only valid once the task is done without failure.
  const T& value() const { return *value_; }

 private:
  std::exception_ptr take_outcome() noexcept override {
    auto& promise = coro_.handle().promise();
    std::exception_ptr failure = promise.failure;
    if (!failure) {
      try {
        value_.emplace(std::move(*promise.value));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    coro_ = Coro<T>();
    return failure;
  }
  void drop_frame() noexcept override { coro_ = Coro<T>(); }

  Coro<T> coro_;
  std::optional<T> value_;
};

template <>
class TaskState<void> final : public TaskBase {
 public:
  TaskState(EventLoop& loop, std::string name, Coro<void> coro)
      : TaskBase(loop, std::move(name), coro.handle()), coro_(std::move(coro)) {}
  void value() const noexcept {}

 private:
  std::exception_ptr take_outcome() noexcept override {
    std::exception_ptr failure = coro_.handle().promise().failure;
    coro_ = Coro<void>();
    return failure;
  }
  void drop_frame() noexcept override { coro_ = Coro<void>(); }

  Coro<void> coro_;
};

std::string next_task_name();

// Waits until a task is done, without raising its outcome. `forward` passes the waiter's cancellation
// into the task (asyncio's `await task`); otherwise the waiter's cancellation ends the wait at once.
class DoneWaiter : public Waiter {
 public:
  DoneWaiter(std::shared_ptr<TaskBase> target, bool forward) noexcept
      : target_(std::move(target)), forward_(forward) {}
  // Only before it is awaited (as_coro moves an awaitable into its frame).
  DoneWaiter(DoneWaiter&& other) noexcept : target_(std::move(other.target_)), forward_(other.forward_) {}
  DoneWaiter(const DoneWaiter&) = delete;
  DoneWaiter& operator=(const DoneWaiter&) = delete;
  ~DoneWaiter() { disarm(); }

  bool await_ready() const noexcept { return target_->done(); }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() { running_task().raise_if_cancelled(); }

  bool forward_cancel(const std::optional<std::string>& message) override;
  void abort() override;

 protected:
  const std::shared_ptr<TaskBase>& target() const noexcept { return target_; }

 private:
  void disarm() noexcept;

  std::shared_ptr<TaskBase> target_;
  std::shared_ptr<WakeToken> token_;
  std::optional<TaskBase::CallbackId> callback_;
  bool forward_;
};

template <class T>
T task_result(const TaskState<T>& state) {
  if (!state.done()) throw InvalidStateError("Result is not set.");
  if (state.failure()) std::rethrow_exception(state.failure());
  if constexpr (!std::is_void_v<T>) {
    return state.value();
  }
}

}  // namespace detail

// A type-erased handle to one task; empty when default-constructed. Equal when naming the same task.
class TaskRef {
 public:
  TaskRef() noexcept = default;
  explicit TaskRef(std::shared_ptr<detail::TaskBase> state) noexcept : state_(std::move(state)) {}

  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  [[nodiscard]] bool done() const { return state_->done(); }
  [[nodiscard]] bool cancelled() const { return state_->cancelled(); }
  // Requests cancellation; false when the task is already done.
  bool cancel(std::optional<std::string> message = {}) const { return state_->cancel(std::move(message)); }
  // Requests cancellation only when none was requested yet: a task that handles its cancellation
  // with awaited clean-up (a device releasing a half-made open) is not interrupted by a second
  // request. False when the task is done or was already asked.
  bool cancel_once() const { return state_->cancelling() == 0 && state_->cancel({}); }
  // Cancellation requests made on the unfinished task and not withdrawn with uncancel(), also those
  // that reached it from a task awaiting it (`co_await task`, gather).
  [[nodiscard]] std::size_t cancelling() const { return state_->cancelling(); }
  // Withdraws one request (never below none) and returns how many remain. The cancellation itself is
  // not taken back.
  std::size_t uncancel() const { return state_->uncancel(); }
  [[nodiscard]] const std::string& get_name() const { return state_->name(); }
  // The failure of a finished task, null after success. Raises InvalidStateError while the task runs
  // and Cancelled for a cancelled task.
  [[nodiscard]] std::exception_ptr exception() const;
  // Runs `fn(task)` through call_soon once the task is done (also when added after that).
  detail::TaskBase::CallbackId add_done_callback(std::function<void(TaskRef)> fn) const;
  std::size_t remove_done_callback(detail::TaskBase::CallbackId id) const {
    return state_->remove_done_callback(id);
  }
  // Awaitable: waits until the task has finished, without raising its outcome and without
  // passing the waiter's cancellation on (the waiter's own cancellation still raises).
  [[nodiscard]] detail::DoneWaiter wait_done() const { return detail::DoneWaiter(state_, false); }

  [[nodiscard]] const std::shared_ptr<detail::TaskBase>& state() const noexcept { return state_; }
  friend bool operator==(const TaskRef&, const TaskRef&) = default;

 private:
  std::shared_ptr<detail::TaskBase> state_;
};

// A copyable handle to one scheduled task producing T.
template <class T>
class Task {
 public:
  Task() noexcept = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) noexcept : state_(std::move(state)) {}

  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  [[nodiscard]] bool done() const { return state_->done(); }
  [[nodiscard]] bool cancelled() const { return state_->cancelled(); }
  bool cancel(std::optional<std::string> message = {}) const { return state_->cancel(std::move(message)); }
  bool cancel_once() const { return state_->cancelling() == 0 && state_->cancel({}); }
  [[nodiscard]] std::size_t cancelling() const { return state_->cancelling(); }
  std::size_t uncancel() const { return state_->uncancel(); }
  [[nodiscard]] const std::string& get_name() const { return state_->name(); }
  [[nodiscard]] std::exception_ptr exception() const { return ref().exception(); }
  // The result of a finished task; raises its failure (the same object for every caller), Cancelled
  // for a cancelled task, InvalidStateError while it runs.
  decltype(auto) result() const {
    if constexpr (std::is_void_v<T>) {
      detail::task_result(*state_);
    } else {
      if (!state_->done()) throw InvalidStateError("Result is not set.");
      if (state_->failure()) std::rethrow_exception(state_->failure());
      return static_cast<const T&>(state_->value());
    }
  }
  detail::TaskBase::CallbackId add_done_callback(std::function<void(TaskRef)> fn) const {
    return ref().add_done_callback(std::move(fn));
  }
  std::size_t remove_done_callback(detail::TaskBase::CallbackId id) const {
    return state_->remove_done_callback(id);
  }

  [[nodiscard]] TaskRef ref() const noexcept { return TaskRef(state_); }
  operator TaskRef() const noexcept { return ref(); }  // NOLINT: a Task is a TaskRef
  friend bool operator==(const Task&, const Task&) = default;

  // Waits for the task and gives its outcome. Forwarding (`co_await task`, asyncio's `await task`):
  // the waiter's cancellation is passed into the task and the waiter keeps waiting for its outcome.
  // Shielded (`shield(task)`): the waiter's cancellation ends its wait at once.
  template <bool Forward>
  struct ResultAwaiter : detail::DoneWaiter {
    explicit ResultAwaiter(std::shared_ptr<detail::TaskState<T>> s) : DoneWaiter(s, Forward), state(std::move(s)) {}
    T await_resume() {
      detail::DoneWaiter::await_resume();
      return detail::task_result(*state);
    }
    std::shared_ptr<detail::TaskState<T>> state;
  };
  using Awaiter = ResultAwaiter<true>;
  using ShieldAwaiter = ResultAwaiter<false>;
  Awaiter operator co_await() const { return Awaiter(state_); }

  [[nodiscard]] const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Schedules `coro` as a task on the running loop; its first step runs on a later loop turn.
template <class T>
Task<T> create_task(Coro<T> coro, std::string name = {}) {
  if (!coro.valid()) throw InvalidStateError("create_task needs a coroutine");
  auto& loop = detail::running_loop();
  if (name.empty()) name = detail::next_task_name();
  auto state = std::make_shared<detail::TaskState<T>>(loop, std::move(name), std::move(coro));
  detail::register_task(state);
  return Task<T>(std::move(state));
}

// `co_await shield(task)`: the waiter's cancellation ends its wait at once with Cancelled and leaves
// the task running; otherwise the waiter gets the task's outcome.
template <class T>
typename Task<T>::ShieldAwaiter shield(const Task<T>& task) {
  return typename Task<T>::ShieldAwaiter(task.state());
}

// The task running on this thread, if any.
std::optional<TaskRef> current_task();

}  // namespace kelmo::aio

template <>
struct std::hash<kelmo::aio::TaskRef> {
  std::size_t operator()(const kelmo::aio::TaskRef& t) const noexcept {
    return std::hash<const void*>()(t.state().get());
  }
};
