#pragma once
// Coro<T>: the lazy coroutine type. Nothing runs until it is awaited; `co_await coro` runs it inside the
// awaiting task, and its result or failure comes back to the awaiter. Chains of awaits run in constant
// stack in every build: each hand-over goes back to the task's driver loop.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelmo/aio/detail/task_base.hpp"

namespace kelmo::aio {

template <class T = void>
class Coro;

namespace detail {

[[noreturn]] void raise_empty_coro();

struct CoroPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> self) noexcept {
      if (auto next = self.promise().continuation) current_task_base()->hand_off(next);
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <class T>
struct CoroPromise : CoroPromiseBase {
  std::optional<T> value;
  Coro<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

template <>
struct CoroPromise<void> : CoroPromiseBase {
  Coro<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Coro {
 public:
  using promise_type = detail::CoroPromise<T>;
  using value_type = T;

  Coro() noexcept = default;
  explicit Coro(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Coro& operator=(Coro&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Coro(const Coro&) = delete;
  Coro& operator=(const Coro&) = delete;
  ~Coro() { reset(); }

  [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(handle_); }
  [[nodiscard]] std::coroutine_handle<promise_type> handle() const noexcept { return handle_; }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle.promise().continuation = awaiting;
      detail::current_task_base()->hand_off(handle);
    }
    T await_resume() { return handle.promise().take(); }
  };
  // Runs the coroutine inside the awaiting task; the awaiter gets its result or failure. Awaiting an
  // empty Coro (default-constructed or moved from) raises a StateError in the awaiting task.
  Awaiter operator co_await() && {
    if (!handle_) [[unlikely]] detail::raise_empty_coro();
    return Awaiter{handle_};
  }

 private:
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Coro<T> CoroPromise<T>::get_return_object() noexcept {
  return Coro<T>(std::coroutine_handle<CoroPromise<T>>::from_promise(*this));
}
inline Coro<void> CoroPromise<void>::get_return_object() noexcept {
  return Coro<void>(std::coroutine_handle<CoroPromise<void>>::from_promise(*this));
}

// The awaiter that `co_await a` uses for an awaitable `a` of type A (its operator co_await, or `a`).
template <class A>
decltype(auto) awaiter_of(A&& awaitable) {
  if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    return std::forward<A>(awaitable).operator co_await();
  } else {
    return std::forward<A>(awaitable);
  }
}

template <class A>
using await_result_t = std::remove_cvref_t<decltype(awaiter_of(std::declval<A>()).await_resume())>;

template <class A>
Coro<await_result_t<A>> await_in_coro(A awaitable) {
  co_return co_await std::move(awaitable);
}

}  // namespace detail

// Any awaitable of the layer (an Event's wait(), a Lock's acquire(), a generator's next(), a task or
// its wait_done()) as a Coro of its result, so that it can go to create_task, wait_for and the like.
// The awaitable is moved into the Coro before it has been awaited; what it refers to (the event, the
// lock, the generator, the task) must outlive the Coro. A Coro is given back as it is.
template <class A>
Coro<detail::await_result_t<A>> as_coro(A awaitable) {
  if constexpr (std::is_same_v<A, Coro<detail::await_result_t<A>>>) {
    return awaitable;
  } else {
    return detail::await_in_coro(std::move(awaitable));
  }
}

namespace detail {

// The owner and its call in one object: members are destroyed in reverse order of declaration, so the
// call's frame is gone before the owner is let go, whatever order a compiler destroys a coroutine's
// parameters in.
template <class T>
struct HeldCall {
  HeldCall(std::shared_ptr<const void> o, Coro<T> c) noexcept : owner(std::move(o)), call(std::move(c)) {}
  std::shared_ptr<const void> owner;
  Coro<T> call;
};

template <class T>
Coro<T> await_held(HeldCall<T> held) {
  co_return co_await std::move(held.call);
}

}  // namespace detail

// `call` awaited while `owner` is held: the object whose coroutine it is (a member coroutine refers
// to its object) stays alive until the call has been destroyed, also once every other holder has let
// it go and also when the returned coroutine never runs, as a task that outlives its caller needs.
template <class T>
Coro<T> holding(std::shared_ptr<const void> owner, Coro<T> call) {
  return detail::await_held(detail::HeldCall<T>(std::move(owner), std::move(call)));
}

}  // namespace kelmo::aio
