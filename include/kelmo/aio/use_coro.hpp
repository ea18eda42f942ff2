#pragma once
// use_coro: the Asio completion token that makes any Asio asynchronous operation awaitable from a Coro
// (`co_await timer.async_wait(aio::use_coro)`). Cancelling the awaiting task emits a terminal
// cancellation on the operation's own slot; the task then sees Cancelled. An operation that fails for
// another reason (operation_aborted included) raises boost::system::system_error.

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
  void operator()(boost::system::error_code ec, Results... results) {
    state->ec = ec;
    state->results.emplace(std::move(results)...);
    state->task->wake();
  }
};

template <class Initiation, class InitArgs, class... Results>
class AsioAwaitable : public Waiter {
 public:
  AsioAwaitable(Initiation init, InitArgs args) : init_(std::move(init)), args_(std::move(args)) {}
  AsioAwaitable(AsioAwaitable&&) = default;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    TaskBase& task = running_task();
    state_ = std::make_shared<AsioOpState<Results...>>();
    state_->task = task.shared_from_this();
    auto handler = boost::asio::bind_cancellation_slot(state_->signal.slot(), AsioHandler<Results...>{state_});
    // Asio never completes inline, so suspending after a successful initiation is safe; an initiation
    // that throws leaves the task untouched and the failure reaches the awaiting coroutine.
    std::apply([&](auto&... a) { std::move(init_)(std::move(handler), std::move(a)...); }, args_);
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

 private:
  Initiation init_;
  InitArgs args_;
  std::shared_ptr<AsioOpState<Results...>> state_;
};

}  // namespace detail
}  // namespace kelmo::aio

template <class... Results>
class boost::asio::async_result<kelmo::aio::use_coro_t, void(boost::system::error_code, Results...)> {
 public:
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& init, kelmo::aio::use_coro_t, InitArgs&&... args) {
    using Args = std::tuple<std::decay_t<InitArgs>...>;
    return kelmo::aio::detail::AsioAwaitable<std::decay_t<Initiation>, Args, std::decay_t<Results>...>(
        std::forward<Initiation>(init), Args(std::forward<InitArgs>(args)...));
  }
};
