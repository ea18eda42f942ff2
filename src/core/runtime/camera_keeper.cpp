#include "core/runtime/camera_keeper.hpp"

#include <boost/system/system_error.hpp>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/sleep.hpp"
#include "kelmo/aio/wait.hpp"

namespace kelmo::core::runtime {

namespace {

constexpr const char* SETTLEMENT_DEADLINE_MESSAGE = "Camera cancellation settlement deadline exceeded";
constexpr const char* SETTLEMENT_ERROR_MESSAGE = "Camera capture cancellation failed";

// One source start in flight; compared by identity.
struct PendingStart {
  std::shared_ptr<CancellationScope> scope;
  aio::TaskRef raw;
  std::int64_t identity;
};

// The capture in flight; compared by identity.
struct PendingCapture {
  std::string turn_id;
  std::int64_t generation;
  std::shared_ptr<CancellationScope> scope;
  aio::Task<CameraSnapshot> raw;
  aio::Future<CameraCaptureResult> result;
  double started_at;
  bool settlement_watcher_started = false;
  bool fault_reported = false;
};

template <class Code>
MediaErrorReason reason_for_code(const Code& code) {
  using std::errc;
  if (code == errc::permission_denied || code == errc::operation_not_permitted) return "permission_denied";
  if (code == errc::function_not_supported || code == errc::not_supported ||
      code == errc::operation_not_supported) {
    return "unsupported";
  }
  return "device_unavailable";
}

}  // namespace

struct CameraKeeperController::State {
  std::shared_ptr<CameraSnapshotSource> source;
  double settlement_seconds;
  platform::MonotonicClock now;
  FaultObserver on_fault;
  aio::Lock transition_lock;
  bool accepted_enabled = false;
  std::int64_t accepted_request_id = 0;
  aio::Task<void> accepted_control;
  aio::Task<void> runtime_stop_task;
  bool running = false;
  bool stopping = false;
  bool active = false;
  std::int64_t session_identity = 0;
  std::shared_ptr<CancellationScope> session_scope;
  std::shared_ptr<PendingStart> pending_start;
  std::shared_ptr<PendingCapture> pending_capture;
  std::optional<StructuredErrorPtr> fault;
  std::optional<StructuredErrorPtr> stop_fault;
  std::unordered_set<aio::TaskRef> observed_tasks;
};

using State = CameraKeeperController::State;
using StatePtr = std::shared_ptr<State>;

bool operator==(const CameraCaptureFailure& a, const CameraCaptureFailure& b) {
  const MediaError& x = a.error;
  const MediaError& y = b.error;
  return x.role() == y.role() && x.operation() == y.operation() && x.reason() == y.reason() &&
         x.fatal() == y.fatal() && x.message() == y.message();
}

CameraCaptureSettlementError::CameraCaptureSettlementError(MediaError media_error, std::string turn_id,
                                                           std::int64_t generation, std::exception_ptr cause)
    : Error(SETTLEMENT_ERROR_MESSAGE, std::move(cause)),
      media_error_(std::move(media_error)),
      turn_id_(std::move(turn_id)),
      generation_(generation) {}

namespace detail {

MediaError camera_error(MediaOperation operation, MediaErrorReason reason, bool fatal) {
  return MediaError(
      {.role = "camera", .operation = std::move(operation), .reason = std::move(reason), .fatal = fatal});
}

MediaErrorReason reason_for_failure(const std::exception_ptr& failure) {
  if (!failure) throw TypeError("failure must be an error");
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {  // filesystem_error included
    return reason_for_code(error.code());
  } catch (const boost::system::system_error& error) {
    return reason_for_code(error.code());
  } catch (const aio::TimeoutError&) {
    return "device_unavailable";
  } catch (...) {  // any other failure, a cancellation included: only its kind matters here
    return "operation_failed";
  }
}

std::int64_t capture_ms(double reading, double started_at) noexcept {
  const double ms = std::nearbyint((reading - started_at) * 1000.0);
  if (!(ms > 0)) return 0;  // NaN included
  // 2^63 is the first double beyond the range; converting it or more would be undefined.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

aio::Coro<void> consume_tasks(std::vector<aio::Task<void>> tasks) {
  for (const auto& task : tasks) {
    try {
      co_await task;
    } catch (...) {  // outcomes of drained helpers are needed by nobody, cancellations included
    }
  }
}

aio::Coro<void> await_raw_or_cancel(aio::TaskRef raw, std::shared_ptr<CancellationScope> scope) {
  const SignalRace cancel(scope);  // the scope's own event: no task to end afterwards
  std::exception_ptr failure;
  try {
    std::vector<aio::TaskRef> work = {raw};
    co_await cancel.wait_first(std::move(work));
    if (raw.done()) {
      failure = raw.state()->failure();  // a cancelled task holds its Cancelled
    } else {
      raw.cancel_once();
      failure = std::make_exception_ptr(aio::Cancelled{});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> await_transition(aio::Task<void> task) {
  std::exception_ptr caller_cancelled;
  try {
    co_await aio::shield(task);
    co_return;
  } catch (const aio::Cancelled&) {
    if (!task.done()) caller_cancelled = std::current_exception();
  }
  if (!caller_cancelled) {
    task.result();  // ended by the time the cancellation was handled: its outcome, the cancellation dropped
    co_return;
  }
  co_await task;  // not shielded: a second cancellation of the caller reaches the transition
  std::rethrow_exception(caller_cancelled);
}

aio::Coro<void> settle_tasks(std::vector<aio::TaskRef> tasks, double seconds) {
  const bool settled = co_await aio::wait_settled(std::move(tasks), seconds);
  if (!settled) throw aio::TimeoutError(SETTLEMENT_DEADLINE_MESSAGE);
}

}  // namespace detail

namespace {

using detail::camera_error;

bool is_active(const State& state) { return state.active && !state.stopping && !state.fault; }

void observe(const StatePtr& state, const aio::TaskRef& task) {
  state->observed_tasks.insert(task);
  std::weak_ptr<State> weak = state;
  task.add_done_callback([weak](aio::TaskRef done) {
    if (auto alive = weak.lock()) alive->observed_tasks.erase(done);
  });
}

// One wait on a source task, bounded by the settlement time from now.
aio::Coro<void> settle_task(const StatePtr& state, aio::TaskRef task) {
  std::vector<aio::TaskRef> tasks = {std::move(task)};
  return detail::settle_tasks(std::move(tasks), state->settlement_seconds);
}

const StructuredErrorPtr& mark_fault(State& state, MediaOperation operation, MediaErrorReason reason) {
  if (!state.fault) state.fault = StructuredErrorPtr::make(camera_error(std::move(operation), std::move(reason), true));
  state.active = false;
  return *state.fault;
}

const StructuredErrorPtr& mark_stop_fault(State& state) {
  if (!state.stop_fault) state.stop_fault = StructuredErrorPtr::make(camera_error("stop", "operation_failed", true));
  if (!state.fault) state.fault = state.stop_fault;
  state.active = false;
  return *state.stop_fault;
}

MediaError faulted_control_error(MediaOperation operation) {
  return camera_error(std::move(operation), "operation_failed", true);
}

const MediaError& media_error_of(const StructuredErrorPtr& fault) {
  return dynamic_cast<const MediaError&>(*fault);  // every fault of the keeper is a MediaError
}

// ---- captures ---------------------------------------------------------------------------------

void cancel_capture(PendingCapture& capture, bool settle_result) {
  capture.scope->cancel();
  // Asked once: a second request would interrupt the source's own clean-up of the capture.
  capture.raw.cancel_once();
  if (settle_result && !capture.result.done()) capture.result.set_result(CameraKeeperController::cancelled_result);
}

void settle_failure(PendingCapture& capture, MediaErrorReason reason) {
  if (!capture.result.done()) capture.result.set_result(CameraCaptureFailure{camera_error("capture", std::move(reason), false)});
}

void settle_capture_from_raw(State& state, PendingCapture& capture) {
  if (const auto& failure = capture.raw.state()->failure()) {
    settle_failure(capture, detail::reason_for_failure(failure));
    return;
  }
  if (capture.result.done()) return;
  const auto ms = detail::capture_ms(state.now(), capture.started_at);
  capture.result.set_result(CameraCaptureSuccess{.snapshot = capture.raw.result(), .capture_ms = ms});
}

void report_capture_fault(const State& state, PendingCapture& capture, const StructuredErrorPtr& fault) {
  if (capture.fault_reported) return;
  capture.fault_reported = true;
  if (!state.on_fault) return;
  state.on_fault(media_error_of(fault), capture.turn_id, capture.generation);
}

aio::Coro<void> watch_capture_settlement(StatePtr state, std::shared_ptr<PendingCapture> capture) {
  bool overran = false;
  try {
    co_await settle_task(state, capture->raw);
  } catch (const aio::TimeoutError&) {
    overran = true;
  }
  if (!overran) co_return;
  const auto& fault = mark_fault(*state, "capture", "operation_failed");
  report_capture_fault(*state, *capture, fault);
}

void start_capture_settlement_watcher(const StatePtr& state, const std::shared_ptr<PendingCapture>& capture) {
  if (capture->settlement_watcher_started) return;
  capture->settlement_watcher_started = true;
  auto watcher = aio::create_task(watch_capture_settlement(state, capture), "kelmo-camera-settlement-" + capture->turn_id);
  observe(state, watcher);
}

aio::Coro<void> run_capture(StatePtr state, std::shared_ptr<PendingCapture> capture, int capture_timeout_ms) {
  auto timeout = aio::create_task(aio::as_coro(aio::sleep(capture_timeout_ms / 1000.0)),
                                  "kelmo-camera-turn-timeout-" + capture->turn_id);
  const SignalRace cancel(capture->scope);  // the scope's own event: no task to end afterwards
  std::exception_ptr failure;
  try {
    std::vector<aio::TaskRef> two = {capture->raw, timeout};
    co_await cancel.wait_first(std::move(two));
    if (capture->raw.done()) {  // the source's outcome beats a timeout due at the same moment
      if (!capture->scope->cancelled() && !capture->result.done()) settle_capture_from_raw(*state, *capture);
    } else if (!cancel.ended()) {  // timed out; whoever cancelled the scope settled the result
      settle_failure(*capture, "timeout");
      cancel_capture(*capture, false);
      start_capture_settlement_watcher(state, capture);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!timeout.done()) timeout.cancel();
  std::vector<aio::Task<void>> helpers = {timeout};
  co_await detail::consume_tasks(std::move(helpers));
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> cancel_pending_capture_and_wait(StatePtr state) {
  if (state->fault) throw faulted_control_error("capture");
  auto capture = state->pending_capture;
  if (!capture) co_return;
  cancel_capture(*capture, true);
  std::exception_ptr overrun;
  try {
    co_await settle_task(state, capture->raw);
  } catch (const aio::TimeoutError&) {
    overrun = std::current_exception();
  }
  if (!overrun) co_return;
  const auto fault = mark_fault(*state, "capture", "operation_failed");
  report_capture_fault(*state, *capture, fault);
  throw CameraCaptureSettlementError(media_error_of(fault), capture->turn_id, capture->generation, overrun);
}

aio::Coro<std::optional<CameraCaptureSlot>> begin_capture(StatePtr state, std::string turn_id,
                                                         std::int64_t generation, int capture_timeout_ms) {
  if (turn_id.empty()) throw ValueError("turn_id must not be empty");
  if (generation < 0) throw ValueError("generation must be a non-negative integer");
  if (capture_timeout_ms <= 0) throw ValueError("capture_timeout_ms must be a positive integer");
  co_await cancel_pending_capture_and_wait(state);
  // Nothing suspends from here on: the new tasks first run after this call has returned.
  auto source = state->source;
  if (!is_active(*state) || !source) co_return std::nullopt;
  auto scope = std::make_shared<CancellationScope>();
  auto call = source->capture(scope->signal());
  // An empty call goes to create_task as it is, which refuses it before any capture is pending.
  // A capture's frame uses its source, and its task may outlive the keeper and the host's own
  // reference: the task holds the source until it ends.
  auto held = call.valid() ? aio::holding(source, std::move(call)) : std::move(call);
  auto raw = aio::create_task(std::move(held), "kelmo-camera-capture-" + turn_id);
  observe(state, raw);
  aio::Future<CameraCaptureResult> result;
  auto capture = std::make_shared<PendingCapture>(PendingCapture{.turn_id = turn_id,
                                                                 .generation = generation,
                                                                 .scope = std::move(scope),
                                                                 .raw = raw,
                                                                 .result = result,
                                                                 .started_at = state->now()});
  state->pending_capture = capture;
  std::weak_ptr<State> weak = state;
  std::weak_ptr<PendingCapture> weak_capture = capture;
  raw.add_done_callback([weak, weak_capture](const aio::TaskRef&) {
    auto alive = weak.lock();
    if (alive && alive->pending_capture == weak_capture.lock()) alive->pending_capture.reset();
  });
  auto runner = aio::create_task(run_capture(state, capture, capture_timeout_ms), "kelmo-camera-capture-watch-" + turn_id);
  observe(state, runner);
  co_return CameraCaptureSlot{.turn_id = std::move(turn_id), .generation = generation, .result = std::move(result)};
}

void abort_pending_work(State& state) {
  ++state.session_identity;
  if (state.session_scope) state.session_scope->cancel();
  if (const auto& pending = state.pending_start) {
    pending->scope->cancel();
    // A start not begun never calls the device; a begun one is asked once, as a second request
    // would interrupt the device's own clean-up of a half-made open.
    pending->raw.cancel_once();
  }
  if (state.pending_capture) cancel_capture(*state.pending_capture, true);
}

// ---- source sessions --------------------------------------------------------------------------

// The source's calls run inside their tasks, so a call that fails at once fails its task.
aio::Coro<void> call_source_start(std::shared_ptr<CameraSnapshotSource> source, std::shared_ptr<CancellationSignal> signal) {
  // Given up since the task was made (a switch-off, the stop): the device is not asked to open.
  if (signal->cancelled()) throw aio::Cancelled{};
  auto call = source->start(std::move(signal));
  if (!call.valid()) throw TypeError("camera source start gave no coroutine");
  co_await std::move(call);
}

aio::Coro<void> call_source_stop(std::shared_ptr<CameraSnapshotSource> source) {
  auto call = source->stop();
  if (!call.valid()) throw TypeError("camera source stop gave no coroutine");
  co_await std::move(call);
}

aio::Coro<void> start_session(StatePtr state) {
  if (is_active(*state)) co_return;
  if (!state->source) throw camera_error("start", "not_configured", false);
  const std::int64_t identity = ++state->session_identity;
  auto scope = std::make_shared<CancellationScope>();
  state->session_scope = scope;
  auto raw = aio::create_task(call_source_start(state->source, scope->signal()),
                              "kelmo-camera-start-" + std::to_string(identity));
  observe(state, raw);
  auto pending = std::make_shared<PendingStart>(PendingStart{.scope = scope, .raw = raw, .identity = identity});
  state->pending_start = pending;
  std::weak_ptr<State> weak = state;
  std::weak_ptr<PendingStart> weak_pending = pending;
  raw.add_done_callback([weak, weak_pending](const aio::TaskRef&) {
    auto alive = weak.lock();
    if (alive && alive->pending_start == weak_pending.lock()) alive->pending_start.reset();
  });
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await detail::await_raw_or_cancel(raw, scope);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A start that a switch-off or the stop aborted counts as cancelled whatever it ended with: one that
  // completed must not make the session active, and one that reported its abort as an error is no
  // failed start.
  if (scope->cancelled() || state->session_identity != identity || state->stopping) cancelled = true;
  if (cancelled) {
    state->active = false;
    throw aio::Cancelled{};
  }
  if (failure) {
    state->active = false;
    throw camera_error("start", detail::reason_for_failure(failure), false);
  }
  state->active = true;
}

aio::Coro<void> stop_session(StatePtr state, bool best_effort) {
  state->active = false;
  abort_pending_work(*state);
  if (!state->source) co_return;
  std::optional<StructuredErrorPtr> deferred;
  std::exception_ptr observer_failure;
  if (auto capture = state->pending_capture; capture && !capture->raw.done()) {
    bool overran = false;
    try {
      co_await settle_task(state, capture->raw);
    } catch (const aio::TimeoutError&) {
      overran = true;
    }
    if (overran) {
      const auto fault = mark_stop_fault(*state);
      try {
        report_capture_fault(*state, *capture, fault);
      } catch (...) {
        // The runtime stop must still stop the source: the observer's error waits for the end.
        if (!best_effort) throw;
        observer_failure = std::current_exception();
      }
      if (!best_effort) fault.raise();
      deferred = fault;
    }
  }
  // The device's stop follows the end of an aborted start, whose own clean-up of a half-made open
  // runs first. Each wait has the settlement time of its own: a slow release then a slow stop, each in
  // time, is no fault. A start that overruns is left running: the stop fault is recorded, and the
  // device's stop is made but not waited for.
  bool stop_failed = false;
  if (auto pending = state->pending_start; pending && !pending->raw.done()) {
    try {
      co_await settle_task(state, pending->raw);
    } catch (...) {  // overrun or cancellation while the start ends: the stop fault
      stop_failed = true;
    }
  }
  auto stop_task = aio::create_task(call_source_stop(state->source), "kelmo-camera-source-stop");
  observe(state, stop_task);
  if (!stop_failed) {
    try {
      co_await settle_task(state, stop_task);
      stop_task.result();
    } catch (...) {  // overrun, failure or cancellation of the source's stop: all the stop fault
      stop_failed = true;
    }
  }
  std::optional<StructuredErrorPtr> stop_fault;
  if (stop_failed) stop_fault = mark_stop_fault(*state);
  state->session_scope = nullptr;
  state->active = false;
  if (observer_failure) std::rethrow_exception(observer_failure);
  if (stop_fault) stop_fault->raise();
  if (deferred) deferred->raise();
}

// ---- lifecycle --------------------------------------------------------------------------------

aio::Coro<void> apply_enabled_in_order(StatePtr state, bool enabled) {
  auto guard = co_await state->transition_lock.scoped();
  if (state->fault) throw faulted_control_error(enabled ? "start" : "stop");
  // Queued behind the lock, a switch-on may have been overtaken by a switch-off or the stop, which
  // found no device start to abort: it ends as aborted without opening the device.
  if (enabled && (state->stopping || !state->accepted_enabled)) throw aio::Cancelled{};
  if (enabled) {
    co_await start_session(state);
  } else {
    co_await stop_session(state, false);
  }
}

aio::Coro<void> stop_in_order(StatePtr state) {
  auto guard = co_await state->transition_lock.scoped();
  co_await stop_session(state, true);
}

// Starts a transition as the latest accepted control.
aio::Task<void> begin_transition(const StatePtr& state, bool enabled, std::string name) {
  auto task = aio::create_task(apply_enabled_in_order(state, enabled), std::move(name));
  state->accepted_control = task;
  return task;
}

// Waits for the transition of accepted request `request_id`. After its failure (or the caller's
// cancellation) the accepted state is off again, unless a later switch was accepted meanwhile: that
// switch keeps its state, and its own transition applies it.
aio::Coro<void> await_accepted(StatePtr state, aio::Task<void> task, std::int64_t request_id) {
  std::exception_ptr failure;
  try {
    co_await detail::await_transition(std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (state->accepted_request_id == request_id) state->accepted_enabled = false;
  std::rethrow_exception(failure);
}

aio::Coro<void> nothing_to_wait_for() { co_return; }

// A refusal made at the call reaches the caller where it awaits, as every other outcome does.
aio::Coro<void> raise_when_awaited(std::exception_ptr failure) {
  std::rethrow_exception(std::move(failure));
  co_return;
}

// Not a coroutine: the switch is made at the call, ahead of anything the host does next, and only
// the wait for it is left to the coroutine returned. A caller that never awaits it leaves the
// transition running on its own.
aio::Coro<void> set_enabled(const StatePtr& state, bool enabled) {
  if (state->stopping || state->fault) {
    return raise_when_awaited(std::make_exception_ptr(faulted_control_error(enabled ? "start" : "stop")));
  }
  if (enabled == state->accepted_enabled) {
    if (!state->accepted_control) return nothing_to_wait_for();
    return detail::await_transition(state->accepted_control);
  }
  state->accepted_enabled = enabled;
  const std::int64_t request_id = ++state->accepted_request_id;
  if (!enabled) abort_pending_work(*state);
  if (!state->running) {
    state->accepted_control = {};
    return nothing_to_wait_for();
  }
  auto task = begin_transition(state, enabled, "kelmo-camera-control-" + std::to_string(request_id));
  return await_accepted(state, std::move(task), request_id);
}

aio::Coro<void> start_runtime(StatePtr state) {
  if (state->running) co_return;
  if (state->stopping) throw faulted_control_error("start");
  state->running = true;
  if (!state->accepted_enabled) co_return;
  const std::int64_t request_id = state->accepted_request_id;
  auto task = begin_transition(state, true, "kelmo-camera-start-runtime");
  co_await await_accepted(state, std::move(task), request_id);
}

aio::Task<void> begin_stop_runtime(const StatePtr& state) {
  if (state->runtime_stop_task) return state->runtime_stop_task;
  state->stopping = true;
  state->running = false;
  state->accepted_enabled = false;
  abort_pending_work(*state);
  auto task = aio::create_task(stop_in_order(state), "kelmo-camera-stop-runtime");
  state->accepted_control = task;
  state->runtime_stop_task = task;
  return task;
}

aio::Coro<void> stop_runtime(StatePtr state) {
  auto task = begin_stop_runtime(state);
  co_await detail::await_transition(task);
  if (state->stop_fault) state->stop_fault->raise();
}

}  // namespace

// ---- the controller ---------------------------------------------------------------------------

CameraKeeperController::CameraKeeperController(std::shared_ptr<CameraSnapshotSource> source,
                                               CameraKeeperOptions options) {
  if (!std::isfinite(options.settlement_seconds) || options.settlement_seconds <= 0) {
    throw ValueError("_settlement_seconds must be finite and positive");
  }
  state_ = std::make_shared<State>();
  state_->source = std::move(source);
  state_->settlement_seconds = options.settlement_seconds;
  state_->now = options.now ? std::move(options.now) : platform::MonotonicClock(platform::monotonic_seconds);
  state_->on_fault = std::move(options.on_fault);
}

CameraKeeperController::~CameraKeeperController() = default;

bool CameraKeeperController::active() const noexcept { return is_active(*state_); }
bool CameraKeeperController::faulted() const noexcept { return state_->fault.has_value(); }
std::optional<StructuredErrorPtr> CameraKeeperController::current_fault() const { return state_->fault; }
std::size_t CameraKeeperController::observed_task_count() const noexcept { return state_->observed_tasks.size(); }
aio::TaskRef CameraKeeperController::accepted_control() const { return state_->accepted_control.ref(); }

aio::Coro<void> CameraKeeperController::set_enabled(bool enabled) { return runtime::set_enabled(state_, enabled); }
aio::Coro<void> CameraKeeperController::start_runtime() { return runtime::start_runtime(state_); }
aio::Task<void> CameraKeeperController::begin_stop_runtime() { return runtime::begin_stop_runtime(state_); }
aio::Coro<void> CameraKeeperController::stop_runtime() { return runtime::stop_runtime(state_); }

std::optional<StructuredErrorPtr> CameraKeeperController::fault_stop_at_deadline() {
  const auto& task = state_->runtime_stop_task;
  if (!task) throw StateError("camera stop has not been admitted");
  if (state_->stop_fault) return state_->stop_fault;
  if (task.done() && !task.cancelled() && !task.exception()) return std::nullopt;
  return mark_stop_fault(*state_);
}

aio::Coro<std::optional<CameraCaptureSlot>> CameraKeeperController::begin_capture(std::string turn_id,
                                                                                  std::int64_t generation,
                                                                                  int capture_timeout_ms) {
  return runtime::begin_capture(state_, std::move(turn_id), generation, capture_timeout_ms);
}

aio::Coro<void> CameraKeeperController::cancel_pending_capture_and_wait() {
  return runtime::cancel_pending_capture_and_wait(state_);
}

}  // namespace kelmo::core::runtime
