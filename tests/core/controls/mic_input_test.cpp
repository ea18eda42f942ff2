#include "core/controls/mic_input.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/failure.hpp"

namespace kelmo::core::controls {
namespace {

using kelmo::testing::failure_of;
using Lines = std::vector<std::string>;

template <class T>
concept TakesInt = requires(MicInputController& c) {
  c.set_enabled(1);
};
static_assert(!TakesInt<MicInputController>);

class LifecycleFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lifecycle that logs each switch ("enable", then "enable done" once it completes). With `hold`,
// a switch waits for `release` before completing; `fail` makes it fail, `cancel_itself` makes it
// end with a cancellation of its own. As the intake pipeline does, a switch-off's first step ends
// an `enable` in progress, which then raises the cancellation without completing.
class FakeLifecycle final : public MicInputLifecycle {
 public:
  explicit FakeLifecycle(bool on = false) : state(on) {}

  bool enabled() const override {
    if (broken) throw LifecycleFailure("state unreadable");
    return state;
  }
  aio::Coro<void> enable() override {
    if (no_coroutine) return {};  // an implementation with nothing to do
    return switch_on(switch_offs);
  }
  aio::Coro<void> disable() override {
    co_await step("disable", switch_offs);
    state = false;
  }
  void begin_disable() override { ++switch_offs; }

  bool state;
  bool broken = false;
  bool hold = false;
  bool fail = false;
  bool cancel_itself = false;
  bool no_coroutine = false;
  aio::Event release;
  Lines calls;
  int switch_offs = 0;

