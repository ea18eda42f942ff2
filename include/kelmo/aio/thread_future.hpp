#pragma once
// submit_to_thread(fn): a blocking call on the loop's worker pool that nothing can cancel, with a
// future of its outcome.
//
// Unlike to_thread, the call starts at once and is not a task: cancel_all_tasks() at the end of
// run() cannot reach it, and no waiter can abandon it. It always runs to its end; its outcome is
// delivered on the loop thread. Use it for work that must never be cut short or left behind, such
// as a call on an object that must not be released while the call still uses it.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelmo/aio/detail/wait_list.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/loop.hpp"
#include "kelmo/aio/thread.hpp"

namespace kelmo::aio {

namespace detail {

// The future's side: touched on the loop thread only.
template <class R>
struct ThreadFutureState {
  bool done = false;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr failure;
  WaitList waiters;
};

// Keeps the state, and so its wait list, alive until the waiter below it has been destroyed.
template <class R>
struct ThreadFutureStateHolder {
  std::shared_ptr<ThreadFutureState<R>> state;
};

template <class R>
class ThreadFutureWaiter : private ThreadFutureStateHolder<R>, public ParkedWaiter {
 public:
  explicit ThreadFutureWaiter(std::shared_ptr<ThreadFutureState<R>> state) noexcept
      : ThreadFutureStateHolder<R>{std::move(state)}, ParkedWaiter(this->state->waiters) {}
  // Only before it is awaited.
  ThreadFutureWaiter(ThreadFutureWaiter&& other) noexcept
      : ThreadFutureStateHolder<R>{other.state}, ParkedWaiter(std::move(other)) {}
  bool await_ready() const noexcept { return this->state->done; }
};

}  // namespace detail

template <class R>
class ThreadFuture {
 public:
  explicit ThreadFuture(std::shared_ptr<detail::ThreadFutureState<R>> state) noexcept : state_(std::move(state)) {}

  // True once the call has ended and its outcome reached the loop thread.
  [[nodiscard]] bool done() const noexcept { return state_->done; }

  // The call's value, or its failure raised again (the same object each time). InvalidStateError
  // before the end.
  std::conditional_t<std::is_void_v<R>, void, std::add_lvalue_reference_t<const R>> result() const {
    require_done();
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<R>) return *state_->value;
  }

  // The call's failure, null after success. InvalidStateError before the end.
  [[nodiscard]] std::exception_ptr exception() const {
    require_done();
    return state_->failure;
  }

  // Awaitable: completes once the call has ended, without raising its outcome; at once when it has.
  // Cancelling the waiting task ends only this wait (Cancelled in the waiter); the call runs on.
  [[nodiscard]] detail::ThreadFutureWaiter<R> wait_done() const noexcept {
    return detail::ThreadFutureWaiter<R>(state_);
  }

 private:
  void require_done() const {
    if (!state_->done) throw InvalidStateError("the worker call has not ended");
  }

  std::shared_ptr<detail::ThreadFutureState<R>> state_;
};

// Starts `fn` on the running loop's worker pool at once and returns the future of its outcome. On
// the loop thread only. Build the callable in a named local and pass it moved.
template <class F, class R = std::invoke_result_t<F&>>
ThreadFuture<R> submit_to_thread(F fn) {
  EventLoop& loop = get_running_loop();
  auto state = std::make_shared<detail::ThreadFutureState<R>>();
  auto call = std::make_shared<detail::ThreadCall<R, F>>(std::move(fn));
  // As with to_thread: the loop keeps running while the call is out, the pool is joined before the
  // loop is freed, and the worker hands the call back with its completion, so the callable and the
  // result are destroyed on the loop thread.
  loop.add_outside_work();
  boost::asio::post(loop.worker_pool(), [call = std::move(call), state, &loop]() mutable {
    call->run();
    loop.call_soon_threadsafe([call = std::move(call), state = std::move(state), &loop] {
      loop.remove_outside_work();
      if constexpr (std::is_void_v<R>) {
        state->value = call->value;
      } else if (call->value) {
        state->value.emplace(std::move(*call->value));
      }
      state->failure = std::move(call->failure);
      state->done = true;
      state->waiters.wake_all();
    });
  });
  return ThreadFuture<R>(std::move(state));
}

}  // namespace kelmo::aio
