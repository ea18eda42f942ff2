#pragma once
// Future<T>: a result that one side settles and any number of tasks wait for (asyncio's Future, as
// far as the library needs it). Created on the running loop; copies share one state and compare
// equal only to copies of the same future. Loop thread only.
//
// A settler checks done() and settles without suspending in between, so exactly one outcome stands.
// `co_await future` gives the result; a waiter that is cancelled while it waits cancels the future,
// so every other waiter gets Cancelled too. `wait_done()` is the wait whose cancellation ends only
// that wait.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelmo/aio/detail/wait_list.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/loop.hpp"

namespace kelmo::aio {

template <class T>
class Future;

namespace detail {

template <class T>
struct FutureState {
  std::optional<T> value;
  std::exception_ptr cancelled;  // the Cancelled raised to readers of a cancelled future
  WaitList waiters;

  [[nodiscard]] bool done() const noexcept { return value.has_value() || cancelled != nullptr; }

  bool cancel(std::optional<std::string> message) {
    if (done()) return false;
    cancelled = std::make_exception_ptr(Cancelled{std::move(message)});
    waiters.wake_all();
    return true;
  }

  const T& result() const {
    if (cancelled) std::rethrow_exception(cancelled);
    if (!value) throw InvalidStateError("Result is not set.");
    return *value;
  }
};

// Keeps the state, and so its wait list, alive until the waiter below it has been destroyed.
template <class T>
struct FutureStateHolder {
  std::shared_ptr<FutureState<T>> state;
};

// `wait_done()`: completes once the future is done, without raising its outcome.
template <class T>
class FutureDoneWaiter : protected FutureStateHolder<T>, public ParkedWaiter {
 public:
  explicit FutureDoneWaiter(std::shared_ptr<FutureState<T>> state) noexcept
      : FutureStateHolder<T>{std::move(state)}, ParkedWaiter(this->state->waiters) {}
  // Only before it is awaited.
  FutureDoneWaiter(FutureDoneWaiter&& other) noexcept
      : FutureStateHolder<T>{other.state}, ParkedWaiter(std::move(other)) {}
  bool await_ready() const noexcept { return this->state->done(); }
};

// `co_await future`: the waiter's cancellation cancels the future, and the waiter then reads the
// cancelled future like every other waiter.
template <class T>
class FutureResultWaiter : public FutureDoneWaiter<T> {
 public:
  using FutureDoneWaiter<T>::FutureDoneWaiter;
  bool forward_cancel(const std::optional<std::string>& message) override { return this->state->cancel(message); }
  T await_resume() {
    FutureDoneWaiter<T>::await_resume();
    return this->state->result();
  }
};

}  // namespace detail

template <class T>
class Future {
  static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "Future holds a value");

 public:
  // A pending future. Raises StateError when no loop runs on this thread.
  Future() : state_((static_cast<void>(get_running_loop()), std::make_shared<detail::FutureState<T>>())) {}

  [[nodiscard]] bool done() const noexcept { return state_->done(); }
  [[nodiscard]] bool cancelled() const noexcept { return state_->cancelled != nullptr; }

  // Settles the future and wakes its waiters. InvalidStateError once it is done.
  void set_result(T value) {
    if (done()) throw InvalidStateError("invalid state: the future is already done");
    state_->value.emplace(std::move(value));
    state_->waiters.wake_all();
  }
  // Cancels a pending future and wakes its waiters; false when it is already done.
  bool cancel(std::optional<std::string> message = std::nullopt) { return state_->cancel(std::move(message)); }

  // The value; InvalidStateError while pending, Cancelled once cancelled.
  [[nodiscard]] const T& result() const { return state_->result(); }
  // Null once a value is set (a future holds no failure other than its cancellation); InvalidStateError
  // while pending, Cancelled once cancelled.
  [[nodiscard]] std::exception_ptr exception() const {
    if (state_->cancelled) std::rethrow_exception(state_->cancelled);
    if (!state_->value) throw InvalidStateError("Exception is not set.");
    return nullptr;
  }

  detail::FutureResultWaiter<T> operator co_await() const noexcept { return detail::FutureResultWaiter<T>(state_); }
  // Awaitable: completes once the future is done, at once when it is, without raising its outcome.
  // Cancelling the waiting task ends only this wait (Cancelled in the waiter); the future stays as it is.
  [[nodiscard]] detail::FutureDoneWaiter<T> wait_done() const noexcept { return detail::FutureDoneWaiter<T>(state_); }

  friend bool operator==(const Future& a, const Future& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace kelmo::aio
