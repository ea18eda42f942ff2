#pragma once
// use_coro: the Asio completion token that makes any Asio asynchronous operation awaitable from a Coro
// (`co_await timer.async_wait(aio::use_coro)`). Cancelling the awaiting task emits a terminal
// cancellation on the operation's own slot; the task then sees Cancelled. An operation that fails for
// another reason (operation_aborted included) raises boost::system::system_error. Completions are
// delivered on the loop thread, whichever executor ran the operation.

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <coroutine>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelmo/aio/detail/task_base.hpp"
#include "kelmo/aio/loop.hpp"

namespace kelmo::aio {

struct use_coro_t {};
inline constexpr use_coro_t use_coro{};

namespace detail {

template <class... Results>
struct AsioOpState {
  std::shared_ptr<TaskBase> task;
  boost::system::error_code ec;
  std::optional<std::tuple<Results...>> results;
  boost::asio::cancellation_signal signal;
};

template <class... Results>
struct AsioHandler {
  std::shared_ptr<AsioOpState<Results...>> state;

  // Completions always run on the loop thread, also for operations started on another executor.
  using executor_type = boost::asio::io_context::executor_type;
  executor_type get_executor() const noexcept { return state->task->loop().executor(); }

  void operator()(boost::system::error_code ec, Results... results) {
    state->ec = ec;
    state->results.emplace(std::move(results)...);
    state->task->wake();
  }
  // Operations whose completion carries nothing (post, dispatch, defer).
  void operator()()
    requires(sizeof...(Results) == 0)
  {
    state->results.emplace();
    state->task->wake();
  }
};

// The awaiter of one Asio operation; subclasses start the operation with the bound handler.
template <class... Results>
class AsioOpAwaiter : public Waiter {
 public:
  AsioOpAwaiter() = default;
  AsioOpAwaiter(AsioOpAwaiter&&) noexcept = default;
  virtual ~AsioOpAwaiter() = default;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    TaskBase& task = running_task();
    state_ = std::make_shared<AsioOpState<Results...>>();
    state_->task = task.shared_from_this();
    // Asio never completes inline, so suspending after a successful initiation is safe; an initiation
    // that throws leaves the task untouched and the failure reaches the awaiting coroutine.
    start(boost::asio::bind_cancellation_slot(state_->signal.slot(), AsioHandler<Results...>{state_}));
    task.suspend(h, this);
  }
  auto await_resume() {
    running_task().raise_if_cancelled();
    if (state_->ec) throw boost::system::system_error(state_->ec);
    if constexpr (sizeof...(Results) == 0) {
      return;
    } else if constexpr (sizeof...(Results) == 1) {
      return std::move(std::get<0>(*state_->results));
    } else {
      return std::move(*state_->results);
    }
  }
  void abort() override { state_->signal.emit(boost::asio::cancellation_type::terminal); }

 protected:
  using Handler = boost::asio::cancellation_slot_binder<AsioHandler<Results...>, boost::asio::cancellation_slot>;
  virtual void start(Handler handler) = 0;

 private:
  std::shared_ptr<AsioOpState<Results...>> state_;
};

template <class Initiation, class InitArgs, class... Results>
class AsioAwaitable final : public AsioOpAwaiter<Results...> {
 public:
  AsioAwaitable(Initiation init, InitArgs args) : init_(std::move(init)), args_(std::move(args)) {}
  AsioAwaitable(AsioAwaitable&&) noexcept = default;

 private:
  using typename AsioOpAwaiter<Results...>::Handler;
  void start(Handler handler) override {
    std::apply([&](auto&... a) { std::move(init_)(std::move(handler), std::move(a)...); }, args_);
  }

  Initiation init_;
  InitArgs args_;
};

// The same awaiter behind one type per completion signature, for Asio and Beast functions whose
// declared return type is async_result's `return_type` rather than deduced.
template <class... Results>
class ErasedAsioAwaitable {
 public:
  template <class Initiation, class InitArgs>
  ErasedAsioAwaitable(AsioAwaitable<Initiation, InitArgs, Results...>&& op)  // NOLINT: implicit by design
      : op_(std::make_unique<AsioAwaitable<Initiation, InitArgs, Results...>>(std::move(op))) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { op_->await_suspend(h); }
  auto await_resume() { return op_->await_resume(); }

 private:
  std::unique_ptr<AsioOpAwaiter<Results...>> op_;
};

}  // namespace detail
}  // namespace kelmo::aio

template <>
class boost::asio::async_result<kelmo::aio::use_coro_t, void()> {
 public:
  using return_type = kelmo::aio::detail::ErasedAsioAwaitable<>;

  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& init, kelmo::aio::use_coro_t, InitArgs&&... args) {
    using Args = std::tuple<std::decay_t<InitArgs>...>;
    return kelmo::aio::detail::AsioAwaitable<std::decay_t<Initiation>, Args>(std::forward<Initiation>(init),
                                                                             Args(std::forward<InitArgs>(args)...));
  }
};

template <class... Results>
class boost::asio::async_result<kelmo::aio::use_coro_t, void(boost::system::error_code, Results...)> {
 public:
  using return_type = kelmo::aio::detail::ErasedAsioAwaitable<std::decay_t<Results>...>;

  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& init, kelmo::aio::use_coro_t, InitArgs&&... args) {
    using Args = std::tuple<std::decay_t<InitArgs>...>;
    return kelmo::aio::detail::AsioAwaitable<std::decay_t<Initiation>, Args, std::decay_t<Results>...>(
        std::forward<Initiation>(init), Args(std::forward<InitArgs>(args)...));
  }
};
