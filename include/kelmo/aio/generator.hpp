#pragma once
// AsyncGenerator<T>: an asynchronous stream written with co_yield (an async generator).
// Lazy: nothing runs before the first next(). The body runs inside the consumer's task, so the
// consumer's cancellation reaches the body's pending await. After each co_yield the body stays
// suspended until the consumer asks again. aclose() raises GeneratorExit at the pending co_yield so
// the body's clean-up may await; a body that yields again after that makes aclose() fail.
// Nested generators and long streams run in constant stack.

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/detail/task_base.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::aio {

template <class T>
class [[nodiscard]] AsyncGenerator {
 public:
  struct promise_type {
    std::coroutine_handle<> consumer;
    std::optional<T> current;
    std::exception_ptr failure;
    bool closing = false;

    AsyncGenerator get_return_object() noexcept {
      return AsyncGenerator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct YieldAwaiter {
      promise_type* promise;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<>) noexcept {
        detail::current_task_base()->hand_off(promise->consumer);
      }
      void await_resume() const {
        if (promise->closing) throw GeneratorExit{};
      }
    };
    // Takes a reference: the yielded object lives in the body, which stays suspended meanwhile.
    YieldAwaiter yield_value(const T& value) {
      current.emplace(value);
      return YieldAwaiter{this};
    }
    YieldAwaiter yield_value(T&& value) {
      current.emplace(std::move(value));
      return YieldAwaiter{this};
    }

    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        detail::current_task_base()->hand_off(self.promise().consumer);
      }
      void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  AsyncGenerator() noexcept = default;
  explicit AsyncGenerator(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  AsyncGenerator(AsyncGenerator&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        started_(other.started_),
        finished_(other.finished_),
        running_(other.running_) {}
  AsyncGenerator& operator=(AsyncGenerator&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      started_ = other.started_;
      finished_ = other.finished_;
      running_ = other.running_;
    }
    return *this;
  }
  AsyncGenerator(const AsyncGenerator&) = delete;
  AsyncGenerator& operator=(const AsyncGenerator&) = delete;
  // An unfinished generator dropped without aclose() frees its frame (RAII clean-up runs).
  ~AsyncGenerator() { reset(); }

  [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(handle_); }
  [[nodiscard]] bool finished() const noexcept { return finished_ || !handle_; }

  struct NextAwaiter {
    AsyncGenerator* gen;
    bool await_ready() const {
      if (gen->running_) throw StateError("asynchronous generator is already running");
      return gen->finished();
    }
    void await_suspend(std::coroutine_handle<> consumer) {
      gen->started_ = true;
      gen->running_ = true;
      gen->handle_.promise().consumer = consumer;
      detail::current_task_base()->hand_off(gen->handle_);
    }
    std::optional<T> await_resume() {
      if (gen->finished()) return std::nullopt;
      gen->running_ = false;
      auto& promise = gen->handle_.promise();
      if (gen->handle_.done()) {
        auto failure = std::exchange(promise.failure, nullptr);
        gen->finish();
        if (failure) std::rethrow_exception(failure);
        return std::nullopt;
      }
      std::optional<T> item(std::move(promise.current));
      promise.current.reset();
      return item;
    }
  };
  // The next item, or none at the end; raises what the body raised.
  NextAwaiter next() noexcept { return NextAwaiter{this}; }

  struct CloseAwaiter {
    AsyncGenerator* gen;
    bool await_ready() const {
      if (gen->running_) throw StateError("asynchronous generator is already running");
      if (!gen->started_ && gen->handle_) gen->finish();  // never started: nothing to clean up
      return gen->finished();
    }
    void await_suspend(std::coroutine_handle<> consumer) {
      gen->running_ = true;
      auto& promise = gen->handle_.promise();
      promise.consumer = consumer;
      promise.closing = true;
      detail::current_task_base()->hand_off(gen->handle_);
    }
    void await_resume() {
      if (!gen->running_) return;
      gen->running_ = false;
      if (!gen->handle_.done()) throw StateError("async generator ignored GeneratorExit");
      auto failure = std::exchange(gen->handle_.promise().failure, nullptr);
      gen->finish();
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const GeneratorExit&) {  // the expected way out
      }
    }
  };
  // Closes the generator: raises GeneratorExit at its pending co_yield and runs its clean-up.
  // Does nothing on a finished or never-started generator.
  CloseAwaiter aclose() noexcept { return CloseAwaiter{this}; }

 private:
  void finish() noexcept {
    finished_ = true;
    reset();
  }
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }

  std::coroutine_handle<promise_type> handle_;
  bool started_ = false;
  bool finished_ = false;
  bool running_ = false;
};

}  // namespace kelmo::aio
