#include "core/controls/mic_input.hpp"

#include <utility>

#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/owned.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::controls {

namespace {

// Holds the lifecycle itself, so the switch may run on after every caller has gone.
aio::Coro<void> run_transition(std::shared_ptr<MicInputLifecycle> lifecycle, bool enable) {
  if (enable) {
    co_await lifecycle->enable();
  } else {
    co_await lifecycle->disable();
  }
}

}  // namespace

MicInputController::MicInputController(std::shared_ptr<MicInputLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)) {
  if (!lifecycle_) throw TypeError("lifecycle has an incomplete mic input contract");
  enabled_ = lifecycle_->enabled();
  requested_ = enabled_;
}

aio::Coro<void> MicInputController::set_enabled(bool enabled) {
  requested_ = enabled;
  auto guard = co_await lock_.scoped();
  if (enabled == enabled_) co_return;
  // The host switched off again while this waited: the device is not opened after that.
  if (enabled && !requested_) throw aio::Cancelled{};
  aio::Task<void> transition = aio::create_task(run_transition(lifecycle_, enabled));
  bool caller_cancelled = false;
  try {
    caller_cancelled = co_await aio::await_owned(transition, "mic input transition cancelled unexpectedly");
  } catch (...) {
    // A failed switch-on reads off; a failed switch-off leaves the state on.
    if (enabled) enabled_ = false;
    throw;
  }
  enabled_ = enabled;
  if (caller_cancelled) throw aio::Cancelled{};
}

}  // namespace kelmo::core::controls
