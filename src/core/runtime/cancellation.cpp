/*
 * Implements cancellation scopes over one shared event. The scope, its read-only view and every
 * pending wait hold the same State, so cancel() sets the event once and releases all of them
 * together. signal_event recovers that event from either the scope or its view by their dynamic
 * type. SignalRace uses the event directly when it has one. For any other signal it starts a task
 * running that signal's wait() and races the task alongside the work.
 */
#include "core/runtime/cancellation.hpp"

#include "kelmo/aio/event.hpp"

namespace kelmo::core::runtime {

// Shared by the scope, its view and every pending wait, so a wait outlives neither.
struct CancellationScope::State {
  aio::Event cancelled;
};

namespace {

// Takes the state by shared pointer, so a pending wait keeps the event alive after the scope and
// its view are gone.
aio::Coro<void> wait_for_cancel(std::shared_ptr<CancellationScope::State> state) {
  co_await state->cancelled.wait();
}

class CancellationView final : public CancellationSignal {
 public:
  explicit CancellationView(std::shared_ptr<CancellationScope::State> state) : state_(std::move(state)) {}
  [[nodiscard]] bool cancelled() const override { return state_->cancelled.is_set(); }
  aio::Coro<void> wait() override { return wait_for_cancel(state_); }
  [[nodiscard]] aio::Event& event() const noexcept { return state_->cancelled; }

 private:
  std::shared_ptr<CancellationScope::State> state_;
};

}  // namespace

CancellationScope::CancellationScope()
    : state_(std::make_shared<State>()), signal_(std::make_shared<CancellationView>(state_)) {}

void CancellationScope::cancel() { state_->cancelled.set(); }

bool CancellationScope::cancelled() const { return state_->cancelled.is_set(); }

aio::Coro<void> CancellationScope::wait() { return wait_for_cancel(state_); }

aio::Event* signal_event(const CancellationSignal& signal) noexcept {
  // Only these two types are known to hold the event; any other signal gives null, and SignalRace
  // then falls back to a wait task.
  if (const auto* scope = dynamic_cast<const CancellationScope*>(&signal)) return &scope->state_->cancelled;
  if (const auto* view = dynamic_cast<const CancellationView*>(&signal)) return &view->event();
  return nullptr;
}

SignalRace::SignalRace(const std::shared_ptr<CancellationSignal>& signal) : event_(signal_event(*signal)) {
  if (event_ == nullptr) wait_task_ = aio::create_task(signal->wait());
}

aio::detail::WaitAwaiter SignalRace::wait_first(std::vector<aio::TaskRef> work) const {
  if (event_ != nullptr) return aio::wait_first(std::move(work), *event_);
  // The foreign signal's wait task joins the work set, so FIRST_COMPLETED ends on either side.
  work.push_back(*wait_task_);
  return aio::wait(std::move(work), std::nullopt, aio::FIRST_COMPLETED);
}

bool SignalRace::ended() const noexcept { return event_ != nullptr ? event_->is_set() : wait_task_->done(); }

void SignalRace::raise_failure() const {
  // Only a finished wait task is read, so a failed wait rethrows here and a running one is left
  // alone.
  if (wait_task_ && wait_task_->done()) wait_task_->result();
}

}  // namespace kelmo::core::runtime
