#include "core/runtime/cancellation.hpp"

#include "kelmo/aio/event.hpp"

namespace kelmo::core::runtime {

// Shared by the scope, its view and every pending wait, so a wait outlives neither.
struct CancellationScope::State {
  aio::Event cancelled;
};

namespace {

aio::Coro<void> wait_for_cancel(std::shared_ptr<CancellationScope::State> state) {
  co_await state->cancelled.wait();
}

class CancellationView final : public CancellationSignal {
 public:
  explicit CancellationView(std::shared_ptr<CancellationScope::State> state) : state_(std::move(state)) {}
  [[nodiscard]] bool cancelled() const override { return state_->cancelled.is_set(); }
  aio::Coro<void> wait() override { return wait_for_cancel(state_); }

 private:
  std::shared_ptr<CancellationScope::State> state_;
};

}  // namespace

CancellationScope::CancellationScope()
    : state_(std::make_shared<State>()), signal_(std::make_shared<CancellationView>(state_)) {}

void CancellationScope::cancel() { state_->cancelled.set(); }

bool CancellationScope::cancelled() const { return state_->cancelled.is_set(); }

aio::Coro<void> CancellationScope::wait() { return wait_for_cancel(state_); }

}  // namespace kelmo::core::runtime
