#include "core/runtime/camera_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/event_access.hpp"
#include "support/fake_camera.hpp"
#include "support/fake_clock.hpp"
#include "support/unwind_count.hpp"

namespace kelmo::core::runtime {

struct CameraKeeperControllerTestAccess {
  static std::string accepted_control_name(const CameraKeeperController& keeper) {
    const auto task = keeper.accepted_control();
    return task ? task.get_name() : std::string();
  }
  static std::weak_ptr<const void> state(const CameraKeeperController& keeper) { return keeper.state_; }
};

namespace {

using testing::FakeCamera;
using Mode = FakeCamera::Mode;
using aio::Coro;

std::exception_ptr failure_of(auto error) { return std::make_exception_ptr(std::move(error)); }

struct Fault {
  std::string reason;
  std::string operation;
  std::string turn_id;
  std::int64_t generation;
  std::string task;  // where the observer was called
  friend bool operator==(const Fault&, const Fault&) = default;
};

// A test that means to overrun nothing uses SETTLED: far above any scheduling delay, and never waited
// for. A test of an overrun provokes it with a source call that never ends and uses OVERRUN, which the
// calls that do end stay far below on a busy machine too.
constexpr double SETTLED = 5.0;
constexpr double OVERRUN = 0.5;

// Polls `done` until it holds; false after five seconds.
Coro<bool> until(std::function<bool()> done) {
  const double limit = aio::get_running_loop().time() + 5.0;
  while (!done()) {
    if (aio::get_running_loop().time() > limit) co_return false;
    co_await aio::sleep(0.001);
  }
  co_return true;
}

// A keeper over a fake camera with a fake clock.
struct Harness {
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
  testing::FakeClock clock;
  std::vector<Fault> faults;
  std::exception_ptr observer_failure;  // raised by the observer when set
  std::unique_ptr<CameraKeeperController> keeper;

  explicit Harness(double settlement = SETTLED, bool with_camera = true) {
    FaultObserver observer = [this](const MediaError& fault, const std::string& turn_id, std::int64_t generation) {
      auto task = aio::current_task();
      faults.push_back({fault.reason(), fault.operation(), turn_id, generation, task ? task->get_name() : ""});
      if (observer_failure) std::rethrow_exception(observer_failure);
    };
    keeper = std::make_unique<CameraKeeperController>(
        with_camera ? camera : nullptr,
        CameraKeeperOptions{
            .settlement_seconds = settlement, .now = clock.function(), .on_fault = std::move(observer)});
  }

  aio::Coro<void> start_active() {
    co_await keeper->set_enabled(true);
    co_await keeper->start_runtime();
  }

  // Releases every hung call and waits until the keeper observes nothing.
  aio::Coro<void> finish() {
    camera->release_all();
    if (!keeper) co_return;
    std::function<bool()> idle = [this] { return keeper->observed_task_count() == 0; };
    const bool ended = co_await until(std::move(idle));
    EXPECT_TRUE(ended) << keeper->observed_task_count() << " tasks observed";
  }

