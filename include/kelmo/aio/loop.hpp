#pragma once
// EventLoop: one io_context run on one thread, with asyncio's loop operations; run(): asyncio.run.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/task.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kelmo::aio {

// A pending call_later; cancel() stops it if it has not run.
class TimerHandle {
 public:
  struct State;
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel() const;

 private:
  std::shared_ptr<State> state_;
};

class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Drops unfinished tasks' frames without running them (their RAII clean-up runs, their bodies do
  // not), in no particular order and in rounds until none is left, joins the worker pool, then frees
  // the loop. aio::run cancels and runs down what is left before that, so only a loop destroyed
  // directly meets unfinished tasks here. Destructors in task frames therefore never throw, never
  // assume their task will run again, and never rely on another task's frame still being there.
  ~EventLoop();

  // Monotonic seconds.
  [[nodiscard]] double time() const noexcept;
  // Runs fn on a later loop turn, in FIFO order with other scheduled calls.
  void call_soon(std::function<void()> fn);
  // Runs fn on the loop thread at least `seconds` from now.
  TimerHandle call_later(double seconds, std::function<void()> fn);
  // call_soon from any thread.
  void call_soon_threadsafe(std::function<void()> fn);
  [[nodiscard]] boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] boost::asio::io_context& context() noexcept { return io_; }

  // Runs the loop until the coroutine, run as a task, is done; returns its result or raises its failure.
  template <class T>
  T run_until_complete(Coro<T> coro) {
    Running running(*this);
    Task<T> task = create_task(std::move(coro));
    run_until_done(task.ref());
    return task.result();
  }

  // Cancels every unfinished task and runs the loop until they have all ended.
  void cancel_all_tasks();

  // The worker pool for blocking calls (created on first use).
  boost::asio::thread_pool& worker_pool();
  // Sets the worker pool's size; only before its first use.
  void set_worker_threads(std::size_t count);

  // ---- internal -----------------------------------------------------------------------------
  void add_task(std::shared_ptr<detail::TaskBase> task);
  void remove_task(detail::TaskBase* task) noexcept;
  // Keeps the loop running while work it cannot see (a worker thread) is outstanding.
  void add_outside_work() noexcept;
  void remove_outside_work() noexcept;

 private:
  class Running {
   public:
    explicit Running(EventLoop& loop);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    EventLoop* previous_;
  };
  void run_until_done(const TaskRef& task);

  boost::asio::io_context io_;
  std::unordered_map<detail::TaskBase*, std::shared_ptr<detail::TaskBase>> tasks_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::size_t worker_threads_ = 4;
  bool closing_ = false;
};

// The loop running on this thread; raises a StateError outside a running loop.
EventLoop& get_running_loop();
// Whether a loop runs on this thread (asyncio's `_get_running_loop() is not None`): code that must
// never raise, a destructor, asks before it starts a task.
[[nodiscard]] bool has_running_loop() noexcept;

// Runs `coro` on a new loop until it is done, then cancels and awaits what is left (asyncio.run).
template <class T>
T run(Coro<T> coro) {
  EventLoop loop;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      loop.run_until_complete(std::move(coro));
    } catch (...) {
      failure = std::current_exception();
    }
    loop.cancel_all_tasks();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(loop.run_until_complete(std::move(coro)));
    } catch (...) {
      failure = std::current_exception();
    }
    loop.cancel_all_tasks();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace kelmo::aio
