/*
 * Runs coroutine tasks and callbacks on one Boost.Asio io_context driven from the calling thread.
 * Callbacks are posted to the context and wrapped so that a throw is logged and the loop goes on.
 * Tasks register in `tasks_`, which holds them by shared_ptr keyed by raw pointer.
 * `run_until_done` handles one event at a time until a given task finishes. A thread-local
 * pointer, set by the RAII `Running` guard, records which loop is running on the current thread.
 */
#include "kelmo/aio/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/platform/logging.hpp"
#include <spdlog/logger.h>

namespace kelmo::aio {

namespace {
// Set only by `Running`, which restores the previous value on exit, so nested runs on one thread
// unwind correctly.
thread_local EventLoop* tl_running_loop = nullptr;

// A scheduled callback that fails is reported and the loop goes on (asyncio's default handler).
void run_callback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    core::platform::logger()->error("Exception in event loop callback: {}", e.what());
  } catch (const Cancelled&) {
    core::platform::logger()->error("Cancelled escaped an event loop callback");
  } catch (...) {  // recorded in the log; the loop goes on
    core::platform::logger()->error("Unknown exception in event loop callback");
  }
}
}  // namespace

struct TimerHandle::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

void TimerHandle::cancel() const {
  if (state_) state_->timer.cancel();
}

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  // From here `add_task` throws, so frame destructors cannot register new tasks.
  closing_ = true;
  // Makes this loop the running one while frames are destroyed.
  Running running(*this);
  // Frames may hold the last references to other tasks; drop them in rounds until none is left.
  while (!tasks_.empty()) {
    // Iterates a moved-out map, so a change to `tasks_` while a frame is dropped does not break
    // the iteration.
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (const auto& [ptr, task] : tasks) task->destroy_unfinished();
  }
  // Waits for the worker threads to finish their jobs.
  if (pool_) pool_->join();
}

double EventLoop::time() const noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EventLoop::call_soon(std::function<void()> fn) {
  // The callback runs only while the context handles events, as inside `run_until_done`.
  boost::asio::post(io_, [fn = std::move(fn)] { run_callback(fn); });
}

// Identical to `call_soon`: posting to an io_context may be done from any thread.
void EventLoop::call_soon_threadsafe(std::function<void()> fn) { call_soon(std::move(fn)); }

TimerHandle EventLoop::call_later(double seconds, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>(io_);
  state->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e9) : 0.0)));  // NaN: at once
  // The captured state keeps the timer alive until its handler runs; `TimerHandle::cancel`
  // delivers an error code, so `fn` is skipped.
  state->timer.async_wait([state, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) run_callback(fn);
  });
  return TimerHandle(std::move(state));
}

void EventLoop::cancel_all_tasks() {
  Running running(*this);
  std::vector<TaskRef> pending;
  // A snapshot, because finishing tasks erase themselves from `tasks_`; the TaskRefs keep them
  // alive meanwhile.
  for (const auto& [ptr, task] : tasks_) pending.emplace_back(task);
  // Every task is cancelled before any is driven, so a task that waits on another still sees that
  // one's cancellation.
  for (const auto& task : pending) task.cancel();
  for (const auto& task : pending) run_until_done(task);
}

boost::asio::thread_pool& EventLoop::worker_pool() {
  // Created on first use with `worker_threads_` threads; from then on `set_worker_threads` refuses
  // changes.
  if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(worker_threads_);
  return *pool_;
}

void EventLoop::set_worker_threads(std::size_t count) {
  if (pool_) throw StateError("the worker pool is already running");
  if (count == 0) throw ValueError("the worker pool needs at least one thread");
  worker_threads_ = count;
}

void EventLoop::add_task(std::shared_ptr<detail::TaskBase> task) {
  if (closing_) throw StateError("the event loop is closed");
  auto* key = task.get();
  // The map's shared_ptr is the loop's reference, dropped by `remove_task` when the task finishes.
  tasks_.emplace(key, std::move(task));
}

void EventLoop::remove_task(detail::TaskBase* task) noexcept {
  tasks_.erase(task);
}

void EventLoop::add_outside_work() noexcept { io_.get_executor().on_work_started(); }
void EventLoop::remove_outside_work() noexcept { io_.get_executor().on_work_finished(); }

EventLoop::Running::Running(EventLoop& loop) : previous_(std::exchange(tl_running_loop, &loop)) {}
EventLoop::Running::~Running() { tl_running_loop = previous_; }

void EventLoop::run_until_done(const TaskRef& task) {
  // A stopped context runs nothing until restarted; it stops after it runs out of work.
  if (io_.stopped()) io_.restart();
  // Without the guard, an empty queue would make `run_one` return at once and the loop would spin;
  // with it, `run_one` blocks until a handler arrives.
  auto guard = boost::asio::make_work_guard(io_);
  while (!task.done()) io_.run_one();
}

EventLoop& get_running_loop() {
  // Outside any `Running` scope on this thread.
  if (tl_running_loop == nullptr) throw StateError("no running event loop");
  return *tl_running_loop;
}

bool has_running_loop() noexcept { return tl_running_loop != nullptr; }

namespace detail {
EventLoop& running_loop() { return get_running_loop(); }
}  // namespace detail

}  // namespace kelmo::aio
