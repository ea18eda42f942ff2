// The public controls: the three switches.

#include <utility>

#include "core/runtime/managed.hpp"

namespace kelmo::core::runtime {

using detail::LifecycleState;

aio::Coro<void> ManagedDialogueRuntime::do_set_mic_input_enabled(bool enabled) {
  return set_mic_input_enabled(state_, enabled);
}
aio::Coro<void> ManagedDialogueRuntime::do_set_tts_enabled(bool enabled) { return set_tts_enabled(state_, enabled); }
aio::Coro<void> ManagedDialogueRuntime::do_set_camera_enabled(bool enabled) {
  return set_camera_enabled(state_, enabled);
}

// Each switch calls the component's `set_enabled` under the admission lock: a device component takes
// its first step at the call, so a switch-off ends an open in progress before its control task first
// runs. The control task holds the component, so a caller that gave up leaves nothing dangling.

aio::Coro<void> ManagedDialogueRuntime::set_mic_input_enabled(StatePtr self, bool enabled) {
  aio::Task<void> task;
  {
    auto guard = co_await self->admission_lock.scoped();
    self->require_not_stopped();
    self->mic_input_enabled = enabled;
    if (!self->input_control) co_return;
    if (self->state == LifecycleState::created) {
      // The start step applies the wish; a switch-off still ends the open it has in progress.
      if (!enabled) self->input_control->end_switch_ons();
      co_return;
    }
    auto call = self->input_control->set_enabled(enabled);
    task = aio::create_task(aio::holding(self->input_control, std::move(call)), "kelmo-mic-input-control");
  }
  co_await detail::await_public_task(std::move(self), std::move(task), "mic input control");
}

aio::Coro<void> ManagedDialogueRuntime::set_tts_enabled(StatePtr self, bool enabled) {
  aio::Task<void> task;
  {
    auto guard = co_await self->admission_lock.scoped();
    self->require_not_stopped();
    self->tts_enabled = enabled;
    // Without media endpoints a turn's synthesis stays off: nothing would play it.
    if (self->state == LifecycleState::created || !self->active_tts || !self->media) co_return;
    auto call = self->active_tts->set_enabled(enabled);
    task = aio::create_task(aio::holding(self->active_tts, std::move(call)), "kelmo-synth-control");
  }
  co_await detail::await_public_task(std::move(self), std::move(task), "synth control");
}

aio::Coro<void> ManagedDialogueRuntime::set_camera_enabled(StatePtr self, bool enabled) {
  aio::Task<void> task;
  auto failure = detail::TaskFailure::structured;
  {
    auto guard = co_await self->admission_lock.scoped();
    self->require_not_stopped();
    // A capture that has already delivered its snapshot stays with its turn.
    if (!enabled) cancel_camera_capture_work(self, std::nullopt, true);
    // Before start the keeper's own failure reaches the caller unchanged.
    if (self->state == LifecycleState::created) failure = detail::TaskFailure::unchanged;
    // Waited for outside the lock in every state: before start the keeper only records the state,
    // unless a failed start left its runtime running, and then it switches the device.
    auto call = self->camera->set_enabled(enabled);
    task = aio::create_task(aio::holding(self->camera, std::move(call)), "kelmo-camera-control");
  }
  co_await detail::await_public_task(std::move(self), std::move(task), "camera control", failure);
}

}  // namespace kelmo::core::runtime
