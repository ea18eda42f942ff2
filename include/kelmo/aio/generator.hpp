#pragma once
// AsyncGenerator<T>: an asynchronous stream written with co_yield (an async generator).
// Lazy: nothing runs before the first next(). The body runs inside the consumer's task, so the
// consumer's cancellation reaches the body's pending await. After each co_yield the body stays
// suspended until the consumer asks again. aclose() raises GeneratorExit at the pending co_yield so
// the body's clean-up may await; a body that yields again after that makes aclose() fail. share()
// gives a second handle on the same stream, as a second reference to one Python async generator.
// Nested generators and long streams run in constant stack.
// g++ 12 destroys twice an aggregate built inside a co_yield or co_await expression (`co_yield
// Record{...}`, `co_yield Record(...)`, `Record({...})`), whatever yield_value takes: build the value
// in a named local and `co_yield std::move(value)`.

#include <coroutine>
#include <cstddef>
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

    AsyncGenerator get_return_object() {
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
  explicit AsyncGenerator(std::coroutine_handle<promise_type> h) : shared_(new Shared{h}) {}
  // Dropping the last handle of an unfinished generator without aclose() frees its frame (RAII
  // clean-up runs) once no task is inside its body: a task parked in the body (its next() awaited in
  // a helper task) goes on there and its step ends normally.
  AsyncGenerator(AsyncGenerator&&) noexcept = default;
  AsyncGenerator& operator=(AsyncGenerator&&) noexcept = default;
  AsyncGenerator(const AsyncGenerator&) = delete;
  AsyncGenerator& operator=(const AsyncGenerator&) = delete;
  ~AsyncGenerator() = default;

  [[nodiscard]] bool valid() const noexcept { return !shared_.finished(); }
  [[nodiscard]] bool finished() const noexcept { return shared_.finished(); }

  // Another handle on this stream: items, the end and aclose() are the stream's, whichever handle
  // asks, and the frame is freed once the last handle is dropped. The one who hands a stream to a
  // consumer that may drop it unclosed keeps a handle this way and closes the stream itself once the
  // consumer is done with it: a close while the other handle is inside next() raises "asynchronous
  // generator is already running", as any second entry into a running stream does.
  [[nodiscard]] AsyncGenerator share() const noexcept { return AsyncGenerator(shared_); }

 private:
  // What the generator shares with a task running or parked inside its body, so the body's frame
  // and the state its awaiters read outlive a generator dropped or moved meanwhile. Counted by hand:
  // a generator lives on its loop's thread.
  struct Shared {
    std::coroutine_handle<promise_type> frame;  // null once finished
    std::size_t refs = 1;
    bool started = false;
    bool running = false;

    void finish() noexcept {
      if (frame) std::exchange(frame, nullptr).destroy();
    }
  };
  class Ref {
   public:
    Ref() noexcept = default;
    explicit Ref(Shared* shared) noexcept : shared_(shared) {}
    Ref(const Ref& other) noexcept : shared_(other.shared_) {
      if (shared_ != nullptr) ++shared_->refs;
    }
    Ref(Ref&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Ref() {
      if (shared_ != nullptr && --shared_->refs == 0) {
        auto frame = shared_->frame;
        delete shared_;
        if (frame) frame.destroy();
      }
    }
    Shared* operator->() const noexcept { return shared_; }
    [[nodiscard]] bool finished() const noexcept { return shared_ == nullptr || !shared_->frame; }

   private:
    Shared* shared_ = nullptr;
  };
  explicit AsyncGenerator(Ref shared) noexcept : shared_(std::move(shared)) {}

 public:
  // The awaiters hold the shared state, never the generator.
  struct NextAwaiter {
    Ref shared;
    bool await_ready() const {
      if (!shared.finished() && shared->running) throw StateError("asynchronous generator is already running");
      return shared.finished();
    }
    void await_suspend(std::coroutine_handle<> consumer) {
      shared->started = true;
      shared->running = true;
      shared->frame.promise().consumer = consumer;
      detail::current_task_base()->hand_off(shared->frame);
    }
    std::optional<T> await_resume() {
      if (shared.finished()) return std::nullopt;
      shared->running = false;
      auto& promise = shared->frame.promise();
      if (shared->frame.done()) {
        auto failure = std::exchange(promise.failure, nullptr);
        shared->finish();
        if (failure) std::rethrow_exception(failure);
        return std::nullopt;
      }
      std::optional<T> item(std::move(promise.current));
      promise.current.reset();
      return item;
    }
  };
  // The next item, or none at the end; raises what the body raised.
  NextAwaiter next() noexcept { return NextAwaiter{shared_}; }

  struct CloseAwaiter {
    Ref shared;
    bool await_ready() const {
      if (shared.finished()) return true;
      if (shared->running) throw StateError("asynchronous generator is already running");
      if (!shared->started) shared->finish();  // never started: nothing to clean up
      return shared.finished();
    }
    void await_suspend(std::coroutine_handle<> consumer) {
      shared->running = true;
      auto& promise = shared->frame.promise();
      promise.consumer = consumer;
      promise.closing = true;
      detail::current_task_base()->hand_off(shared->frame);
    }
    void await_resume() {
      if (shared.finished() || !shared->running) return;
      shared->running = false;
      if (!shared->frame.done()) throw StateError("async generator ignored GeneratorExit");
      auto failure = std::exchange(shared->frame.promise().failure, nullptr);
      shared->finish();
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const GeneratorExit&) {  // the expected way out
      }
    }
  };
  // Closes the generator: raises GeneratorExit at its pending co_yield and runs its clean-up.
  // Does nothing on a finished or never-started generator.
  CloseAwaiter aclose() noexcept { return CloseAwaiter{shared_}; }

 private:
  Ref shared_;
};

}  // namespace kelmo::aio
