#pragma once
// CancellationScope: owns the cancellation of one unit of work (an input generation, a recognition,
// an assistant turn, a synthesis worker, a camera session or capture).

#include <memory>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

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
  std::shared_ptr<State> state_;
  std::shared_ptr<CancellationSignal> signal_;
};

}  // namespace kelmo::core::runtime
