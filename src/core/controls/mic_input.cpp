#include "core/controls/mic_input.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/owned.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::controls {

namespace {

constexpr const char* CANCELLED_UNEXPECTEDLY = "mic input transition cancelled unexpectedly";

}  // namespace

MicInputController::WaitingSwitchOff::WaitingSwitchOff(MicInputController* controller) noexcept
    : controller_(controller) {
  ++controller_->waiting_switch_offs_;
}

MicInputController::WaitingSwitchOff::WaitingSwitchOff(WaitingSwitchOff&& other) noexcept
    : controller_(std::exchange(other.controller_, nullptr)) {}

// A switch-off whose coroutine is dropped unrun stops waiting too.
MicInputController::WaitingSwitchOff::~WaitingSwitchOff() { leave(); }

void MicInputController::WaitingSwitchOff::leave() noexcept {
  if (controller_) --std::exchange(controller_, nullptr)->waiting_switch_offs_;
}

MicInputController::MicInputController(std::shared_ptr<MicInputLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)) {
  if (!lifecycle_) throw TypeError("lifecycle has an incomplete mic input contract");
  enabled_ = lifecycle_->enabled();
}

aio::Coro<void> MicInputController::set_enabled(bool enabled) {
  if (enabled) return switch_on(switch_ons_ended_);
  WaitingSwitchOff waiting(this);
  ++switch_offs_begun_;
  lifecycle_->begin_disable();
  return switch_off(std::move(waiting));
}

void MicInputController::end_switch_ons() {
  ++switch_ons_ended_;
  ++switch_offs_begun_;
  lifecycle_->begin_disable();
}

aio::Coro<void> MicInputController::switch_on(std::uint64_t ended_at) {
  auto guard = co_await lock_.scoped();
  if (settled_at(true)) co_return;
  // Overtaken while it waited: the device is not opened after the host switched off again.
  if (waiting_switch_offs_ > 0 || switch_ons_ended_ != ended_at) throw aio::Cancelled{};
  const std::uint64_t offs_before = switch_offs_begun_;
  // Asked for here, with no suspension since the checks above.
  // The transition holds the lifecycle, so it may run on after every caller has gone.
  aio::Task<void> transition = aio::create_task(aio::holding(lifecycle_, lifecycle_->enable()));
  bool caller_cancelled = false;
  std::exception_ptr failure;
  try {
    caller_cancelled = co_await aio::await_owned(transition, CANCELLED_UNEXPECTEDLY);
  } catch (...) {
    failure = std::current_exception();
  }
  if (transition.done() && transition.cancelled() && switch_offs_begun_ != offs_before) {
    // Ended by a switch-off: what it opened is that switch-off's to tear down.
    enabled_ = true;
    teardown_owed_ = true;
    throw aio::Cancelled{};
  }
  teardown_owed_ = false;
  // A failed switch-on reads off.
  enabled_ = !failure;
  if (failure) std::rethrow_exception(failure);
  if (caller_cancelled) throw aio::Cancelled{};
}

aio::Coro<void> MicInputController::switch_off(WaitingSwitchOff waiting) {
  std::optional<aio::LockGuard> guard;
  std::exception_ptr gave_up;
  try {
    auto acquired = co_await lock_.scoped();
    guard.emplace(std::move(acquired));
  } catch (...) {
    gave_up = std::current_exception();
  }
  waiting.leave();
  if (gave_up) std::rethrow_exception(gave_up);
  if (settled_at(false)) co_return;
  aio::Task<void> transition = aio::create_task(aio::holding(lifecycle_, lifecycle_->disable()));
  bool caller_cancelled = false;
  try {
    caller_cancelled = co_await aio::await_owned(transition, CANCELLED_UNEXPECTEDLY);
  } catch (...) {
    // A failed switch-off leaves the state on; what a switch-on left was torn down or faulted.
    teardown_owed_ = false;
    throw;
  }
  enabled_ = false;
  teardown_owed_ = false;
  if (caller_cancelled) throw aio::Cancelled{};
}

}  // namespace kelmo::core::controls
