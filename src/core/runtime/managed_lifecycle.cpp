// Start, stop and the bounded waits and background tasks they rely on.

#include <algorithm>
#include <utility>
#include <vector>

#include "core/runtime/managed.hpp"
#include "core/runtime/observability.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/sleep.hpp"

namespace kelmo::core::runtime {

using detail::LifecycleState;
using detail::lifecycle_error;

namespace {

// A bounded wait may leave its work running after the caller has gone, so each work owns what it calls.
aio::Coro<void> stop_arbiter(std::shared_ptr<TurnGateArbiter> arbiter) { co_await arbiter->stop(); }
aio::Coro<void> stop_pipeline(std::shared_ptr<ContinuousIntakePipeline> pipeline) { co_await pipeline->stop(); }
aio::Coro<void> stop_output(std::shared_ptr<AudioOutputSink> output) { co_await output->stop(); }
// The function object lives until the coroutine it returned has finished.
aio::Coro<void> close_gateway(protocols::GatewayClose close) { co_await close(); }

void append_failure(std::vector<std::exception_ptr>& failures, std::exception_ptr failure) {
  if (failure) failures.push_back(std::move(failure));
}

// A cancellation met by the start step is its own end only when the start itself was cancelled or a
// stop began; otherwise the host's later switch aborted a device open, and the step goes on.
bool start_step_aborted(const detail::ManagedRuntimeState& self) {
  const auto current = aio::current_task();
  return (current && current->cancelling() > 0) || self.stop_task;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Bounded waits and background tasks.

namespace detail {

aio::Coro<void> disable_synthesis(std::shared_ptr<synthesis::SentenceSynthController> controller) {
  co_await controller->set_enabled(false);
}

aio::Coro<std::exception_ptr> capture_bounded(aio::Coro<void> work, double seconds, std::string operation) {
  std::exception_ptr failure;
  try {
    co_await with_deadline(std::move(work), seconds, std::move(operation));
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

aio::Coro<void> await_public_task(StatePtr self, aio::Task<void> task, std::string label, TaskFailure failure) {
  // Decided from the caller: a caller cancelled in the pass in which the task ended cancelled on its
  // own still gets its own cancellation.
  if (!task.done()) {
    std::vector<aio::TaskRef> work = {task.ref()};
    co_await aio::wait_first(std::move(work), self->stop_begun);
  }
  if (!task.done()) {
    // A stop began: a device call that ignores its cancellation is left running, and the host waits
    // no longer than the stop does.
    const double remaining = std::max(*self->stop_deadline - aio::get_running_loop().time(), 0.0);
    co_await aio::wait_settled(task.ref(), remaining);
  }
  // Whatever the task met once a stop began (a refusal of the stopping camera keeper, an aborted
  // device open) is the stop's doing, and the teardown reports device faults.
  if (self->state == LifecycleState::stopped) throw lifecycle_error("agent stopped during " + label);
  if (task.cancelled()) throw lifecycle_error(label + " was cancelled");
  if (auto raised = task.exception()) {
    if (failure == TaskFailure::unchanged) std::rethrow_exception(raised);
    structured(raised).raise();
  }
}

void ManagedRuntimeState::track(const aio::TaskRef& task, const std::shared_ptr<ManagedRuntimeState>& self) {
  background.insert(task);
  // The callback runs on a later loop turn; a runtime already gone has nothing to update.
  task.add_done_callback([weak = std::weak_ptr<ManagedRuntimeState>(self)](const aio::TaskRef& done) {
    if (auto state = weak.lock()) state->background.erase(done);
  });
}

aio::Coro<void> wait_idle(StatePtr self) {
  while (!self->background.empty()) {
    std::vector<aio::TaskRef> snapshot(self->background.begin(), self->background.end());
    co_await aio::wait(std::move(snapshot));
    // Lets the done callbacks of the ended tasks take them out of the set.
    co_await aio::sleep(0);
  }
}

}  // namespace detail

std::size_t ManagedDialogueRuntime::background_task_count() const noexcept { return state_->background.size(); }

// ---------------------------------------------------------------------------------------------------
// Start.

aio::Coro<void> ManagedDialogueRuntime::do_start() { return start(state_); }

aio::Coro<void> ManagedDialogueRuntime::start(StatePtr self) {
  aio::Task<void> task;
  {
    auto guard = co_await self->admission_lock.scoped();
    if (self->state == LifecycleState::stopped) throw lifecycle_error("stopped agent cannot be restarted");
    if (!self->start_task) {
      self->start_task = aio::create_task(start_once(self), "kelmo-agent-start");
      self->start_begun = true;
    }
    task = self->start_task;
  }
  std::exception_ptr failure;
  try {
    co_await detail::await_public_task(self, task, "start");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  {
    auto guard = co_await self->admission_lock.scoped();
    // A start step that failed or was aborted while no stop began is retried by the next start; one
    // that still runs (only this caller was cancelled) is waited for again. `exception()` raises for
    // a cancelled task, so that is asked first.
    if (!self->stop_task && self->start_task == task && task.done() && (task.cancelled() || task.exception())) {
      self->start_task = {};
    }
  }
  std::rethrow_exception(failure);
}

aio::Coro<void> ManagedDialogueRuntime::start_once(StatePtr self) {
  // A stop that began before this first step has stopped the components already.
  if (self->state == LifecycleState::stopped) co_return;
  try {
    co_await start_camera_runtime(self);
    co_await follow_mic_wish(self);
    // A stop that began during the waits keeps the agent stopped, without watch or greeting. From
    // here on nothing waits, so a later stop finds both tracked, and a later switch goes through the
    // components.
    if (self->state == LifecycleState::stopped) co_return;
    self->state = LifecycleState::running;
    if (self->intake_pipeline) {
      self->track(aio::create_task(watch_input_failure(self, self->intake_pipeline), "kelmo-input-failure-watch"),
                  self);
    }
    if (self->greeting) self->track(aio::create_task(run_greeting(self, *self->greeting), "kelmo-greeting"), self);
  } catch (...) {
    // Nothing done so far is undone: a retried step finds it done already.
    if (self->state != LifecycleState::stopped) self->state = LifecycleState::created;
    throw;
  }
}

aio::Coro<void> ManagedDialogueRuntime::follow_mic_wish(StatePtr self) {
  const auto pipeline = self->intake_pipeline;
  // The host may switch the microphone while it opens: its last word is the state the agent runs
  // with. Each pass either reaches the wish read at its start, is ended by a later switch-off, or
  // fails. Once voice input has ended there is nothing left to follow: the failure watch that
  // running starts reports its end.
  while (self->input_control && self->state != LifecycleState::stopped && !pipeline->faulted() &&
         !self->input_control->settled_at(self->mic_input_enabled)) {
    try {
      co_await self->input_control->set_enabled(self->mic_input_enabled);
    } catch (const aio::Cancelled&) {
      // A switch-off ended the open, whatever the open ended with: the next pass follows the wish.
      if (start_step_aborted(*self)) throw;
    } catch (...) {
      // A switch-off whose teardown failed ended voice input, not the agent; any other failure (a
      // microphone that would not open) fails the start.
      if (!pipeline->faulted()) throw;
    }
  }
}

aio::Coro<void> ManagedDialogueRuntime::start_camera_runtime(StatePtr self) {
  std::exception_ptr cancelled;
  try {
    co_await self->camera->start_runtime();
  } catch (const aio::Cancelled&) {
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  // The host switched the camera while the device opened: the keeper follows its last switch, and
  // the start goes on.
  if (start_step_aborted(*self)) std::rethrow_exception(cancelled);
}

// ---------------------------------------------------------------------------------------------------
// Stop.

aio::Coro<void> ManagedDialogueRuntime::do_stop() { return stop(state_); }

aio::Coro<void> ManagedDialogueRuntime::stop(StatePtr self) {
  std::exception_ptr recorded;
  aio::Task<void> task;
  {
    auto guard = co_await self->admission_lock.scoped();
    if (!self->stop_task) begin_stop(self);
    recorded = self->stop_error;
    task = self->stop_task;
  }
  if (recorded) std::rethrow_exception(recorded);

  // Every caller shares the first stop's deadline; the teardown itself is never cut short.
  const double remaining = std::max(*self->stop_deadline - aio::get_running_loop().time(), 0.0);
  const bool settled = co_await aio::wait_settled(task.ref(), remaining);
  if (!settled) {
    if (!self->stop_error) {
      auto fault = self->camera->fault_stop_at_deadline();
      self->stop_error = fault ? fault->exception()
                               : std::make_exception_ptr(detail::settlement_error("agent stop did not settle"));
    }
    std::rethrow_exception(self->stop_error);
  }
  // A cancelled teardown records nothing; a later stop finds it ended and raises the same.
  if (task.cancelled()) throw aio::Cancelled{};
  if (auto failure = task.exception()) {
    if (!self->stop_error) self->stop_error = detail::structured(failure).exception();
    std::rethrow_exception(self->stop_error);
  }
}

void ManagedDialogueRuntime::mark_stopped(detail::ManagedRuntimeState& self) noexcept {
  self.state = LifecycleState::stopped;
  self.session_valid = false;
  self.speech_admission.reset();
}

void ManagedDialogueRuntime::begin_stop(const StatePtr& self) {
  mark_stopped(*self);
  // The host let go: a sentence still on its way is not played, and a microphone not yet opened
  // stays closed (the teardown stops one that is).
  if (self->media_route) self->media_route->refuse_audio();
  if (self->intake_pipeline) self->intake_pipeline->begin_stop();
  cancel_camera_capture_work(self, std::nullopt);
  self->stop_deadline = aio::get_running_loop().time() + self->settlement_seconds;
  self->stop_begun.set();
  self->camera_stop_task = self->camera->begin_stop_runtime();
  self->stop_task = aio::create_task(stop_and_close(self, self->camera_stop_task), "kelmo-agent-stop");
}

// The agent's tasks hold its state, so without this a dropped agent would go on listening and talking.
ManagedDialogueRuntime::~ManagedDialogueRuntime() {
  auto& self = *state_;
  if (self.stop_task) return;
  // Before any start nothing runs, so there is nothing to tear down; marked stopped, a start still
  // pending is refused rather than running an agent nobody holds.
  if (!self.start_begun || !aio::has_running_loop()) {
    mark_stopped(self);
    return;
  }
  // Without the admission lock, which a destructor cannot wait for: no section under it ever waits.
  try {
    begin_stop(state_);
    self.stop_task.add_done_callback([](const aio::TaskRef& task) {
      if (task.cancelled()) return;
      if (auto failure = task.exception()) log_dropped_agent_stop_failure(*detail::structured(failure));
    });
  } catch (...) {
    // A destructor never raises; a loop that is closing takes no task, and nothing more is admitted.
    mark_stopped(self);
  }
}

aio::Coro<void> ManagedDialogueRuntime::stop_and_close(StatePtr self, aio::Task<void> camera_stop) {
  std::exception_ptr failure;
  try {
    co_await stop_once(self, std::move(camera_stop));
  } catch (...) {
    failure = std::current_exception();
  }
  self->events.close();
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> ManagedDialogueRuntime::stop_once(StatePtr self, aio::Task<void> camera_stop) {
  const double bound = self->settlement_seconds;
  std::vector<std::exception_ptr> failures;
  if (self->playback_tracker) self->playback_tracker->clear();
  if (self->initial_playback_guard) self->initial_playback_guard->clear();
  if (self->active_tts) {
    append_failure(failures, co_await detail::capture_bounded(detail::disable_synthesis(self->active_tts), bound, "TTS cleanup"));
  }
  append_failure(failures, co_await detail::capture_bounded(stop_arbiter(self->arbiter), bound, "turn cleanup"));
  if (self->intake_pipeline) {
    append_failure(failures,
                   co_await detail::capture_bounded(stop_pipeline(self->intake_pipeline), bound, "input cleanup"));
  }
  if (self->transports) {
    // A turn or turn gate teardown that ends later (a host handler outlived its bound) must not reach
    // the sink or the echo canceller that the host may have closed by then.
    self->media_route->close();
    append_failure(failures,
                   co_await detail::capture_bounded(stop_output(self->transports->output), bound, "output cleanup"));
    try {
      self->transports->aec->release();
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  const std::vector<aio::TaskRef> background(self->background.begin(), self->background.end());
  for (const auto& task : background) task.cancel();
  append_failure(failures, co_await detail::capture_bounded(detail::wait_idle(self), bound, "background cleanup"));
  // Taken before it is called, so it is called at most once.
  if (auto close = std::exchange(self->gateway_close, nullptr)) {
    append_failure(failures, co_await detail::capture_bounded(close_gateway(std::move(close)), bound, "Gateway cleanup"));
  }
  // The camera stop has run alongside every step; the stop callers' deadline bounds this wait.
  std::exception_ptr camera_failure;
  try {
    co_await aio::shield(camera_stop);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    camera_failure = std::current_exception();
  }
  if (camera_failure) failures.insert(failures.begin(), camera_failure);
  if (!failures.empty()) detail::structured(failures.front()).raise();
}

}  // namespace kelmo::core::runtime
