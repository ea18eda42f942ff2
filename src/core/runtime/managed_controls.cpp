// The public controls: the three switches.

#include <utility>

#include "core/runtime/managed.hpp"

namespace kelmo::core::runtime {

using detail::LifecycleState;

namespace {

// A control task owns the component it switches, so a caller that gave up leaves nothing dangling.
template <class Component>
aio::Coro<void> switch_component(std::shared_ptr<Component> component, bool enabled) {
  co_await component->set_enabled(enabled);
}

}  // namespace

aio::Coro<void> ManagedDialogueRuntime::do_set_mic_input_enabled(bool enabled) {
  return set_mic_input_enabled(state_, enabled);
}
aio::Coro<void> ManagedDialogueRuntime::do_set_tts_enabled(bool enabled) { return set_tts_enabled(state_, enabled); }
aio::Coro<void> ManagedDialogueRuntime::do_set_camera_enabled(bool enabled) {
  return set_camera_enabled(state_, enabled);
}

aio::Coro<void> ManagedDialogueRuntime::set_mic_input_enabled(StatePtr self, bool enabled) {
  aio::Task<void> task;
  {
    auto guard = co_await self->admission_lock.scoped();
    self->require_not_stopped();
    self->mic_input_enabled = enabled;
    if (self->state == LifecycleState::created || !self->input_control) co_return;
    task = aio::create_task(switch_component(self->input_control, enabled), "kelmo-mic-input-control");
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
    task = aio::create_task(switch_component(self->active_tts, enabled), "kelmo-synth-control");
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
    task = aio::create_task(switch_component(self->camera, enabled), "kelmo-camera-control");
  }
  co_await detail::await_public_task(std::move(self), std::move(task), "camera control", failure);
}

}  // namespace kelmo::core::runtime