  // Waits (bounded) until the keeper records a fault.
  aio::Coro<void> until_faulted() {
    std::function<bool()> faulted = [this] { return keeper->faulted(); };
    co_await until(std::move(faulted));
  }
};

std::string describe(const CameraCaptureResult& result) {
  if (const auto* success = std::get_if<CameraCaptureSuccess>(&result)) {
    return "success " + std::to_string(success->capture_ms);
  }
  if (const auto* failure = std::get_if<CameraCaptureFailure>(&result)) {
    return std::string("failure ") + failure->error.reason() + (failure->error.fatal() ? " fatal" : "");
  }
  return "cancelled";
}

Coro<void> await_slot(aio::Future<CameraCaptureResult> result) { co_await result; }

// ---- records and helpers ----------------------------------------------------------------------

TEST(CameraKeeper, RecordsAndSettlementError) {
  EXPECT_EQ(CameraCaptureSuccess::status, "success");
  EXPECT_EQ(CameraCaptureFailure::status, "failure");
  EXPECT_EQ(CameraCaptureCancelled::status, "cancelled");
  EXPECT_EQ(CameraCaptureCancelled{}, CameraKeeperController::cancelled_result);
  EXPECT_EQ(CameraCaptureFailure{detail::camera_error("capture", "timeout", false)},
            CameraCaptureFailure{detail::camera_error("capture", "timeout", false)});
  EXPECT_FALSE(CameraCaptureFailure{detail::camera_error("capture", "timeout", false)} ==
               CameraCaptureFailure{detail::camera_error("capture", "timeout", true)});

  const auto fault = detail::camera_error("capture", "operation_failed", true);
  EXPECT_EQ(fault.role(), "camera");
  EXPECT_TRUE(fault.fatal());
  const auto cause = failure_of(aio::TimeoutError("late"));
  const CameraCaptureSettlementError error(fault, "turn-1", 3, cause);
  EXPECT_STREQ(error.what(), "Camera capture cancellation failed");
  EXPECT_EQ(error.media_error().reason(), "operation_failed");
  EXPECT_EQ(error.turn_id(), "turn-1");
  EXPECT_EQ(error.generation(), 3);
  EXPECT_EQ(error.cause(), cause);
}

TEST(CameraKeeper, FailureReasons) {
  using boost::system::errc::make_error_code;
  struct Case {
    std::exception_ptr failure;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {failure_of(std::system_error(EACCES, std::generic_category())), "permission_denied"},
      {failure_of(std::system_error(EPERM, std::system_category())), "permission_denied"},
      {failure_of(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
       "permission_denied"},
      {failure_of(boost::system::system_error(make_error_code(boost::system::errc::permission_denied))),
       "permission_denied"},
      {failure_of(std::system_error(ENOSYS, std::generic_category())), "unsupported"},
      {failure_of(std::system_error(EOPNOTSUPP, std::system_category())), "unsupported"},
      {failure_of(boost::system::system_error(make_error_code(boost::system::errc::not_supported))), "unsupported"},
      {failure_of(std::system_error(ENOENT, std::generic_category())), "device_unavailable"},
      {failure_of(boost::system::system_error(make_error_code(boost::system::errc::connection_refused))),
       "device_unavailable"},
      {failure_of(aio::TimeoutError("slow")), "device_unavailable"},
      {failure_of(ValueError("bad")), "operation_failed"},
      {failure_of(aio::Cancelled{}), "operation_failed"},
      {failure_of(42), "operation_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::reason_for_failure(c.failure), c.reason) << c.reason;
  EXPECT_THROW(detail::reason_for_failure(nullptr), TypeError);
}

TEST(CameraKeeper, CaptureMilliseconds) {
  EXPECT_EQ(detail::capture_ms(0.0125, 0.0), 12);  // halves to even
  EXPECT_EQ(detail::capture_ms(1.0135, 1.0), 14);
  EXPECT_EQ(detail::capture_ms(1.0, 2.0), 0);  // a clock that reads earlier
  EXPECT_EQ(detail::capture_ms(std::nan(""), 0.0), 0);
  EXPECT_EQ(detail::capture_ms(1e300, 0.0), std::numeric_limits<std::int64_t>::max());
}

TEST(CameraKeeper, Construction) {
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    try {
      CameraKeeperController keeper(nullptr, {.settlement_seconds = bad, .now = {}, .on_fault = {}});
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "_settlement_seconds must be finite and positive");
    }
  }
  CameraKeeperController keeper(nullptr);
  EXPECT_FALSE(keeper.active());
  EXPECT_FALSE(keeper.faulted());
  EXPECT_EQ(keeper.observed_task_count(), 0U);
  EXPECT_THROW(keeper.fault_stop_at_deadline(), StateError);
  static_assert(!std::is_invocable_v<decltype([](CameraKeeperController& k, auto v) -> decltype(k.set_enabled(v)) { return k.set_enabled(v); }), CameraKeeperController&, int>);
}

// ---- 4. settlement helpers --------------------------------------------------------------------

Coro<void> fail_after(double seconds) {
  co_await aio::sleep(seconds);
  throw ValueError("failed");
}
Coro<void> succeed_after(double seconds) { co_await aio::sleep(seconds); }

Coro<void> settlement_helpers() {
  // Empty set: at once, however long the deadline.
  const double t0 = aio::get_running_loop().time();
  co_await detail::settle_tasks({}, 1000.0);
  EXPECT_LT(aio::get_running_loop().time() - t0, 1.0);  // far below the deadline

  // All failing in time: returns normally, the outcomes untouched.
  std::vector<aio::TaskRef> failing = {aio::create_task(fail_after(0.001)), aio::create_task(fail_after(0.002))};
  co_await detail::settle_tasks(failing, SETTLED);
  EXPECT_TRUE(failing[0].done() && failing[1].done());

  // Overrun: the timeout, the task left running.
  auto go = std::make_shared<aio::Event>();
  auto hung = aio::create_task(aio::as_coro(go->wait()));
  std::vector<aio::TaskRef> hung_set = {hung};
  try {
    co_await detail::settle_tasks(hung_set, 0.01);
    ADD_FAILURE();
  } catch (const aio::TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Camera cancellation settlement deadline exceeded");
  }
  EXPECT_FALSE(hung.done());
  go->set();
  co_await hung;

  // The tie in await_raw_or_cancel: raw ended and the scope cancelled before the waiter looks: raw wins.
  auto raw = aio::create_task(fail_after(0));
  auto scope = std::make_shared<CancellationScope>();
  co_await raw.ref().wait_done();
  scope->cancel();
  EXPECT_THROW(co_await detail::await_raw_or_cancel(raw, scope), ValueError);

  // A scope cancelled while raw runs: Cancelled at once, raw asked to cancel.
  auto running = aio::create_task(succeed_after(1000.0));
  auto scope2 = std::make_shared<CancellationScope>();
  auto waiter = aio::create_task(detail::await_raw_or_cancel(running, scope2));
  co_await aio::yield_now();
  scope2->cancel();
  co_await waiter.ref().wait_done();
  EXPECT_TRUE(waiter.cancelled());
  co_await running.ref().wait_done();
  EXPECT_TRUE(running.cancelled());

  // Raw wins many races: nothing raised, nothing left on the scope's event.
  auto scope3 = std::make_shared<CancellationScope>();
  const std::uint64_t unwinds_before = testing::unwinds();
  for (int i = 0; i < 50; ++i) {
    auto quick = aio::create_task(succeed_after(0));
    co_await detail::await_raw_or_cancel(quick, scope3);
  }
  EXPECT_EQ(testing::unwinds() - unwinds_before, 0u);
  EXPECT_FALSE(aio::EventTestAccess::has_waiters(*signal_event(*scope3)));
}

TEST(CameraKeeper, SettlementHelpers) { aio::run(settlement_helpers()); }

Coro<void> transition_after(std::shared_ptr<aio::Event> go, bool fail) {
  co_await go->wait();
  if (fail) throw ValueError("transition failed");
}

Coro<void> await_transition_cases() {
  // A caller cancelled while the transition runs gets its cancellation only once it has ended.
  auto go = std::make_shared<aio::Event>();
  auto transition = aio::create_task(transition_after(go, false));
  auto caller = aio::create_task(detail::await_transition(transition));
  co_await aio::yield_now();
  caller.cancel();
  co_await aio::yield_now();
  EXPECT_FALSE(caller.done());
  go->set();
  co_await caller.ref().wait_done();
  EXPECT_TRUE(caller.cancelled());
  EXPECT_FALSE(transition.cancelled());

  // ... and the transition's failure in place of the cancellation.
  go = std::make_shared<aio::Event>();
  transition = aio::create_task(transition_after(go, true));
  caller = aio::create_task(detail::await_transition(transition));
  co_await aio::yield_now();
  caller.cancel();
  co_await aio::yield_now();
  go->set();
  co_await caller.ref().wait_done();
  EXPECT_THROW(caller.result(), ValueError);

  // A transition that had ended when the cancellation was handled: the cancellation is dropped.
  go = std::make_shared<aio::Event>();
  transition = aio::create_task(transition_after(go, false));
  caller = aio::create_task(detail::await_transition(transition));
  co_await aio::yield_now();
  go->set();
  co_await transition.ref().wait_done();  // the caller is woken but has not run yet
  caller.cancel();
  co_await caller.ref().wait_done();
  EXPECT_FALSE(caller.cancelled());

  // A second cancellation reaches the transition.
  go = std::make_shared<aio::Event>();
  transition = aio::create_task(transition_after(go, false));
  caller = aio::create_task(detail::await_transition(transition));
  co_await aio::yield_now();
  caller.cancel();
  co_await aio::yield_now();
  caller.cancel();
  co_await caller.ref().wait_done();
  EXPECT_TRUE(transition.cancelled());
  EXPECT_TRUE(caller.cancelled());
}

TEST(CameraKeeper, AwaitTransition) { aio::run(await_transition_cases()); }

// ---- 1. capture outcomes ----------------------------------------------------------------------

enum class Then { WAIT, NEXT_CAPTURE, DISABLE, STOP, CANCEL_WAITER };

struct CaptureCase {
  std::string name;
  FakeCamera::Script script;
  // Short only where the source never answers and the timeout is the outcome.
  int timeout_ms;
  Then then;
  std::string result;
  bool faulted;
  std::vector<Fault> faults;
  bool active;
};

struct CaptureOutcome {
  std::string result;
  bool faulted;
  std::vector<Fault> faults;
  bool active;
  std::vector<std::string> capture_tasks;
};

Coro<CaptureOutcome> run_capture_case(CaptureCase c) {
  Harness h(c.faulted ? OVERRUN : SETTLED);  // only the case that faults overruns
  co_await h.start_active();
  h.camera->script("capture", c.script);
  h.clock.set(0.0);
  auto slot = co_await h.keeper->begin_capture("t1", 7, c.timeout_ms);
  h.clock.set(0.0125);
  co_await aio::yield_now();  // the source's call begins
  EXPECT_TRUE(slot.has_value());
  if (!slot) co_return CaptureOutcome{};
  EXPECT_EQ(slot->turn_id, "t1");
  switch (c.then) {
    case Then::WAIT:
      co_await slot->result.wait_done();
      if (c.faulted) co_await h.until_faulted();
      break;
    case Then::NEXT_CAPTURE: {
      auto next = co_await h.keeper->begin_capture("t2", 8, c.timeout_ms);
      EXPECT_TRUE(next.has_value());
      break;
    }
    case Then::DISABLE:
      co_await h.keeper->set_enabled(false);
      break;
    case Then::STOP:
      co_await h.keeper->stop_runtime();
      break;
    case Then::CANCEL_WAITER: {
      auto waiter = aio::create_task(await_slot(slot->result));
      co_await aio::yield_now();
      waiter.cancel();
      co_await waiter.ref().wait_done();
      EXPECT_TRUE(slot->result.cancelled());
      h.camera->release("capture");  // the source's later snapshot is dropped
      co_await aio::sleep(c.timeout_ms / 1000.0 + 0.01);  // past the capture timeout: still nothing changes
      break;
    }
  }
  CaptureOutcome outcome;
  outcome.result = slot->result.cancelled() ? "future cancelled" : describe(slot->result.result());
  outcome.faulted = h.keeper->faulted();
  outcome.faults = h.faults;
  outcome.active = h.keeper->active();
  outcome.capture_tasks = h.camera->tasks_of("capture");
  co_await h.finish();
  co_return outcome;
}

TEST(CameraKeeper, CaptureOutcomes) {
  const auto fail = [](std::exception_ptr e) { return FakeCamera::Script{.mode = Mode::THROW, .failure = e}; };
  const auto as = [](Mode mode) { return FakeCamera::Script{.mode = mode, .failure = nullptr}; };
  // The timeout of a capture that something else ends first, or that the test outlives.
  const int LONG = static_cast<int>(SETTLED * 1000);
  const int OVERRUN_MS = static_cast<int>(OVERRUN * 1000);
  const std::vector<CaptureCase> cases = {
      {"snapshot", as(Mode::SUCCEED), LONG, Then::WAIT, "success 12", false, {}, true},
      {"permission", fail(failure_of(std::system_error(EACCES, std::generic_category()))), LONG, Then::WAIT,
       "failure permission_denied", false, {}, true},
      {"unsupported", fail(failure_of(std::system_error(ENOTSUP, std::generic_category()))), LONG, Then::WAIT,
       "failure unsupported", false, {}, true},
      {"device", fail(failure_of(std::system_error(EBUSY, std::generic_category()))), LONG, Then::WAIT,
       "failure device_unavailable", false, {}, true},
      {"other", fail(failure_of(ValueError("bad"))), LONG, Then::WAIT, "failure operation_failed", false, {}, true},
      {"ends cancelled on its own", fail(failure_of(aio::Cancelled{})), LONG, Then::WAIT, "failure operation_failed",
       false, {}, true},
      {"timeout, stops in time", as(Mode::ON_RELEASE), 15, Then::WAIT, "failure timeout", false, {}, true},
      {"timeout, overruns", as(Mode::HANG_IGNORING_CANCEL), 15, Then::WAIT, "failure timeout", true,
       {{"operation_failed", "capture", "t1", 7, "kelmo-camera-settlement-t1"}}, false},
      {"next capture", as(Mode::ON_RELEASE), LONG, Then::NEXT_CAPTURE, "cancelled", false, {}, true},
      {"disable", as(Mode::ON_RELEASE), LONG, Then::DISABLE, "cancelled", false, {}, false},
      {"stop", as(Mode::ON_RELEASE), LONG, Then::STOP, "cancelled", false, {}, false},
      // The timeout passes after the waiter has gone; the steps before it stay far below it.
      {"waiter cancelled", as(Mode::ON_RELEASE), OVERRUN_MS, Then::CANCEL_WAITER, "future cancelled", false, {},
       true},
  };
  for (const auto& c : cases) {
    const auto outcome = aio::run(run_capture_case(c));
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.faulted, c.faulted) << c.name;
    EXPECT_EQ(outcome.faults, c.faults) << c.name;
    EXPECT_EQ(outcome.active, c.active) << c.name;
    EXPECT_EQ(outcome.capture_tasks, std::vector<std::string>{"kelmo-camera-capture-t1"}) << c.name;
  }
}

Coro<void> capture_refusals() {
  Harness h;
  EXPECT_FALSE((co_await h.keeper->begin_capture("t0", 0, 10)).has_value());  // not active
  co_await h.start_active();
  h.camera->script("capture", {.mode = Mode::ON_RELEASE});
  auto slot = co_await h.keeper->begin_capture("t1", 0, static_cast<int>(SETTLED * 1000));
  for (auto [turn, generation, timeout, message] :
       {std::tuple{"", 0, 10, "turn_id must not be empty"}, std::tuple{"t", -1, 10, "generation must be a non-negative integer"},
        std::tuple{"t", 0, 0, "capture_timeout_ms must be a positive integer"}}) {
    try {
      co_await h.keeper->begin_capture(turn, generation, timeout);
      ADD_FAILURE() << message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  EXPECT_FALSE(slot->result.done());  // refusals leave the pending capture alone

  // A source whose capture call fails at once: begin_capture fails with that error, nothing pending.
  h.camera->script("capture", {.mode = Mode::THROW_AT_CALL, .failure = failure_of(ValueError("no camera"))});
  EXPECT_THROW(co_await h.keeper->begin_capture("t2", 0, 10), ValueError);
  EXPECT_EQ(slot->result.result(), CameraCaptureResult(CameraKeeperController::cancelled_result));
  co_await h.keeper->cancel_pending_capture_and_wait();  // nothing pending: returns at once
  co_await h.finish();
}

TEST(CameraKeeper, CaptureRefusals) { aio::run(capture_refusals()); }

// ---- 2. fault once ----------------------------------------------------------------------------

Coro<void> fault_once() {
  Harness h(OVERRUN);
  co_await h.start_active();
  h.camera->script("capture", {.mode = Mode::HANG_IGNORING_CANCEL});
  auto slot = co_await h.keeper->begin_capture("t1", 7, 10);
  co_await slot->result.wait_done();
  EXPECT_EQ(describe(slot->result.result()), "failure timeout");
  try {
    co_await h.keeper->begin_capture("t2", 8, 10);
    ADD_FAILURE();
  } catch (const CameraCaptureSettlementError& error) {
    EXPECT_EQ(error.turn_id(), "t1");
    EXPECT_EQ(error.generation(), 7);
    EXPECT_EQ(error.media_error().operation(), "capture");
    EXPECT_TRUE(error.media_error().fatal());
    EXPECT_NE(error.cause(), nullptr);
  }
  const auto capture_fault = h.keeper->current_fault();
  EXPECT_TRUE(capture_fault.has_value());
  EXPECT_FALSE(h.keeper->active());

  // The stop waits for the same source task again and records the stop fault.
  std::optional<StructuredErrorPtr> raised;
  try {
    co_await h.keeper->stop_runtime();
  } catch (const MediaError&) {
    raised = StructuredErrorPtr(std::current_exception());
  }
  EXPECT_TRUE(raised.has_value());
  EXPECT_EQ(h.keeper->fault_stop_at_deadline(), raised);
  EXPECT_EQ(h.keeper->current_fault(), capture_fault);  // the capture fault stays the fault
  EXPECT_EQ(h.camera->tasks_of("stop"), std::vector<std::string>{"kelmo-camera-source-stop"});
  EXPECT_EQ(h.faults.size(), 1U);
  EXPECT_EQ(h.faults.empty() ? "" : h.faults[0].turn_id, "t1");

  try {
    co_await h.keeper->begin_capture("t3", 9, 10);
    ADD_FAILURE();
  } catch (const MediaError& error) {
    EXPECT_EQ(error.operation(), "capture");
    EXPECT_EQ(error.reason(), "operation_failed");
    EXPECT_TRUE(error.fatal());
  }
  co_await h.finish();
}

TEST(CameraKeeper, FaultIsReportedOnce) { aio::run(fault_once()); }

// ---- 3. lifecycle -----------------------------------------------------------------------------

using Access = CameraKeeperControllerTestAccess;

Coro<void> lifecycle_names() {
  Harness h;
  co_await h.keeper->set_enabled(true);  // request 1, recorded only
  EXPECT_TRUE(h.camera->calls().empty());
  co_await h.keeper->set_enabled(true);  // changes nothing
  co_await h.keeper->start_runtime();
  EXPECT_EQ(Access::accepted_control_name(*h.keeper), "kelmo-camera-start-runtime");
  EXPECT_TRUE(h.keeper->active());
  co_await h.keeper->set_enabled(false);
  EXPECT_EQ(Access::accepted_control_name(*h.keeper), "kelmo-camera-control-2");
  co_await h.keeper->set_enabled(true);
  EXPECT_EQ(Access::accepted_control_name(*h.keeper), "kelmo-camera-control-3");
  co_await h.keeper->set_enabled(true);  // changes nothing: no new id
  EXPECT_EQ(Access::accepted_control_name(*h.keeper), "kelmo-camera-control-3");
  EXPECT_EQ(h.camera->tasks_of("start"), (std::vector<std::string>{"kelmo-camera-start-1", "kelmo-camera-start-4"}));
  EXPECT_EQ(h.camera->tasks_of("stop"), std::vector<std::string>{"kelmo-camera-source-stop"});
  co_await h.keeper->stop_runtime();
  EXPECT_EQ(Access::accepted_control_name(*h.keeper), "kelmo-camera-stop-runtime");
  EXPECT_EQ(h.keeper->fault_stop_at_deadline(), std::nullopt);  // a clean stop
  EXPECT_FALSE(h.keeper->faulted());
  EXPECT_THROW(co_await h.keeper->set_enabled(true), MediaError);
  co_await h.finish();
}

Coro<void> enable_aborted_by_disable(Mode start_mode) {
  Harness h(start_mode == Mode::HANG_IGNORING_CANCEL ? OVERRUN : SETTLED);
  co_await h.keeper->start_runtime();
  h.camera->script("start", {.mode = start_mode});
  auto enabling = aio::create_task(h.keeper->set_enabled(true));
  for (int i = 0; i < 10 && h.camera->calls().empty(); ++i) co_await aio::yield_now();
  EXPECT_EQ(h.camera->tasks_of("start").size(), 1U);
  std::exception_ptr disable_failure;
  try {
    co_await h.keeper->set_enabled(false);
  } catch (const MediaError&) {
    disable_failure = std::current_exception();
  }
  co_await enabling.ref().wait_done();
  EXPECT_TRUE(enabling.cancelled());  // the enabling caller gets the abort's cancellation
  EXPECT_FALSE(h.keeper->active());
  EXPECT_EQ(h.camera->tasks_of("stop").size(), 1U);
  if (start_mode == Mode::ON_RELEASE) {
    EXPECT_FALSE(disable_failure);
    EXPECT_TRUE(h.camera->calls()[0].signal_cancelled);
    EXPECT_FALSE(h.keeper->faulted());
  } else {
    // The start ignores its cancellation beyond the settlement time: the disable's stop fault.
    EXPECT_TRUE(disable_failure);
    const auto fault = h.keeper->current_fault();
    EXPECT_TRUE(fault && fault->exception() == disable_failure);
  }
  co_await h.finish();
}

Coro<void> without_source() {
  Harness h(SETTLED, false);
  co_await h.keeper->set_enabled(true);
  try {
    co_await h.keeper->start_runtime();
    ADD_FAILURE();
  } catch (const MediaError& error) {
    EXPECT_EQ(error.reason(), "not_configured");
    EXPECT_EQ(error.operation(), "start");
    EXPECT_FALSE(error.fatal());
  }
  // The accepted state is already off: the call shares the failed transition's outcome.
  EXPECT_THROW(co_await h.keeper->set_enabled(false), MediaError);
  co_await h.keeper->stop_runtime();
}

Coro<void> stop_before_start() {
  Harness h;
  auto stop = h.keeper->begin_stop_runtime();
  EXPECT_EQ(h.keeper->begin_stop_runtime(), stop);
  co_await stop;
  EXPECT_EQ(h.camera->tasks_of("stop").size(), 1U);
  EXPECT_EQ(h.camera->tasks_of("start").size(), 0U);
  try {
    co_await h.keeper->start_runtime();
    ADD_FAILURE();
  } catch (const MediaError& error) {
    EXPECT_EQ(error.operation(), "start");
    EXPECT_TRUE(error.fatal());
  }
  co_await h.finish();
}

Coro<void> hung_stop() {
  Harness h(OVERRUN);
  co_await h.start_active();
  h.camera->script("stop", {.mode = Mode::HANG_IGNORING_CANCEL});
  auto stop = h.keeper->begin_stop_runtime();
  co_await aio::yield_now();
  const auto fault = h.keeper->fault_stop_at_deadline();  // the caller's deadline passed first
  EXPECT_TRUE(fault.has_value());
  EXPECT_TRUE(h.keeper->faulted());
  EXPECT_FALSE(h.keeper->active());
  EXPECT_EQ(h.keeper->fault_stop_at_deadline(), fault);
  co_await stop.ref().wait_done();  // the stop's own settlement overruns too
  EXPECT_EQ(h.keeper->current_fault(), fault);
  EXPECT_GT(h.keeper->observed_task_count(), 0U);  // the hung stop stays observed
  co_await h.finish();
}

Coro<void> start_failure_shared() {
  Harness h;
  co_await h.keeper->start_runtime();
  h.camera->script("start", {.mode = Mode::THROW, .failure = failure_of(std::system_error(EACCES, std::generic_category()))});
  std::optional<std::string> reason;
  try {
    co_await h.keeper->set_enabled(true);
  } catch (const MediaError& error) {
    reason = error.reason();
  }
  EXPECT_EQ(reason, "permission_denied");
  EXPECT_THROW(co_await h.keeper->set_enabled(false), MediaError);  // shares the stored outcome
  co_await h.finish();
}

TEST(CameraKeeper, LifecycleNamesAndRequestIds) { aio::run(lifecycle_names()); }
TEST(CameraKeeper, EnableAbortedByDisableBeforeItsStartCompletes) { aio::run(enable_aborted_by_disable(Mode::ON_RELEASE)); }
TEST(CameraKeeper, StartThatNeverCompletesEndedByDisable) {
  aio::run(enable_aborted_by_disable(Mode::HANG_IGNORING_CANCEL));
}
TEST(CameraKeeper, WithoutSource) { aio::run(without_source()); }
TEST(CameraKeeper, StopBeforeStart) { aio::run(stop_before_start()); }
TEST(CameraKeeper, HungStopFaultsAtTheCallersDeadline) { aio::run(hung_stop()); }
TEST(CameraKeeper, FailedStartIsSharedByACallThatChangesNothing) { aio::run(start_failure_shared()); }

// ---- a switch made at the call; a begun start cancelled once ------------------------------------

// A camera as a host might write one, logging each step. Its start ends at once, or is held until
// its signal fires or its task is cancelled, or until its task is cancelled only. A held start that
// is given up releases what it half-opened (an awaited step that must run to its end) and ends
// cancelled.
class HeldStartCamera final : public CameraSnapshotSource {
 public:
  enum class Hold { NONE, SIGNAL_OR_CANCEL, CANCEL_ONLY };
  using Log = std::shared_ptr<std::vector<std::string>>;

  HeldStartCamera(Log log, Hold hold, double release_seconds)
      : log_(std::move(log)), hold_(hold), release_seconds_(release_seconds) {}
  Coro<void> start(std::shared_ptr<CancellationSignal> signal) override {
    return run_start(log_, std::move(signal), hold_, release_seconds_);
  }
  Coro<CameraSnapshot> capture(std::shared_ptr<CancellationSignal>) override { return snapshot(); }
  Coro<void> stop() override { return run_stop(log_); }

 private:
  static Coro<void> run_start(Log log, std::shared_ptr<CancellationSignal> signal, Hold hold, double release_seconds) {
    log->push_back("camera:start");
    if (hold == Hold::NONE) {
      log->push_back("camera:start ended");
      co_return;
    }
    aio::Event never;
    try {
      if (hold == Hold::SIGNAL_OR_CANCEL) {
        co_await signal->wait();
      } else {
        co_await never.wait();
      }
    } catch (const aio::Cancelled&) {  // given up either way
    }
    if (release_seconds > 0) {
      bool released = false;
      try {
        co_await aio::sleep(release_seconds);
        released = true;
      } catch (const aio::Cancelled&) {  // a second cancellation: what the log reports
      }
      log->push_back(released ? "camera:released" : "camera:release interrupted");
    }
    log->push_back("camera:start ended");
    throw aio::Cancelled{};
  }
  static Coro<void> run_stop(Log log) {
    log->push_back("camera:stop");
    co_return;
  }
  static Coro<CameraSnapshot> snapshot() {
    co_return CameraSnapshot{.data = Bytes::from_text("jpeg"), .mime_type = "image/jpeg", .width = 4, .height = 3};
  }

  Log log_;
  Hold hold_;
  double release_seconds_;
};

using Hold = HeldStartCamera::Hold;

CameraKeeperOptions settled_options() { return {.settlement_seconds = SETTLED, .now = {}, .on_fault = {}}; }

Coro<void> until_idle(const CameraKeeperController& keeper) {
  std::function<bool()> idle = [&keeper] { return keeper.observed_task_count() == 0; };
  const bool ended = co_await until(std::move(idle));
  EXPECT_TRUE(ended) << keeper.observed_task_count() << " tasks observed";
}

struct SwitchOffOutcome {
  std::vector<std::string> log;
  bool switched_off = false;
  std::string switch_on;  // "done", "cancelled", "failed" or "running"
  bool active = true;
};

// A host switches the camera on and, `passes` loop passes later, off again.
Coro<SwitchOffOutcome> switch_off_after(Hold hold, int passes) {
  auto log = std::make_shared<std::vector<std::string>>();
  CameraKeeperController keeper(std::make_shared<HeldStartCamera>(log, hold, 0.0), settled_options());
  co_await keeper.start_runtime();
  auto on = aio::create_task(keeper.set_enabled(true), "host-camera-on");
  for (int i = 0; i < passes; ++i) co_await aio::sleep(0);
  SwitchOffOutcome outcome;
  log->push_back("host:off");
  try {
    co_await keeper.set_enabled(false);
    outcome.switched_off = true;
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  co_await aio::wait_settled(on.ref(), 5.0);  // a guard against a hang, not a bound
  outcome.switch_on = !on.done() ? "running" : on.cancelled() ? "cancelled" : on.exception() ? "failed" : "done";
  outcome.active = keeper.active();
  outcome.log = *log;
  // Whatever the switches left open, the stop ends it.
  co_await keeper.stop_runtime();
  co_await until_idle(keeper);
  co_return outcome;
}

TEST(CameraKeeper, SwitchOffAtEveryPassOfASwitchOn) {
  for (const Hold hold : {Hold::NONE, Hold::SIGNAL_OR_CANCEL}) {
    int started = 0;
    int not_started = 0;
    for (int passes = 0; passes <= 15; ++passes) {
      const auto outcome = aio::run(switch_off_after(hold, passes));
      const auto& log = outcome.log;
      const std::string at = (hold == Hold::NONE ? "instant start, " : "held start, ") + std::to_string(passes);
      const auto off = std::find(log.begin(), log.end(), "host:off");
      ASSERT_NE(off, log.end()) << at;
      EXPECT_EQ(std::count(off, log.end(), "camera:start"), 0) << at;  // never opened after the switch-off
      const auto starts = std::count(log.begin(), log.end(), "camera:start");
      EXPECT_LE(starts, 1) << at;
      // Stopped once, after any start has ended.
      EXPECT_EQ(std::count(log.begin(), log.end(), "camera:stop"), 1) << at;
      EXPECT_EQ(std::count(log.begin(), log.end(), "camera:start ended"), starts) << at;
      if (starts == 1) {
        const auto index_of = [&log](const char* line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
        EXPECT_LT(index_of("camera:start ended"), index_of("camera:stop")) << at;
      }
      if (hold != Hold::NONE && starts == 1) {
        EXPECT_EQ(outcome.switch_on, "cancelled") << at;
      }
      EXPECT_TRUE(outcome.switched_off) << at;
      EXPECT_TRUE(outcome.switch_on == "done" || outcome.switch_on == "cancelled") << at << ": " << outcome.switch_on;
      EXPECT_FALSE(outcome.active) << at;
      ++(starts == 1 ? started : not_started);
    }
    // The sweep reaches both sides of the device's start.
    EXPECT_GT(started, 0);
    EXPECT_GT(not_started, 0);
  }
}

enum class Ending { SWITCH_OFF, STOP, SWITCH_OFF_THEN_STOP };

// A start that is cancelled while it runs, by the ending given, releases what it half-opened
// undisturbed; the device is stopped after that.
Coro<std::vector<std::string>> end_a_releasing_start(Ending ending) {
  auto log = std::make_shared<std::vector<std::string>>();
  CameraKeeperController keeper(std::make_shared<HeldStartCamera>(log, Hold::CANCEL_ONLY, 0.02), settled_options());
  co_await keeper.start_runtime();
  auto on = aio::create_task(keeper.set_enabled(true), "host-camera-on");
  std::function<bool()> started = [log] { return !log->empty(); };
  const bool began = co_await until(std::move(started));
  EXPECT_TRUE(began);
  switch (ending) {
    case Ending::SWITCH_OFF:
      co_await keeper.set_enabled(false);
      break;
    case Ending::STOP:
      keeper.begin_stop_runtime();
      co_await keeper.stop_runtime();
      break;
    case Ending::SWITCH_OFF_THEN_STOP: {
      auto off = keeper.set_enabled(false);
      keeper.begin_stop_runtime();
      co_await std::move(off);
      co_await keeper.stop_runtime();
      break;
    }
  }
  co_await aio::wait_settled(on.ref(), 5.0);  // a guard against a hang, not a bound
  EXPECT_TRUE(on.cancelled());
  EXPECT_FALSE(keeper.active());
  EXPECT_FALSE(keeper.faulted());
  co_await until_idle(keeper);
  co_return *log;
}

TEST(CameraKeeper, ARunningStartIsCancelledOnce) {
  const std::vector<std::string> released = {"camera:start", "camera:released", "camera:start ended", "camera:stop"};
  auto released_and_stopped_again = released;
  released_and_stopped_again.push_back("camera:stop");  // the runtime stop stops the device again, as every stop does
  const struct {
    const char* name;
    Ending ending;
    std::vector<std::string> log;
  } cases[] = {
      {"switch-off", Ending::SWITCH_OFF, released},
      {"stop", Ending::STOP, released},
      {"switch-off, then stop", Ending::SWITCH_OFF_THEN_STOP, released_and_stopped_again},
  };
  for (const auto& c : cases) EXPECT_EQ(aio::run(end_a_releasing_start(c.ending)), c.log) << c.name;
}

// The observer fails during the best-effort stop: the source is still stopped, and the observer's
// error is raised at the end while the stop fault stays recorded.
Coro<void> observer_fails_during_stop(bool runtime_stop) {
  Harness h(OVERRUN);
  co_await h.start_active();
  h.observer_failure = failure_of(ValueError("observer failed"));
  h.camera->script("capture", {.mode = Mode::HANG_IGNORING_CANCEL});
  auto slot = co_await h.keeper->begin_capture("t1", 7, static_cast<int>(SETTLED * 1000));
  co_await aio::yield_now();
  auto stop = runtime_stop ? h.keeper->stop_runtime() : h.keeper->set_enabled(false);
  EXPECT_THROW(co_await std::move(stop), ValueError);
  EXPECT_EQ(h.faults.size(), 1U);
  EXPECT_EQ(h.camera->tasks_of("stop").size(), runtime_stop ? 1U : 0U);
  if (runtime_stop) {
    EXPECT_TRUE(h.keeper->fault_stop_at_deadline().has_value());
  }
  co_await h.finish();
}

TEST(CameraKeeper, ObserverFailureDuringStop) {
  aio::run(observer_fails_during_stop(true));
  aio::run(observer_fails_during_stop(false));
}

// ---- 5. safety --------------------------------------------------------------------------------

Coro<void> drop_while_hung() {
  Harness h(OVERRUN);
  co_await h.start_active();
  h.camera->script("capture", {.mode = Mode::HANG_IGNORING_CANCEL});
  h.camera->script("stop", {.mode = Mode::HANG_IGNORING_CANCEL});
  auto slot = co_await h.keeper->begin_capture("t1", 7, 10);
  co_await aio::yield_now();
  auto stop = h.keeper->begin_stop_runtime();
  co_await aio::yield_now();
  h.keeper.reset();
  // The source's stop is called once the hung capture has overrun its settlement time.
  std::function<bool()> stop_called = [camera = h.camera] { return !camera->tasks_of("stop").empty(); };
  const bool called = co_await until(std::move(stop_called));
  EXPECT_TRUE(called);
  h.camera->release_all();
  co_await stop.ref().wait_done();
  for (int i = 0; i < 100; ++i) co_await aio::yield_now();
  EXPECT_TRUE(h.camera->calls().back().ended);
}

TEST(CameraKeeper, DroppedWhileCallsHang) { aio::run(drop_while_hung()); }

// A camera written as a host would: member coroutines whose frames use the camera itself. Its capture
// ignores cancellation until released.
class MemberCamera final : public CameraSnapshotSource {
 public:
  MemberCamera(std::shared_ptr<aio::Event> release, std::shared_ptr<aio::Event> ended)
      : release_(std::move(release)), ended_(std::move(ended)) {}
  Coro<void> start(std::shared_ptr<CancellationSignal>) override { co_return; }
  Coro<CameraSnapshot> capture(std::shared_ptr<CancellationSignal>) override {
    while (!release_->is_set()) {
      try {
        co_await release_->wait();
      } catch (const aio::Cancelled&) {  // a stubborn device
      }
    }
    ++captures_;
    ended_->set();
    co_return snapshot_;
  }
  Coro<void> stop() override { co_return; }

 private:
  std::shared_ptr<aio::Event> release_, ended_;
  int captures_ = 0;
  CameraSnapshot snapshot_{.data = Bytes::from_text("jpeg"), .mime_type = "image/jpeg", .width = 4, .height = 3};
};

Coro<void> drop_keeper_and_camera_while_a_capture_hangs() {
  auto release = std::make_shared<aio::Event>();
  auto ended = std::make_shared<aio::Event>();
  auto camera = std::make_shared<MemberCamera>(release, ended);
  auto keeper = std::make_unique<CameraKeeperController>(
      camera, CameraKeeperOptions{.settlement_seconds = OVERRUN, .now = nullptr, .on_fault = nullptr});
  co_await keeper->set_enabled(true);
  co_await keeper->start_runtime();
  auto slot = co_await keeper->begin_capture("t1", 1, 5);
  EXPECT_TRUE(slot);
  // The host lets go of its camera and of the keeper while the capture hangs.
  const auto state = CameraKeeperControllerTestAccess::state(*keeper);
  keeper.reset();
  camera.reset();
  // The capture's timeout and settlement watcher end, and with them the keeper's state.
  std::function<bool()> gone = [state] { return state.expired(); };
  const bool released = co_await until(std::move(gone));
  EXPECT_TRUE(released);
  release->set();
  co_await aio::wait_for(aio::as_coro(ended->wait()), 1.0);  // the capture ran to its end on a live camera
}

TEST(CameraKeeper, ACaptureKeepsItsCameraAliveUntilItEnds) {
  aio::run(drop_keeper_and_camera_while_a_capture_hangs());
}

}  // namespace
}  // namespace kelmo::core::runtime
