// Voice-turn camera capture: one capture per admitted voice turn, taken while the user speaks, its
// outcome published while its work is current, its snapshot handed to the turn that answers, and the
// one public report of a camera fault.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::core::runtime {

using detail::CameraCaptureWork;
using detail::LifecycleState;
using frames::WorkScope;

namespace {

// True when the task ended cancelled while the current task itself was not asked to stop: a capture
// cancelled before its first step, which never ran the body that would have caught it.
bool cancelled_on_its_own(const aio::Task<std::optional<CameraSnapshot>>& task) {
  if (!task.done() || !task.cancelled()) return false;
  const auto current = aio::current_task();
  return current && current->cancelling() == 0;
}

}  // namespace

void ManagedDialogueRuntime::schedule_camera_capture(const StatePtr& self, const WorkScope& scope) {
  auto& s = *self;
  if (s.state != LifecycleState::running || !s.session_valid) return;
  if (!s.speech_admission || !(s.speech_admission->scope == scope)) return;
  if (!s.camera->active()) return;
  // The replaced capture settles inside the keeper when the next one begins.
  if (s.camera_capture_work && !s.camera_capture_work->task.done()) s.camera_capture_work->task.cancel();
  std::string name = "kelmo-camera-turn-";
  name += scope.turn_id();
  auto task = aio::create_task(capture_for_speech(self, scope), std::move(name));
  s.camera_capture_work = std::make_shared<const CameraCaptureWork>(CameraCaptureWork{.scope = scope, .task = task});
  s.track(task, self);
}

aio::Coro<std::optional<CameraSnapshot>> ManagedDialogueRuntime::capture_for_speech(StatePtr self, WorkScope scope) {
  std::optional<CameraCaptureResult> result;
  try {
    auto slot = co_await self->camera->begin_capture(scope.turn_id(), scope.input_generation(),
                                                     self->camera_config.capture_timeout_ms);
    // Not shielded: cancelling this task cancels the result, which the keeper tolerates.
    if (slot) result = co_await slot->result;
  } catch (const aio::Cancelled&) {
    result.reset();
  } catch (const CameraCaptureSettlementError& error) {
    result.reset();
    report_camera_fault(self, StructuredErrorPtr::make(error.media_error()), error.turn_id(), error.generation());
  } catch (const MediaError&) {
    result.reset();
    report_camera_fault(self, StructuredErrorPtr(std::current_exception()), scope.turn_id(), scope.input_generation());
  } catch (...) {
    result.reset();
    auto error = media_error({.role = "camera", .operation = "capture", .reason = "operation_failed", .fatal = true});
    report_camera_fault(self, StructuredErrorPtr::make(std::move(error)), scope.turn_id(), scope.input_generation());
  }
  // Work that was replaced or cancelled meanwhile, or a stop, publishes nothing.
  if (!result || !camera_scope_is_current(*self, scope)) co_return std::nullopt;
  if (const auto* failure = std::get_if<CameraCaptureFailure>(&*result)) {
    ErrorEvent event{.stream_id = scope.stream_id(),
                     .turn_id = scope.turn_id(),
                     .sequence = self->sequence(scope),
                     .error = StructuredErrorPtr::make(failure->error)};
    self->publish_event(event);
    co_return std::nullopt;
  }
  const auto* success = std::get_if<CameraCaptureSuccess>(&*result);
  if (!success) co_return std::nullopt;  // cancelled
  ImageCapturedEvent event{.stream_id = scope.stream_id(),
                           .turn_id = scope.turn_id(),
                           .sequence = self->sequence(scope),
                           .metadata = self->metadata,
                           .mime_type = success->snapshot.mime_type,
                           .width = success->snapshot.width,
                           .height = success->snapshot.height,
                           .size_bytes = success->snapshot.data.size(),
                           .capture_ms = success->capture_ms};
  self->publish_event(event);
  co_return success->snapshot;
}

aio::Coro<std::optional<CameraSnapshot>> ManagedDialogueRuntime::camera_snapshot_for_turn(
    StatePtr self, TurnLeasePtr lease, std::optional<std::string> user_text, bool manual_text,
    std::optional<conversation::GreetingPlan> greeting) {
  if (manual_text || greeting || !user_text) co_return std::nullopt;
  const auto work = self->camera_capture_work;
  if (!work || !(work->scope == lease->scope())) co_return std::nullopt;
  std::optional<CameraSnapshot> snapshot;
  std::exception_ptr failure;
  try {
    // Shielded: an interrupted turn leaves the capture and the keeper's settlement to run their course.
    snapshot = co_await aio::shield(work->task);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever ended the wait; a newer turn's work is never cleared.
  if (self->camera_capture_work == work && work->task.done()) self->camera_capture_work.reset();
  if (failure) {
    if (cancelled_on_its_own(work->task)) co_return std::nullopt;
    std::rethrow_exception(failure);
  }
  co_return snapshot;
}

void ManagedDialogueRuntime::cancel_camera_capture_work(const StatePtr& self, const std::optional<WorkScope>& scope,
                                                        bool preserve_completed) {
  auto& s = *self;
  const auto work = s.camera_capture_work;
  if (!work || (scope && !(work->scope == *scope))) return;
  // A finished snapshot stays available for its turn.
  if (preserve_completed && work->task.done()) return;
  s.camera_capture_work.reset();
  if (!work->task.done()) work->task.cancel();
  s.track(aio::create_task(cancel_camera_capture_without_blocking(self, work->scope)), self);
}

aio::Coro<void> ManagedDialogueRuntime::cancel_camera_capture_without_blocking(StatePtr self, WorkScope scope) {
  try {
    co_await self->camera->cancel_pending_capture_and_wait();
  } catch (const CameraCaptureSettlementError& error) {
    report_camera_fault(self, StructuredErrorPtr::make(error.media_error()), error.turn_id(), error.generation());
  } catch (const MediaError&) {
    report_camera_fault(self, StructuredErrorPtr(std::current_exception()), scope.turn_id(), scope.input_generation());
  }
}

bool ManagedDialogueRuntime::camera_scope_is_current(const detail::ManagedRuntimeState& self, const WorkScope& scope) {
  return self.session_valid && self.camera_capture_work && self.camera_capture_work->scope == scope;
}

void ManagedDialogueRuntime::on_camera_fault(const StatePtr& self, const MediaError& fault, const std::string& turn_id,
                                             std::int64_t generation) {
  report_camera_fault(self, StructuredErrorPtr::make(fault), turn_id, generation);
}

void ManagedDialogueRuntime::report_camera_fault(const StatePtr& self, StructuredErrorPtr error,
                                                 const std::string& turn_id, std::int64_t generation) {
  auto& s = *self;
  if (s.camera_fault_reported || !s.session_valid) return;
  s.camera_fault_reported = true;  // before anything can fail
  const WorkScope scope({.session_id = s.identities->session_id(),
                         .input_generation = generation,
                         .stream_id = std::string(VOICE_STREAM_ID),
                         .turn_id = turn_id});
  ErrorEvent event{.stream_id = scope.stream_id(),
                   .turn_id = scope.turn_id(),
                   .sequence = s.sequence(scope),
                   .error = std::move(error)};
  s.publish_event(event);
}

}  // namespace kelmo::core::runtime