 private:
  aio::Coro<void> switch_on(int asked_at) {
    co_await step("enable", asked_at);
    state = true;
  }
  aio::Coro<void> step(std::string name, int asked_at) {
    calls.push_back(name);
    const bool ends_by_switch_off = name == "enable";
    while (hold && !release.is_set()) {
      if (ends_by_switch_off && switch_offs != asked_at) throw aio::Cancelled{};
      co_await aio::yield_now();
    }
    if (fail) throw LifecycleFailure(name + " failed");
    if (cancel_itself) throw aio::Cancelled{};
    calls.push_back(name + " done");
  }
};

// Lets every woken task run; each step here settles within a couple of loop turns.
aio::Coro<void> settle() {
  for (int i = 0; i < 5; ++i) co_await aio::yield_now();
}

// How a finished call ended: "ok", "cancelled" or "<kind>: <message>".
std::string outcome(const aio::Task<void>& call) {
  if (!call.done()) return "running";
  if (call.cancelled()) return "cancelled";
  try {
    call.result();
  } catch (const LifecycleFailure& e) {
    return std::string("LifecycleFailure: ") + e.what();
  } catch (const StateError& e) {
    return std::string("StateError: ") + e.what();
  }
  return "ok";
}

// Waits a bounded number of loop turns for the call to end, then tells how it ended.
aio::Coro<std::string> outcome_of(aio::Task<void> call) {
  for (int i = 0; i < 100 && !call.done(); ++i) co_await aio::yield_now();
  co_return outcome(call);
}

TEST(MicInputController, TakesTheLifecyclesStateAtConstruction) {
  EXPECT_EQ(failure_of([] { MicInputController controller(nullptr); }),
            "TypeError: lifecycle has an incomplete mic input contract");
  EXPECT_TRUE(MicInputController(std::make_shared<FakeLifecycle>(true)).enabled());
  EXPECT_FALSE(MicInputController(std::make_shared<FakeLifecycle>(false)).enabled());
  auto broken = std::make_shared<FakeLifecycle>();
  broken->broken = true;
  EXPECT_THROW(MicInputController{broken}, LifecycleFailure);
}

struct OrderCase {
  const char* name;
  bool initially_on;
  std::vector<bool> requests;  // the first one runs and is held; the others are made after it
  Lines calls;
  bool finally_on;
  Lines outcomes;  // of each request, in order
};

aio::Coro<void> run_order_case(OrderCase c) {
  auto lifecycle = std::make_shared<FakeLifecycle>(c.initially_on);
  lifecycle->hold = true;
  MicInputController controller(lifecycle);
  lifecycle->state = !c.initially_on;  // the controller never looks again
  std::vector<aio::Task<void>> calls;
  for (bool request : c.requests) {
    calls.push_back(aio::create_task(controller.set_enabled(request)));
    if (calls.size() == 1) co_await settle();
  }
  co_await settle();
  lifecycle->release.set();
  Lines outcomes;
  for (auto& call : calls) outcomes.push_back(co_await outcome_of(call));
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(lifecycle->calls, c.calls);
  EXPECT_EQ(controller.enabled(), c.finally_on);
  EXPECT_TRUE(controller.settled_at(c.finally_on));
}

TEST(MicInputController, AdmitsRequestsOneAtATimeAgainstTheCachedState) {
  const std::vector<OrderCase> cases = {
      {"already on, though the lifecycle has switched itself off", true, {true}, {}, true, {"ok"}},
      {"two switch-ons run one switch", false, {true, true}, {"enable", "enable done"}, true, {"ok", "ok"}},
      {"a switch-off ends a switch-on in progress, then switches off",
       false,
       {true, false},
       {"enable", "disable", "disable done"},
       false,
       {"cancelled", "ok"}},
      {"off from on", true, {false}, {"disable", "disable done"}, false, {"ok"}},
      {"a switch-on overtaken by a switch-off while it waits never switches",
       false,
       {true, false, true, false},
       {"enable", "disable", "disable done"},
       false,
       {"cancelled", "ok", "cancelled", "ok"}},
      {"off, on, off from on: only the first switches",
       true,
       {false, true, false},
       {"disable", "disable done"},
       false,
       {"ok", "cancelled", "ok"}},
      {"off, then on twice: the switch-ons run one switch",
       true,
       {false, true, true},
       {"disable", "disable done", "enable", "enable done"},
       true,
       {"ok", "ok", "ok"}},
      {"on, off, on: the ended switch-on is followed by a new one",
       false,
       {true, false, true},
       {"enable", "disable", "disable done", "enable", "enable done"},
       true,
       {"cancelled", "ok", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run(run_order_case(c));
  }
}

// Requests made in one pass: a switch-off made before a switch-on has run overtakes it.
aio::Coro<void> requests_made_together() {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  MicInputController controller(lifecycle);
  auto on = aio::create_task(controller.set_enabled(true));
  auto off = aio::create_task(controller.set_enabled(false));
  EXPECT_EQ(co_await outcome_of(on), "cancelled");
  EXPECT_EQ(co_await outcome_of(off), "ok");
  EXPECT_TRUE(lifecycle->calls.empty());
  // An owner that applies its wish later ends every switch-on asked for before, queued or running.
  lifecycle->hold = true;
  auto running = aio::create_task(controller.set_enabled(true));
  co_await settle();
  auto queued = aio::create_task(controller.set_enabled(true));
  controller.end_switch_ons();
  EXPECT_EQ(co_await outcome_of(running), "cancelled");
  EXPECT_EQ(co_await outcome_of(queued), "cancelled");
  EXPECT_EQ(lifecycle->calls, Lines{"enable"});
  EXPECT_TRUE(controller.enabled()) << "what the ended switch-on opened is still to be torn down";
  EXPECT_FALSE(controller.settled_at(true));
  lifecycle->release.set();
  co_await controller.set_enabled(false);
  EXPECT_EQ(lifecycle->calls, (Lines{"enable", "disable", "disable done"}));
  EXPECT_TRUE(controller.settled_at(false));
}

TEST(MicInputController, ASwitchOffEndsEverySwitchOnAskedForBeforeIt) { aio::run(requests_made_together()); }

aio::Coro<void> failing_switches() {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  lifecycle->fail = true;
  MicInputController controller(lifecycle);
  auto call = aio::create_task(controller.set_enabled(true));
  EXPECT_EQ(co_await outcome_of(call), "LifecycleFailure: enable failed");
  EXPECT_FALSE(controller.enabled());

  // The same request tries again.
  lifecycle->fail = false;
  co_await controller.set_enabled(true);
  EXPECT_EQ(lifecycle->calls, (Lines{"enable", "enable", "enable done"}));

  lifecycle->fail = true;
  call = aio::create_task(controller.set_enabled(false));
  EXPECT_EQ(co_await outcome_of(call), "LifecycleFailure: disable failed");
  EXPECT_TRUE(controller.enabled()) << "a failed switch-off still reads on";

  // A switch that ends cancelled while its caller was not.
  lifecycle->fail = false;
  lifecycle->cancel_itself = true;
  call = aio::create_task(controller.set_enabled(false));
  EXPECT_EQ(co_await outcome_of(call), "StateError: mic input transition cancelled unexpectedly");
  EXPECT_TRUE(controller.enabled());

  // A lifecycle whose switch gives no coroutine fails the call instead of crashing it.
  lifecycle->cancel_itself = false;
  co_await controller.set_enabled(false);
  lifecycle->no_coroutine = true;
  call = aio::create_task(controller.set_enabled(true));
  EXPECT_EQ(co_await outcome_of(call), "StateError: awaited an empty coroutine (a Coro that holds no coroutine)");
  EXPECT_FALSE(controller.enabled());
}

TEST(MicInputController, FailedSwitchesKeepThePreviousState) { aio::run(failing_switches()); }

// A switch is held while its caller is cancelled once or twice; or a switch-off queued behind a held
// switch-off and a switch-on is cancelled while it waits.
struct CancelCase {
  const char* name;
  bool first;          // the held switch, from the opposite state
  int cancels;         // of the first caller, during its switch
  bool cancel_queued;  // queue a switch-on, then a switch-off whose caller is cancelled while it waits
  bool fail;           // the held switch fails once released
  std::string outcome;
  Lines calls;
  bool finally_on;
};

aio::Coro<void> run_cancel_case(CancelCase c) {
  auto lifecycle = std::make_shared<FakeLifecycle>(!c.first);
  lifecycle->hold = true;
  MicInputController controller(lifecycle);
  auto first = aio::create_task(controller.set_enabled(c.first));
  co_await settle();
  aio::Task<void> queued_on;
  aio::Task<void> queued_off;
  if (c.cancel_queued) {
    queued_on = aio::create_task(controller.set_enabled(true));
    queued_off = aio::create_task(controller.set_enabled(false));
    co_await settle();
    queued_off.cancel();
  }
  for (int i = 0; i < c.cancels; ++i) {
    first.cancel();
    co_await settle();
  }
  co_await settle();
  EXPECT_EQ(lifecycle->calls, Lines{c.first ? "enable" : "disable"});
  lifecycle->fail = c.fail;
  lifecycle->release.set();
  EXPECT_EQ(co_await outcome_of(first), c.outcome);
  lifecycle->fail = false;
  if (c.cancel_queued) {
    EXPECT_EQ(co_await outcome_of(queued_off), "cancelled");
    EXPECT_EQ(co_await outcome_of(queued_on), "ok") << "a switch-off that gave up overtakes nothing";
  }
  EXPECT_EQ(lifecycle->calls, c.calls);
  EXPECT_EQ(controller.enabled(), c.finally_on);
}

TEST(MicInputController, CancelledCallersNeverAbortASwitch) {
  const std::vector<CancelCase> cases = {
      {"switch succeeds: recorded, then the caller ends cancelled",
       true, 1, false, false, "cancelled", {"enable", "enable done"}, true},
      {"switch fails: the caller gets the failure",
       true, 1, false, true, "LifecycleFailure: enable failed", {"enable"}, false},
      {"cancelled twice: the switch itself is cancelled", true, 2, false, false, "cancelled", {"enable"}, false},
      {"a switch-off that gave up while queued changes nothing",
       false, 0, true, false, "ok", {"disable", "disable done", "enable", "enable done"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run(run_cancel_case(c));
  }
}

}  // namespace
}  // namespace kelmo::core::controls
