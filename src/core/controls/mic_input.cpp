#include "core/controls/mic_input.hpp"

#include <utility>

#include "kelmo/aio/errors.hpp"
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

// Waits for the switch so that the caller's cancellation cannot abort it; answers whether the
// caller was cancelled meanwhile. The switch's own failure propagates.
aio::Coro<bool> await_transition(aio::Task<void> transition) {
  bool interrupted = false;
  try {
    co_await aio::shield(transition);
    co_return false;
  } catch (const aio::Cancelled&) {
    interrupted = true;  // the caller was cancelled, or the switch itself ended cancelled
  }
  if (interrupted && !transition.done()) {
    // Not shielded: a further cancellation of the caller now reaches the switch.
    co_await transition;
    co_return true;
  }
  if (transition.cancelled()) throw StateError("mic input transition cancelled unexpectedly");
  transition.result();
  co_return true;
}

}  // namespace

MicInputController::MicInputController(std::shared_ptr<MicInputLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)) {
  if (!lifecycle_) throw TypeError("lifecycle has an incomplete mic input contract");
  enabled_ = lifecycle_->enabled();
}

aio::Coro<void> MicInputController::set_enabled(bool enabled) {
  auto guard = co_await lock_.scoped();
  if (enabled == enabled_) co_return;
  aio::Task<void> transition = aio::create_task(run_transition(lifecycle_, enabled));
  bool caller_cancelled = false;
  try {
    caller_cancelled = co_await await_transition(transition);
  } catch (...) {
    // A failed switch-on reads off; a failed switch-off leaves the state on.
    if (enabled) enabled_ = false;
    throw;
  }
  enabled_ = enabled;
  if (caller_cancelled) throw aio::Cancelled{};
}

}  // namespace kelmo::core::controls
