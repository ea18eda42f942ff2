#pragma once
// sleep(seconds): suspends the task for at least that long; sleep(0) yields exactly one loop turn.

#include <coroutine>
#include <memory>

#include "kelmo/aio/detail/task_base.hpp"

namespace kelmo::aio {

namespace detail {
struct SleepTimer;
class SleepAwaiter : public Waiter {
 public:
  explicit SleepAwaiter(double seconds) noexcept : seconds_(seconds) {}
  SleepAwaiter(SleepAwaiter&&) noexcept;
  SleepAwaiter(const SleepAwaiter&) = delete;
  ~SleepAwaiter();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume();
  void abort() override;

 private:
  double seconds_;
  std::shared_ptr<SleepTimer> timer_;  // shared_ptr: SleepTimer stays incomplete here
};
}  // namespace detail

[[nodiscard]] inline detail::SleepAwaiter sleep(double seconds) noexcept { return detail::SleepAwaiter(seconds); }
// Yields one loop turn (asyncio's `await sleep(0)`).
[[nodiscard]] inline detail::SleepAwaiter yield_now() noexcept { return detail::SleepAwaiter(0); }

}  // namespace kelmo::aio
