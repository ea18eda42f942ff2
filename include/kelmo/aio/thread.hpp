#pragma once
// to_thread(fn): runs a blocking callable on the loop's worker pool and awaits its result.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/loop.hpp"

namespace kelmo::aio {

namespace detail {

// One call out to the worker pool. Created and freed on the loop thread: the worker gives its share
// back with the completion it posts, so the callable, the result and the waiting task all die there.
template <class R, class F>
struct ThreadCall {
  explicit ThreadCall(F f) : fn(std::move(f)) {}
  // On the worker thread: calls `fn`, keeping its result or failure.
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr failure;
  std::shared_ptr<WakeToken> token;  // touched on the loop thread only
};

template <class R, class F>
class ThreadCallAwaiter : public Waiter {
 public:
  explicit ThreadCallAwaiter(std::shared_ptr<ThreadCall<R, F>> call) : call_(std::move(call)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    TaskBase& task = running_task();
    EventLoop& loop = task.loop();
    task.suspend(h, this);
    call_->token = std::make_shared<WakeToken>(WakeToken{task.shared_from_this()});
    // The loop keeps running while the call is out; the pool is joined before the loop is freed.
    loop.add_outside_work();
    boost::asio::post(loop.worker_pool(), [call = call_, &loop]() mutable {
      call->run();
      // After this the worker holds nothing of the loop's.
      loop.call_soon_threadsafe([call = std::move(call), &loop] {
        loop.remove_outside_work();
        call->token->fire();
      });
    });
  }
  void await_resume() { running_task().raise_if_cancelled(); }
  // The waiter stops waiting at once; the call runs to its end and its result is dropped.
  void abort() override {
    auto token = call_->token;
    token->armed = false;
    token->task->wake();
  }

 private:
  std::shared_ptr<ThreadCall<R, F>> call_;
};

}  // namespace detail

// Runs `fn` on the worker pool; its result or failure comes back on the loop thread, and `fn` itself
// is destroyed there too. Build the callable in a named local and pass it moved.
template <class F, class R = std::invoke_result_t<F&>>
Coro<R> to_thread(F fn) {
  auto call = std::make_shared<detail::ThreadCall<R, F>>(std::move(fn));
  detail::ThreadCallAwaiter<R, F> awaiter(call);
  co_await awaiter;
  if (call->failure) std::rethrow_exception(call->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace kelmo::aio
