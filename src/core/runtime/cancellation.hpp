#pragma once
// CancellationScope: owns the cancellation of one unit of work (an input generation, a recognition,
// an assistant turn, a synthesis worker, a camera session or capture).

#include <memory>
#include <optional>
#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::aio {
class Event;
}  // namespace kelmo::aio

namespace kelmo::core::runtime {

// A scope is itself a CancellationSignal, so code that owns it may hand the scope (as a shared_ptr)
// where a signal is expected; `signal()` gives a view that cannot cancel. Loop thread only.
class CancellationScope final : public CancellationSignal {
 public:
  CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // Marks the scope cancelled and releases every pending wait; later calls do nothing.
  void cancel();
  [[nodiscard]] bool cancelled() const override;
  // Completes once the scope is cancelled (at once when it already is). Waits that are pending when
  // the scope is destroyed stay pending until their tasks are cancelled.
  aio::Coro<void> wait() override;

  // The read-only view of this scope; the same object at every call.
  [[nodiscard]] const std::shared_ptr<CancellationSignal>& signal() const noexcept { return signal_; }

  struct State;

 private:
  friend aio::Event* signal_event(const CancellationSignal& signal) noexcept;
  std::shared_ptr<State> state_;
  std::shared_ptr<CancellationSignal> signal_;
};

// The event behind this library's own signals (a scope and its view), set when they are cancelled;
// null for any other signal. It lives as long as the signal.
[[nodiscard]] aio::Event* signal_event(const CancellationSignal& signal) noexcept;

// The signal's side of a race against work that runs in tasks. This library's own signals are
// watched on their event, so when the work wins nothing is left to cancel and nothing is raised. Any
// other signal's wait() runs in a task of its own, started here, which the caller cancels and awaits
// with the race's other helper tasks. The caller keeps the signal alive meanwhile. Loop thread only.
class SignalRace {
 public:
  explicit SignalRace(const std::shared_ptr<CancellationSignal>& signal);

  // Waits until the first of `work` has ended or the signal's side has; cancels nothing. The
  // caller's own cancellation raises Cancelled in it and ends only this wait.
  [[nodiscard]] aio::detail::WaitAwaiter wait_first(std::vector<aio::TaskRef> work) const;
  // True once the signal's side has ended: the signal fired, or another signal's wait() ended
  // another way.
  [[nodiscard]] bool ended() const noexcept;
  // Raises how another signal's wait() ended when it failed; does nothing otherwise.
  void raise_failure() const;
  // The task of another signal's wait(); absent for this library's own signals.
  [[nodiscard]] const std::optional<aio::Task<void>>& wait_task() const noexcept { return wait_task_; }

 private:
  aio::Event* event_;
  std::optional<aio::Task<void>> wait_task_;
};

}  // namespace kelmo::core::runtime
