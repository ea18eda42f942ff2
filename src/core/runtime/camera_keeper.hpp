#pragma once
// The camera keeper: owns the host's optional still camera for the life of one runtime. It starts and
// stops the source in admission order, takes at most one capture per voice turn under a timeout,
// bounds every wait on a cancelled or stopping source task by a settlement deadline, and contains a
// misbehaving camera as a fault, so that the dialogue goes on without images.
//
// Everything here runs on the event loop thread. The keeper's state is shared with the tasks it
// starts: dropping the keeper while a source call hangs leaves those tasks running safely.

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/runtime/cancellation.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/future.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::runtime {

struct CameraCaptureSuccess {
  static constexpr std::string_view status = "success";
  CameraSnapshot snapshot;
  std::int64_t capture_ms;

  friend bool operator==(const CameraCaptureSuccess&, const CameraCaptureSuccess&) = default;
};

struct CameraCaptureFailure {
  static constexpr std::string_view status = "failure";
  MediaError error;  // role "camera", operation "capture"

  // Equal when the errors agree in every field.
  friend bool operator==(const CameraCaptureFailure& a, const CameraCaptureFailure& b);
};

struct CameraCaptureCancelled {
  static constexpr std::string_view status = "cancelled";

  friend constexpr bool operator==(const CameraCaptureCancelled&, const CameraCaptureCancelled&) = default;
};

using CameraCaptureResult = std::variant<CameraCaptureSuccess, CameraCaptureFailure, CameraCaptureCancelled>;

// What `begin_capture` hands out: the keeper settles `result` exactly once.
struct CameraCaptureSlot {
  std::string turn_id;
  std::int64_t generation;
  aio::Future<CameraCaptureResult> result;

  friend bool operator==(const CameraCaptureSlot&, const CameraCaptureSlot&) = default;
};

// The teardown of a cancelled capture overran the settlement deadline: the keeper's recorded fault,
// attached to the capture it belongs to. Its cause is the settlement timeout.
class CameraCaptureSettlementError : public Error {
 public:
  CameraCaptureSettlementError(MediaError media_error, std::string turn_id, std::int64_t generation,
                               std::exception_ptr cause = nullptr);

  [[nodiscard]] const MediaError& media_error() const noexcept { return media_error_; }
  [[nodiscard]] const std::string& turn_id() const noexcept { return turn_id_; }
  [[nodiscard]] std::int64_t generation() const noexcept { return generation_; }

 private:
  MediaError media_error_;
  std::string turn_id_;
  std::int64_t generation_;
};

// Told of a capture's settlement fault, at most once per capture: the fault, the turn id, the generation.
using FaultObserver = std::function<void(const MediaError&, const std::string& turn_id, std::int64_t generation)>;

struct CameraKeeperOptions {
  double settlement_seconds = 1.5;  // bound of each wait on a cancelled or stopping source task
  platform::MonotonicClock now;     // clock of capture durations; empty: platform::monotonic_seconds
  FaultObserver on_fault;           // empty: none
};

class CameraKeeperController {
 public:
  // Every cancelled capture settles with this value.
  static constexpr CameraCaptureCancelled cancelled_result{};

  // A null source means no camera. ValueError "_settlement_seconds must be finite and positive".
  explicit CameraKeeperController(std::shared_ptr<CameraSnapshotSource> source, CameraKeeperOptions options = {});
  CameraKeeperController(const CameraKeeperController&) = delete;
  CameraKeeperController& operator=(const CameraKeeperController&) = delete;
  ~CameraKeeperController();

  // A session is started, no stop has begun and no fault is recorded.
  [[nodiscard]] bool active() const noexcept;
  [[nodiscard]] bool faulted() const noexcept;
  // The first fault recorded; raising it again raises the same object.
  [[nodiscard]] std::optional<StructuredErrorPtr> current_fault() const;
  // Background tasks whose end has not been processed yet.
  [[nodiscard]] std::size_t observed_task_count() const noexcept;

  // Switches the camera on or off in admission order. The switch is made at the call: the new state
  // is accepted, a switch-off aborts pending work, and the transition is started before the call
  // returns; the returned coroutine only waits for that transition and gives its outcome (left
  // unawaited, the transition runs on). Before `start_runtime` the state is only recorded. A
  // cancelled caller does not abort the transition: it gets its cancellation once the transition has
  // ended. A switch-on overtaken by a later switch-off or by the stop ends cancelled, without opening
  // the device; one whose open they aborted ends cancelled whatever that open ended with, an error
  // included. Refused with a fatal MediaError while stopping or faulted, raised where the returned
  // coroutine is awaited.
  aio::Coro<void> set_enabled(bool enabled);
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_enabled(T enabled) = delete;

  // Marks the runtime running and applies an accepted enable. Returns at once when already running.
  // After a failed or aborted enable the accepted state is off again, unless a later switch was
  // accepted meanwhile.
  aio::Coro<void> start_runtime();
  // Marks the keeper stopping, aborts pending work and returns the one stop task (every call).
  aio::Task<void> begin_stop_runtime();
  // Begins the stop, waits for it and raises a recorded stop fault.
  aio::Coro<void> stop_runtime();
  // For a caller whose own stop deadline passed: the stop fault, recorded now when the stop task is
  // unfinished or unclean; nothing after a clean stop. StateError before `begin_stop_runtime`.
  std::optional<StructuredErrorPtr> fault_stop_at_deadline();

  // Cancels and settles the previous capture, then starts one capture for the turn, or gives nothing
  // when the keeper is not active or has no camera. ValueError for an empty turn id, a negative
  // generation or a timeout below 1 ms; the errors of `cancel_pending_capture_and_wait`; the error of
  // the source's `capture` call when it fails at once.
  aio::Coro<std::optional<CameraCaptureSlot>> begin_capture(std::string turn_id, std::int64_t generation,
                                                            int capture_timeout_ms);
  // Settles the pending capture as cancelled and waits up to the settlement deadline for its source
  // task. A fatal MediaError when faulted; CameraCaptureSettlementError on overrun.
  aio::Coro<void> cancel_pending_capture_and_wait();

  struct State;

 private:
  friend struct CameraKeeperControllerTestAccess;
  // The task of the latest accepted control; empty when there is none.
  [[nodiscard]] aio::TaskRef accepted_control() const;

  std::shared_ptr<State> state_;
};

namespace detail {

// Builds the keeper's media errors: role "camera".
MediaError camera_error(MediaOperation operation, MediaErrorReason reason, bool fatal);

// The media error reason for a source's failure: permission errors (EACCES, EPERM) give
// "permission_denied"; ENOSYS, ENOTSUP, EOPNOTSUPP "unsupported"; other system errors and
// aio::TimeoutError "device_unavailable"; anything else, cancellations included, "operation_failed".
// TypeError for a null failure.
MediaErrorReason reason_for_failure(const std::exception_ptr& failure);

// Milliseconds between two clock readings, rounded half to even; 0 unless above 0; clamped to int64.
std::int64_t capture_ms(double reading, double started_at) noexcept;

// Waits until `raw` or the scope's cancellation comes first; `raw` wins a tie. A cancelled scope
// cancels `raw` once (a second request would interrupt its own clean-up) without waiting for it and
// raises Cancelled. The caller's cancellation leaves `raw` running.
aio::Coro<void> await_raw_or_cancel(aio::TaskRef raw, std::shared_ptr<CancellationScope> scope);
// Waits for a transition the caller does not own: the caller's first cancellation is held until the
// transition has ended (dropped when it already had), a second one reaches the transition.
aio::Coro<void> await_transition(aio::Task<void> task);
// Awaits each task in turn, swallowing every outcome; the caller's cancellation reaches the task
// awaited at that moment.
aio::Coro<void> consume_tasks(std::vector<aio::Task<void>> tasks);
// Waits at most `seconds` for the tasks to end, cancelling nothing; aio::TimeoutError on overrun.
aio::Coro<void> settle_tasks(std::vector<aio::TaskRef> tasks, double seconds);

}  // namespace detail

}  // namespace kelmo::core::runtime
