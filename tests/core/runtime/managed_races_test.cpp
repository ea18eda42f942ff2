// Races between the host's calls (start, stop, a drop, the three switches, a spoken barge-in) swept
// over every loop pass: the host's last successful switch is the state a device ends in, a stop ends
// every call and the teardown, and nothing reaches a device or the sink once the host let go.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/host_camera.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::chunk;
using kelmo::testing::describe;
using kelmo::testing::FakeCamera;
using kelmo::testing::ManagedHarness;
using kelmo::testing::raised_by;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using kelmo::testing::ScriptedVadStage;
using Llm = ScriptedLlmStage;
using ManagedAccess = ManagedDialogueRuntimeTestAccess;

aio::Coro<void> passes(int count) {
  for (int i = 0; i < count; ++i) co_await aio::sleep(0);
}

// The index of the last line equal to `line`, or -1.
long last_of(const std::vector<std::string>& log, const std::string& line) {
  for (auto i = static_cast<long>(log.size()) - 1; i >= 0; --i) {
    if (log[static_cast<std::size_t>(i)] == line) return i;
  }
  return -1;
}

// True when a line starting with `prefix` stands at `from` or later.
bool any_from(const std::vector<std::string>& log, std::size_t from, const std::string& prefix) {
  return std::any_of(log.begin() + static_cast<long>(std::min(from, log.size())), log.end(),
                     [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// The microphone's lines of the shared call log, in order.
std::vector<std::string> mic_lines(const ManagedHarness& h) {
  std::vector<std::string> lines;
  std::copy_if(h.log().begin(), h.log().end(), std::back_inserter(lines),
               [](const std::string& line) { return line.rfind("mic:", 0) == 0; });
  return lines;
}

enum class Device { mic, camera };

using Switch = aio::Coro<void> (ManagedDialogueRuntime::*)(bool);
Switch switch_of(Device device) {
  if (device == Device::mic) return &ManagedDialogueRuntime::set_mic_input_enabled;
  return &ManagedDialogueRuntime::set_camera_enabled;
}

// The device as its calls left it: on after a start that completed, off after a stop. An aborted
// microphone start is always followed by a stop; an aborted camera start saw its signal cancelled.
bool device_on(const ManagedHarness& h, Device device) {
  if (device == Device::mic) return last_of(h.log(), "mic:start") > last_of(h.log(), "mic:stop");
  bool on = false;
  for (const auto& call : h.camera->calls()) {
    if (call.operation == "start" && call.ended && !call.signal_cancelled) on = true;
    if (call.operation == "stop") on = false;
  }
  return on;
}

// Every device that was opened was stopped after its last open.
void expect_devices_stopped(const ManagedHarness& h) {
  if (last_of(h.log(), "mic:start") >= 0) {
    EXPECT_GT(last_of(h.log(), "mic:stop"), last_of(h.log(), "mic:start")) << "the microphone runs on";
  }
  if (last_of(h.log(), "camera:start") >= 0) {
    EXPECT_GT(last_of(h.log(), "camera:stop"), last_of(h.log(), "camera:start")) << "the camera runs on";
  }
}

// Hooks every device the agent opens (microphone and camera): the text names those whose start was
// called once the stop had begun.
std::shared_ptr<std::string> watch_opens_after_stop(ManagedHarness& h) {
  auto opened = std::make_shared<std::string>();
  const std::weak_ptr<detail::ManagedRuntimeState> weak = ManagedAccess::state(*h.runtime);
  const auto hook = [weak, opened](std::string device) {
    return [weak, opened, device](const std::string& operation) {
      const auto state = weak.lock();
      if (operation == "start" && (!state || state->stop_task)) *opened += device + " ";
    };
  };
  h.camera->on_call = hook("camera");
  h.endpoints.mic->on_call = hook("microphone");
  return opened;
}

// The host stops the agent in a task of its own, or drops its last reference: the stop's task, or
// none for a drop.
aio::Task<std::exception_ptr> stop_or_drop(ManagedHarness& h, bool drop) {
  if (drop) {
    h.runtime.reset();
    return {};
  }
  return aio::create_task(raised_by(h.runtime->stop()));
}

// Completes once the first stop's teardown has ended.
aio::Coro<void> until_torn_down(detail::StatePtr self) {
  // Named: g++ 12 destroys a lambda's captures twice when it is made inside a co_await.
  std::function<bool()> torn_down = [self] { return self->stop_task && self->stop_task.done(); };
  co_await ManagedHarness::until(std::move(torn_down), "the teardown");
}

// ---- the host's last word ------------------------------------------------------------------------

// Releases the camera's first start once it has been called (with a gated script, it waits until then).
aio::Coro<void> release_first_start(std::shared_ptr<FakeCamera> camera) {
  while (true) {
    const auto& calls = camera->calls();
    const auto first = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.operation == "start"; });
    if (first != calls.end()) {
      if (first->ended) co_return;
      camera->release("start");
    }
    co_await aio::sleep(0);
  }
}

// The device is wished `first` before start; start() runs in a task; from `at` passes later the host
// switches it two or three times, alternating from the opposite of `first`, `spacing` passes apart. A
// gated device's first start waits until the switches are made. Once start() and every switch have
// returned, the device (and the agent's view of it) is as the last successful call asked, and one
// more switch still changes it.
struct LastWordCase {
  Device device;
  bool gated;
  bool first;
  int spacing;
  int count;
};

std::vector<LastWordCase> last_word_cases() {
  std::vector<LastWordCase> cases;
  for (const auto device : {Device::mic, Device::camera}) {
    for (const bool gated : {false, true}) {
      for (const bool first : {false, true}) {
        for (const int spacing : {0, 1}) {
          for (const int count : {2, 3}) cases.push_back({device, gated, first, spacing, count});
        }
      }
    }
  }
  return cases;
}

aio::Coro<void> last_word_run(ManagedHarness& h, LastWordCase c, int at, std::shared_ptr<aio::Event> gate,
                              bool& started_before) {
  const Switch change = switch_of(c.device);
  co_await ((*h.runtime).*change)(c.first);
  auto start = aio::create_task(raised_by(h.runtime->start()));
  co_await passes(at);
  started_before = start.done();
  std::vector<bool> values;
  std::vector<aio::Task<std::exception_ptr>> calls;
  for (int i = 0; i < c.count; ++i) {
    values.push_back(i % 2 == 0 ? !c.first : c.first);
    calls.push_back(aio::create_task(raised_by(((*h.runtime).*change)(values.back()))));
    co_await passes(c.spacing);
  }
  // A camera call cannot be released before it is made: the first one is released once it is.
  auto releaser = aio::create_task(release_first_start(h.camera));
  if (c.gated) gate->set();
  EXPECT_EQ(describe(co_await start), "");
  bool expected = c.first;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto outcome = describe(co_await calls[i]);
    if (outcome.empty()) {
      expected = values[i];
    } else {
      const std::string label = c.device == Device::mic ? "mic input control" : "camera control";
      EXPECT_EQ(outcome, label + " was cancelled") << "switch " << i;
    }
  }
  EXPECT_EQ(device_on(h, c.device), expected);
  if (c.device == Device::mic) {
    EXPECT_EQ(h.state().intake_pipeline->enabled(), expected);
  } else {
    EXPECT_EQ(h.state().camera->active(), expected);
  }
  // The agent's view matches the device: the opposite switch reaches it.
  EXPECT_EQ(describe(co_await raised_by(((*h.runtime).*change)(!expected))), "");
  EXPECT_EQ(device_on(h, c.device), !expected);
  EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
  releaser.cancel();
}

TEST(ManagedRaces, TheHostsLastSwitchAroundStartIsTheStateTheDeviceEndsIn) {
  for (const auto& c : last_word_cases()) {
    bool started_before_switches = false;
    for (int at = 0; at < 60 && !started_before_switches; ++at) {
      SCOPED_TRACE(std::string(c.device == Device::mic ? "mic" : "camera") + (c.gated ? " gated" : " instant") +
                   " first " + (c.first ? "on" : "off") + " spacing " + std::to_string(c.spacing) + " count " +
                   std::to_string(c.count) + " at " + std::to_string(at));
      // A VAD run per microphone opening: start, the switches and the last one.
      ManagedHarness h({.media = true, .vad_runs = 4});
      auto gate = std::make_shared<aio::Event>();
      if (c.gated && c.device == Device::mic) h.endpoints.mic->start_gate = gate;
      if (c.gated && c.device == Device::camera) h.camera->script("start", {.mode = FakeCamera::Mode::ON_RELEASE});
      aio::run(last_word_run(h, c, at, gate, started_before_switches));
    }
  }
}

// A switch-on overtaken by a switch-off within a few passes leaves the camera off; with a device
// whose open ends only when cancelled, the switch-off returns, so the switch-on opened nothing after
// it was accepted.
TEST(ManagedRaces, ACameraSwitchedOffRightAfterOnIsNeverOpenedAfterTheOff) {
  for (const bool hanging : {false, true}) {
    for (int spacing = 0; spacing <= 4; ++spacing) {
      SCOPED_TRACE(std::string(hanging ? "hanging" : "instant") + " spacing " + std::to_string(spacing));
      ManagedHarness h({.media = true});
      if (hanging) h.camera->script("start", {.mode = FakeCamera::Mode::ON_RELEASE});
      aio::run([](ManagedHarness& h, int spacing) -> aio::Coro<void> {
        co_await h.runtime->start();
        auto on = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
        co_await passes(spacing);
        auto off = aio::create_task(raised_by(h.runtime->set_camera_enabled(false)));
        const bool returned = co_await aio::wait_settled(off.ref(), 5.0);
        EXPECT_TRUE(returned) << "the switch-off waits for the device";
        if (!returned) h.camera->release_all();
        EXPECT_EQ(describe(co_await off), "");
        const auto switched_on = describe(co_await on);
        EXPECT_TRUE(switched_on.empty() || switched_on == "camera control was cancelled") << switched_on;
        EXPECT_FALSE(device_on(h, Device::camera));
        EXPECT_FALSE(h.state().camera->active());
        EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
      }(h, spacing));
    }
  }
}

// On a running agent whose microphone is off, the host switches it on (its open held), then off, on
// and off again, `spacing` passes apart: the first switch-off ends the held open, the second switch-on,
// overtaken by the last switch-off, never opens the microphone; both switch-ons raise "mic input
// control was cancelled", and the microphone, opened once, ends off.
TEST(ManagedRaces, AMicrophoneSwitchOnOvertakenByASwitchOffNeverOpensIt) {
  for (int spacing = 0; spacing <= 3; ++spacing) {
    SCOPED_TRACE("spacing " + std::to_string(spacing));
    ManagedHarness h({.media = true, .vad_runs = 3});
    aio::run([](ManagedHarness& h, int spacing) -> aio::Coro<void> {
      co_await h.runtime->set_mic_input_enabled(false);
      co_await h.runtime->start();
      h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
      std::vector<aio::Task<std::exception_ptr>> calls;
      calls.push_back(aio::create_task(raised_by(h.runtime->set_mic_input_enabled(true))));
      co_await ManagedHarness::until([&h] { return last_of(h.log(), "mic:start") >= 0; }, "the open");
      for (const bool enabled : {false, true, false}) {
        calls.push_back(aio::create_task(raised_by(h.runtime->set_mic_input_enabled(enabled))));
        co_await passes(spacing);
      }
      h.endpoints.mic->start_gate->set();
      std::vector<std::string> outcomes;
      for (auto& call : calls) outcomes.push_back(describe(co_await call));
      EXPECT_EQ(outcomes, (std::vector<std::string>{"mic input control was cancelled", "",
                                                    "mic input control was cancelled", ""}));
      EXPECT_EQ(mic_lines(h), (std::vector<std::string>{"mic:start", "mic:stop"}));
      EXPECT_FALSE(h.state().intake_pipeline->enabled());
      EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
    }(h, spacing));
  }
}

// ---- a switch-off ends an open in progress -------------------------------------------------------

// How the device's start behaves: it ends at once, is held until cancelled, is held and on
// cancellation first releases what it half-opened (20 ms, which nothing may interrupt), or is held
// and on cancellation raises an error of its own.
enum class Open { instant, held, releasing, failing_when_cancelled };

const char* open_name(Open open) {
  switch (open) {
    case Open::instant:
      return "instant";
    case Open::held:
      return "held";
    case Open::releasing:
      return "releasing";
    case Open::failing_when_cancelled:
      return "failing when cancelled";
  }
  return "";
}

void script_open(ManagedHarness& h, Device device, Open open) {
  if (open == Open::instant) return;
  if (device == Device::camera) {
    h.camera->script("start", {.mode = FakeCamera::Mode::ON_RELEASE});
    return;
  }
  h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
  if (open == Open::releasing) h.endpoints.mic->release_seconds = 0.02;
  h.endpoints.mic->fail_when_cancelled = open == Open::failing_when_cancelled;
}

// Marks the step in which the host's call first runs: the switch is called inline there, and on an
// agent that is not opening a turn nothing holds the admission lock, so its first step is this one.
aio::Coro<std::exception_ptr> marked(std::shared_ptr<bool> made, aio::Coro<std::exception_ptr> call) {
  *made = true;
  co_return co_await std::move(call);
}

// Every microphone start that was called is followed by exactly one stop, after its release when it
// had one to make, and no release was interrupted.
void expect_each_mic_start_stopped_once(const ManagedHarness& h) {
  const auto& log = h.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "mic:start"), std::count(log.begin(), log.end(), "mic:stop"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "mic:release interrupted"), 0) << "a second cancellation";
  if (last_of(log, "mic:released") >= 0) {
    EXPECT_GT(last_of(log, "mic:stop"), last_of(log, "mic:released")) << "the stop overtook the release";
  }
}

// The host switches a device on, then off 0 to 15 passes later, on a running agent or (the
// microphone) while start() opens it. From the switch-off's first step no device start is called;
// the switch-off succeeds, the switch-on succeeds or raises "<label> was cancelled", start()
// succeeds, each microphone start is stopped exactly once, and the device ends off.
TEST(ManagedRaces, ASwitchOffEndsAnOpenInProgressFromItsFirstStep) {
  struct Case {
    Device device;
    Open open;
    bool under_start;
  };
  std::vector<Case> cases;
  for (const bool under_start : {false, true}) {
    for (const auto open : {Open::instant, Open::held, Open::releasing, Open::failing_when_cancelled}) {
      cases.push_back({Device::mic, open, under_start});
    }
  }
  cases.push_back({Device::camera, Open::instant, false});
  cases.push_back({Device::camera, Open::held, false});
  for (const auto& c : cases) {
    for (int at = 0; at <= 15; ++at) {
      SCOPED_TRACE(std::string(c.device == Device::mic ? "microphone " : "camera ") + open_name(c.open) +
                   (c.under_start ? " under start()" : " on a running agent") + " at " + std::to_string(at));
      ManagedHarness h({.media = true, .vad_runs = 3});
      script_open(h, c.device, c.open);
      aio::run([](ManagedHarness& h, const Case& c, int at) -> aio::Coro<void> {
        const Switch change = switch_of(c.device);
        const auto off_made = std::make_shared<bool>(false);
        auto opened_after_off = std::make_shared<int>(0);
        const auto hook = [off_made, opened_after_off](const std::string& operation) {
          if (operation == "start" && *off_made) ++*opened_after_off;
        };
        h.camera->on_call = hook;
        h.endpoints.mic->on_call = hook;
        aio::Task<std::exception_ptr> on;
        if (c.under_start) {
          on = aio::create_task(raised_by(h.runtime->start()));
        } else {
          co_await ((*h.runtime).*change)(false);
          co_await h.runtime->start();
          on = aio::create_task(raised_by(((*h.runtime).*change)(true)));
        }
        co_await passes(at);
        auto off = aio::create_task(marked(off_made, raised_by(((*h.runtime).*change)(false))));
        const bool returned = co_await aio::wait_settled(off.ref(), 5.0);
        EXPECT_TRUE(returned) << "the switch-off waits for an open that a cancellation ends";
        if (!returned) {
          h.camera->release_all();
          if (h.endpoints.mic->start_gate) h.endpoints.mic->start_gate->set();
        }
        EXPECT_EQ(describe(co_await off), "");
        const auto switched_on = describe(co_await on);
        const std::string label = c.device == Device::mic ? "mic input control" : "camera control";
        if (c.under_start) {
          EXPECT_EQ(switched_on, "");
        } else {
          EXPECT_TRUE(switched_on.empty() || switched_on == label + " was cancelled") << switched_on;
        }
        EXPECT_EQ(*opened_after_off, 0) << "a device start was called after the switch-off";
        EXPECT_FALSE(device_on(h, c.device));
        if (c.device == Device::mic) {
          expect_each_mic_start_stopped_once(h);
          EXPECT_FALSE(h.state().intake_pipeline->enabled());
          EXPECT_FALSE(h.state().intake_pipeline->faulted());
          EXPECT_TRUE(h.state().input_control->settled_at(false));
        } else {
          EXPECT_FALSE(h.state().camera->active());
        }
        // A later switch-on opens the device again (released as its start is called).
        if (h.endpoints.mic->start_gate) h.endpoints.mic->start_gate->set();
        auto again = aio::create_task(raised_by(((*h.runtime).*change)(true)));
        while (!again.done()) {
          h.camera->release_all();
          co_await aio::sleep(0);
        }
        EXPECT_EQ(describe(co_await again), "");
        EXPECT_TRUE(device_on(h, c.device));
        EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
      }(h, c, at));
    }
  }
}

// The message of what a library error was raised from, or "" without a cause.
std::string cause_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return describe(error.cause());
  } catch (...) {
  }
  return "";
}

// On a running agent the host switches the microphone on, its open held, then off; the stop the
// ended open owes fails. The switch-off raises that failure and voice input ends with one error
// event on "voice-input": a later switch-off raises the faulted error, a later switch-on returns
// without listening, and stop() succeeds once the stop owed succeeds.
TEST(ManagedRaces, AFailingStopOwedByAnOpenASwitchOffEndedEndsVoiceInput) {
  ManagedHarness h({.media = true});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->set_mic_input_enabled(false);
    co_await h.runtime->start();
    h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
    h.endpoints.mic->fail_stop = true;
    auto on = aio::create_task(raised_by(h.runtime->set_mic_input_enabled(true)));
    co_await ManagedHarness::until([&h] { return last_of(h.log(), "mic:start") >= 0; }, "the open");
    const auto off = co_await raised_by(h.runtime->set_mic_input_enabled(false));
    EXPECT_EQ(describe(off), "Unexpected error");
    EXPECT_EQ(cause_of(off), "mic stop failed");
    EXPECT_EQ(describe(co_await on), "mic input control was cancelled");
    EXPECT_TRUE(h.state().intake_pipeline->faulted());
    co_await h.until_event("error");
    h.endpoints.mic->fail_stop = false;
    const auto again = co_await raised_by(h.runtime->set_mic_input_enabled(false));
    EXPECT_EQ(cause_of(again), "intake pipeline is faulted");
    EXPECT_EQ(describe(co_await raised_by(h.runtime->set_mic_input_enabled(true))), "");
    EXPECT_EQ(mic_lines(h), (std::vector<std::string>{"mic:start", "mic:stop"})) << "the switch-on opened nothing";
    EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
  }(h));
  EXPECT_EQ(h.recorder.error_streams(), std::vector<std::string>{"voice-input"});
}

// A microphone start that, once cancelled, releases what it half-opened before it ends: a stop or a
// drop while it runs, under start() or a switch-on, cancels it once, so its release runs to its end,
// and its stop follows once.
TEST(ManagedRaces, AStopCancelsARunningMicrophoneStartOnce) {
  for (const bool under_start : {false, true}) {
    for (const bool drop : {false, true}) {
      SCOPED_TRACE(std::string(under_start ? "under start()" : "under a switch-on") + (drop ? ", drop" : ", stop"));
      ManagedHarness h({.media = true});
      script_open(h, Device::mic, Open::releasing);
      aio::run([](ManagedHarness& h, bool under_start, bool drop) -> aio::Coro<void> {
        if (!under_start) {
          co_await h.runtime->set_mic_input_enabled(false);
          co_await h.runtime->start();
        }
        auto call = aio::create_task(raised_by(under_start ? h.runtime->start() : h.runtime->set_mic_input_enabled(true)));
        co_await ManagedHarness::until([&h] { return last_of(h.log(), "mic:start") >= 0; }, "the open");
        const auto self = ManagedAccess::state(*h.runtime);
        auto stop = stop_or_drop(h, drop);
        const std::string label = under_start ? "start" : "mic input control";
        EXPECT_EQ(describe(co_await call), "agent stopped during " + label);
        if (stop) {
          EXPECT_EQ(describe(co_await stop), "");
        }
        co_await until_torn_down(self);
        EXPECT_EQ(mic_lines(h), (std::vector<std::string>{"mic:start", "mic:released", "mic:stop"}));
      }(h, under_start, drop));
    }
  }
}

// ---- a stop or a drop at every pass ----------------------------------------------------------------

enum class Scene {
  start,          // start() in a task (with media, the camera wished on)
  mic_on,         // on a running agent whose microphone is off
  mic_off,
  camera_on,
  camera_off,     // the camera on before
  tts_off,
};

struct StopCase {
  Scene scene;
  const char* label;  // the call's label in "agent stopped during <label>"
};

// The host's call of the scene.
aio::Coro<std::exception_ptr> scene_call(ManagedHarness& h, Scene scene) {
  switch (scene) {
    case Scene::start:
      return raised_by(h.runtime->start());
    case Scene::mic_on:
      return raised_by(h.runtime->set_mic_input_enabled(true));
    case Scene::mic_off:
      return raised_by(h.runtime->set_mic_input_enabled(false));
    case Scene::camera_on:
      return raised_by(h.runtime->set_camera_enabled(true));
    case Scene::camera_off:
      return raised_by(h.runtime->set_camera_enabled(false));
    case Scene::tts_off:
      return raised_by(h.runtime->set_tts_enabled(false));
  }
  return raised_by(h.runtime->start());
}

aio::Coro<void> prepare(ManagedHarness& h, Scene scene, bool media) {
  if (scene == Scene::start) {
    if (media) co_await h.runtime->set_camera_enabled(true);
    co_return;
  }
  if (scene == Scene::mic_on) co_await h.runtime->set_mic_input_enabled(false);
  if (scene == Scene::camera_off) co_await h.runtime->set_camera_enabled(true);
  co_await h.runtime->start();
}

// A stop (or the drop of the last reference) at every pass after the call: the call ends with
// success or its documented message, stop() succeeds, the teardown ends, no camera is opened after
// the stop began, and every device that was started is stopped. On a text-only agent and with media.
TEST(ManagedRaces, AStopOrADropAtEveryPassEndsEveryCallAndTheTeardown) {
  const StopCase cases[] = {
      {Scene::start, "start"},           {Scene::mic_on, "mic input control"},
      {Scene::mic_off, "mic input control"}, {Scene::camera_on, "camera control"},
      {Scene::camera_off, "camera control"}, {Scene::tts_off, "synth control"},
  };
  for (const bool media : {false, true}) {
    for (const auto& c : cases) {
      if (!media && (c.scene == Scene::camera_on || c.scene == Scene::camera_off)) continue;  // no camera
      for (const bool drop : {false, true}) {
        bool call_done_before_stop = false;
        for (int at = 0; at < 60 && !call_done_before_stop; ++at) {
          SCOPED_TRACE(std::string(media ? "media " : "text-only ") + c.label + (drop ? " drop" : " stop") + " at " +
                       std::to_string(at));
          ManagedHarness h({.media = media});
          aio::run([](ManagedHarness& h, const StopCase& c, bool media, bool drop, int at,
                      bool& done_before) -> aio::Coro<void> {
            co_await prepare(h, c.scene, media);
            const auto self = ManagedAccess::state(*h.runtime);
            const auto opened_after_stop = watch_opens_after_stop(h);
            auto call = aio::create_task(scene_call(h, c.scene));
            co_await passes(at);
            done_before = call.done();
            auto stop = stop_or_drop(h, drop);
            const auto outcome = describe(co_await call);
            const std::string stopped = std::string("agent stopped during ") + c.label;
            const bool refused = c.scene == Scene::start ? outcome == "stopped agent cannot be restarted"
                                                         : outcome == "agent is stopped";
            EXPECT_TRUE(outcome.empty() || outcome == stopped || refused) << outcome;
            if (stop) {
              EXPECT_EQ(describe(co_await stop), "");
            }
            EXPECT_EQ(*opened_after_stop, "") << "a device opened after the stop began";
            // An agent dropped before its start began only is marked stopped: nothing ran.
            if (!self->start_begun) {
              EXPECT_TRUE(h.log().empty());
              co_return;
            }
            co_await until_torn_down(self);
            EXPECT_TRUE(self->events.closed());
            expect_devices_stopped(h);
          }(h, c, media, drop, at, call_done_before_stop));
        }
      }
    }
  }
}

// The host switches the microphone or the camera on on a running agent, or starts the agent (the
// camera wished on), then stops it or drops it 0 to 11 passes later, with a quick teardown and with
// a slow one (a typed turn's synthesis, whose cleanup waits for the sink's flush): no device is
// opened once the stop began, the call ends with success or its documented message, and every
// device that was opened is stopped.
TEST(ManagedRaces, NoDeviceOpensOnceAStopBegins) {
  struct Case {
    const char* name;
    Scene scene;
    const char* label;
    bool drop;
  };
  const Case cases[] = {
      {"microphone switch-on then stop()", Scene::mic_on, "mic input control", false},
      {"camera switch-on then stop()", Scene::camera_on, "camera control", false},
      {"start() then stop()", Scene::start, "start", false},
      {"start() then a drop", Scene::start, "start", true},
  };
  for (const auto& c : cases) {
    for (const bool slow : {false, true}) {
      for (int at = 0; at <= 11; ++at) {
        SCOPED_TRACE(std::string(c.name) + (slow ? ", slow" : ", quick") + " teardown, at " + std::to_string(at));
        ManagedHarness h({.media = true});
        auto flush = std::make_shared<aio::Event>();
        auto audio = std::make_shared<aio::Event>();
        auto reached = std::make_shared<aio::Event>();
        if (slow) {
          h.llm->add({Llm::partial("Hello."), Llm::final()});
          h.tts->add({ScriptedTtsStage::gate(audio, reached), ScriptedTtsStage::final(chunk("hello"))});
        }
        aio::run([](ManagedHarness& h, const Case& c, bool slow, int at, std::shared_ptr<aio::Event> flush,
                    std::shared_ptr<aio::Event> reached) -> aio::Coro<void> {
          co_await prepare(h, c.scene, true);
          const auto self = ManagedAccess::state(*h.runtime);
          const auto opened_after_stop = watch_opens_after_stop(h);
          aio::Task<void> turn;
          if (slow) {
            // A turn before start() runs through the turn gate all the same.
            turn = aio::create_task(h.text_turn("t1", "hi"));
            co_await reached->wait();
            h.endpoints.sink->flush_gate = flush;
          }
          auto call = aio::create_task(scene_call(h, c.scene));
          co_await passes(at);
          auto stop = stop_or_drop(h, c.drop);
          const auto outcome = describe(co_await call);
          // An agent dropped before its start began is only marked stopped: nothing was opened.
          if (!self->start_begun) {
            EXPECT_EQ(outcome, "stopped agent cannot be restarted");
            EXPECT_EQ(last_of(h.log(), "mic:start"), -1);
            flush->set();
            if (turn) {
              turn.cancel();
              co_await turn.ref().wait_done();
            }
            co_return;
          }
          EXPECT_TRUE(outcome.empty() || outcome == std::string("agent stopped during ") + c.label) << outcome;
          co_await self->stop_begun.wait();
          if (slow) {
            EXPECT_FALSE(self->stop_task.done()) << "the teardown was not held";
          }
          flush->set();
          if (stop) {
            EXPECT_EQ(describe(co_await stop), "");
          }
          co_await until_torn_down(self);
          if (turn) {
            const bool ended = co_await aio::wait_settled(turn.ref(), 5.0);
            EXPECT_TRUE(ended) << "the typed turn outlives the teardown";
          }
          EXPECT_EQ(*opened_after_stop, "") << "a device opened after the stop began";
          expect_devices_stopped(h);
        }(h, c, slow, at, flush, reached));
      }
    }
  }
}

// ---- device opens that end only when cancelled -----------------------------------------------------

// A microphone or camera whose open ends only when cancelled (or, for the microphone, not even then),
// under start() or a switch-on, then stop(): the pending call ends with "agent stopped during
// <label>", the open is aborted and the device stopped, and stop() succeeds. A microphone that
// ignores its cancellation is left running: the call ends at the stop's deadline, which stop()
// reports.
TEST(ManagedRaces, AStopAbortsADeviceOpenThatEndsOnlyWhenCancelled) {
  struct Case {
    const char* name;
    Device device;
    bool under_start;
    bool ignores_cancel;
  };
  const Case cases[] = {
      {"microphone under start", Device::mic, true, false},
      {"microphone under a switch-on", Device::mic, false, false},
      {"camera under start", Device::camera, true, false},
      {"camera under a switch-on", Device::camera, false, false},
      {"microphone that ignores its cancellation, under start", Device::mic, true, true},
      {"microphone that ignores its cancellation, under a switch-on", Device::mic, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHarness h({.media = true,
                      .settlement = c.ignores_cancel ? kelmo::testing::OVERRUN_SETTLEMENT_SECONDS
                                                     : kelmo::testing::SETTLEMENT_SECONDS});
    auto gate = std::make_shared<aio::Event>();
    if (c.device == Device::mic) {
      h.endpoints.mic->start_gate = gate;
      h.endpoints.mic->start_ignores_cancel = c.ignores_cancel;
    } else {
      h.camera->script("start", {.mode = FakeCamera::Mode::ON_RELEASE});
    }
    aio::run([](ManagedHarness& h, const Case& c, std::shared_ptr<aio::Event> gate) -> aio::Coro<void> {
      const Switch change = switch_of(c.device);
      aio::Task<std::exception_ptr> pending;
      if (c.under_start) {
        if (c.device == Device::camera) co_await h.runtime->set_camera_enabled(true);
        pending = aio::create_task(raised_by(h.runtime->start()));
      } else {
        if (c.device == Device::mic) co_await h.runtime->set_mic_input_enabled(false);
        co_await h.runtime->start();
        pending = aio::create_task(raised_by(((*h.runtime).*change)(true)));
      }
      const std::string opened = c.device == Device::mic ? "mic:start" : "camera:start";
      co_await ManagedHarness::until([&h, &opened] { return last_of(h.log(), opened) >= 0; }, "the device open");
      auto stop = aio::create_task(raised_by(h.runtime->stop()));
      const bool ended = co_await aio::wait_settled(pending.ref(), 5.0);
      EXPECT_TRUE(ended) << "the call outlives the stop";
      if (!ended) gate->set();
      const std::string label = c.under_start            ? "start"
                                : c.device == Device::mic ? "mic input control"
                                                          : "camera control";
      EXPECT_EQ(describe(co_await pending), "agent stopped during " + label);
      EXPECT_EQ(describe(co_await stop), c.ignores_cancel ? "agent stop did not settle" : "");
      gate->set();
      co_await ManagedHarness::until([&h] { return h.teardown().done(); }, "the teardown");
    }(h, c, gate));
    expect_devices_stopped(h);
  }
}

// ---- camera calls that take real time ----------------------------------------------------------------

using kelmo::testing::HostCamera;
using CameraLog = std::shared_ptr<std::vector<std::string>>;

// A harness with media whose camera is `camera`, under the camera keeper's own settlement time; the
// agent's stays far larger.
ManagedHarness::Config with_camera(std::shared_ptr<HostCamera> camera, double camera_settlement) {
  return {.media = true, .adjust = [camera, camera_settlement](ManagedRuntimeOptions& options) {
            options.transports->camera = camera;
            options.camera_settlement_seconds = camera_settlement;
          }};
}

aio::Coro<void> until_line(CameraLog log, std::string line) {
  std::function<bool()> there = [log, line] { return std::find(log->begin(), log->end(), line) != log->end(); };
  co_await ManagedHarness::until(std::move(there), line);
}

// A switch-on whose open ends only when cancelled, then releases what it half-opened; a switch-off or
// stop() ends it, and the device's stop follows. The release and the stop each stay well within the
// camera's settlement time and together exceed it: each device call has a bound of its own, so
// neither ending faults the camera, and after the switch-off the camera opens again.
struct SlowCameraCase {
  double release;
  double stop;
  bool by_stop;
};

class ManagedRacesSlowCamera : public ::testing::TestWithParam<SlowCameraCase> {};

TEST_P(ManagedRacesSlowCamera, AReleaseThenAStopEachInTimeIsNoFault) {
  constexpr double CAMERA_SETTLEMENT = 1.0;
  const auto c = GetParam();
  auto log = std::make_shared<std::vector<std::string>>();
  auto camera =
      std::make_shared<HostCamera>(log, HostCamera::Behaviour{.release_seconds = c.release, .stop_seconds = c.stop});
  ManagedHarness h(with_camera(camera, CAMERA_SETTLEMENT));
  aio::run([](ManagedHarness& h, CameraLog log, bool by_stop) -> aio::Coro<void> {
    co_await h.runtime->start();
    auto on = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
    co_await until_line(log, "camera:start");
    auto ending = by_stop ? h.runtime->stop() : h.runtime->set_camera_enabled(false);
    EXPECT_EQ(describe(co_await raised_by(std::move(ending))), "");
    EXPECT_EQ(describe(co_await on), by_stop ? "agent stopped during camera control" : "camera control was cancelled");
    EXPECT_EQ(*log, (std::vector<std::string>{"camera:start", "camera:released", "camera:stop", "camera:stopped"}));
    EXPECT_FALSE(h.state().camera->faulted());
    if (by_stop) co_return;
    EXPECT_EQ(describe(co_await raised_by(h.runtime->set_camera_enabled(true))), "");
    EXPECT_TRUE(h.state().camera->active());
    EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
  }(h, log, c.by_stop));
}

// Each call leaves at least 0.3 s of its bound unused, so a busy machine does not fault it.
INSTANTIATE_TEST_SUITE_P(
    Times, ManagedRacesSlowCamera,
    ::testing::Values(SlowCameraCase{0.6, 0.6, false}, SlowCameraCase{0.7, 0.5, false}, SlowCameraCase{0.5, 0.7, false},
                      SlowCameraCase{0.6, 0.6, true}, SlowCameraCase{0.7, 0.5, true}, SlowCameraCase{0.5, 0.7, true}),
    [](const ::testing::TestParamInfo<SlowCameraCase>& info) {
      return std::string(info.param.by_stop ? "Stop" : "SwitchOff") + "Release" +
             std::to_string(static_cast<int>(info.param.release * 10)) + "Stop" +
             std::to_string(static_cast<int>(info.param.stop * 10));
    });

// Waits for the host's call, guarding against a hang; gives its outcome and how long it took.
aio::Coro<std::pair<std::string, double>> timed(aio::Coro<void> call) {
  const double began = aio::get_running_loop().time();
  auto task = aio::create_task(raised_by(std::move(call)));
  const bool ended = co_await aio::wait_settled(task.ref(), 5.0);  // a guard, not a bound
  EXPECT_TRUE(ended) << "the call waited for a device call that never ends";
  if (!ended) co_return std::make_pair(std::string("running"), 0.0);
  const double took = aio::get_running_loop().time() - began;
  co_return std::make_pair(describe(co_await task), took);
}

// An open that ignores its cancellation, or a stop that never ends after the open's release: the
// switch-off raises the camera's stop fault without waiting for that call, and not before the call's
// own bound, counted from when the switch-off began waiting for it, has passed.
TEST(ManagedRaces, ACameraCallThatNeverEndsFaultsTheSwitchOffAtItsOwnBound) {
  constexpr double CAMERA_SETTLEMENT = 0.2;
  const struct {
    const char* name;
    HostCamera::Behaviour behaviour;
    double least;
  } cases[] = {
      {"an open that ignores its cancellation", {.ignores_cancel = true}, CAMERA_SETTLEMENT},
      {"a stop that never ends", {.release_seconds = 0.1, .stop_hangs = true}, 0.1 + CAMERA_SETTLEMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<std::vector<std::string>>();
    auto camera = std::make_shared<HostCamera>(log, c.behaviour);
    ManagedHarness h(with_camera(camera, CAMERA_SETTLEMENT));
    aio::run([](ManagedHarness& h, CameraLog log, std::shared_ptr<HostCamera> camera, double least) -> aio::Coro<void> {
      co_await h.runtime->start();
      auto on = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
      co_await until_line(log, "camera:start");
      const auto [outcome, took] = co_await timed(h.runtime->set_camera_enabled(false));
      EXPECT_EQ(outcome, "camera stop operation_failed");
      EXPECT_GE(took, least);
      EXPECT_EQ(describe(co_await on), "camera control was cancelled");
      EXPECT_NE(std::find(log->begin(), log->end(), "camera:stop"), log->end()) << "the device was not stopped";
      camera->release();
      co_await raised_by(h.runtime->stop());  // raises the camera's fault: not the point here
      // Named: g++ 12 destroys a lambda's captures twice when it is made inside a co_await.
      std::function<bool()> idle = [keeper = h.state().camera] { return keeper->observed_task_count() == 0; };
      co_await ManagedHarness::until(std::move(idle), "the camera's calls");
    }(h, log, camera, c.least));
  }
}

// A camera open that reports its abort as an error (std::system_error EIO), in the very pass the
// abort wakes it: switched off 1 to 12 passes after a switch-on, or while start() opens it, the open
// counts as cancelled. The switch-off succeeds, the switch-on raises "camera control was cancelled",
// and start() succeeds.
TEST(ManagedRaces, ACameraOpenASwitchOffEndedWithAnErrorIsNoFailedStart) {
  for (const bool under_start : {false, true}) {
    int opened_before = 0;
    for (int at = under_start ? 0 : 1; at <= 12; ++at) {
      SCOPED_TRACE(std::string(under_start ? "under start(), " : "on a running agent, ") + std::to_string(at));
      auto log = std::make_shared<std::vector<std::string>>();
      auto camera = std::make_shared<HostCamera>(log, HostCamera::Behaviour{.polling = true, .fail_when_cancelled = true});
      ManagedHarness h(with_camera(camera, kelmo::testing::SETTLEMENT_SECONDS));
      aio::run([](ManagedHarness& h, CameraLog log, bool under_start, int at, int& opened_before) -> aio::Coro<void> {
        aio::Task<std::exception_ptr> pending;
        if (under_start) {
          co_await h.runtime->set_camera_enabled(true);
          pending = aio::create_task(raised_by(h.runtime->start()));
        } else {
          co_await h.runtime->start();
          pending = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
        }
        co_await passes(at);
        if (!log->empty()) ++opened_before;
        EXPECT_EQ(describe(co_await raised_by(h.runtime->set_camera_enabled(false))), "");
        EXPECT_EQ(describe(co_await pending), under_start ? "" : "camera control was cancelled");
        EXPECT_FALSE(h.state().camera->active());
        EXPECT_FALSE(h.state().camera->faulted());
        EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
      }(h, log, under_start, at, opened_before));
    }
    EXPECT_GT(opened_before, 0) << "no switch-off came after the device's open began";
  }
}

// ---- a stop right after a spoken barge-in ----------------------------------------------------------

// A typed turn plays; the user speaks; the typed turn is interrupted and submit_text returns; the
// host stops 0 or 1 pass later, while the interruption's output flush takes 0 to 4 passes more. The
// stop succeeds: the voice admission it refused is no failure.
TEST(ManagedRaces, AStopRightAfterASpokenBargeInSucceeds) {
  for (int stop_after = 0; stop_after <= 1; ++stop_after) {
    for (int flush_after = 0; flush_after <= 4; ++flush_after) {
      SCOPED_TRACE("stop after " + std::to_string(stop_after) + ", flush after " + std::to_string(flush_after));
      ManagedHarness h({.media = true, .vad_runs = 0});
      h.vad->add({ScriptedVadStage::started(0, 0.9)});
      h.llm->add({Llm::partial("A long answer."), Llm::final()});
      h.tts->add({ScriptedTtsStage::final(chunk("a"))});
      h.endpoints.sink->drain_gate = std::make_shared<aio::Event>();
      aio::run([](ManagedHarness& h, int stop_after, int flush_after) -> aio::Coro<void> {
        co_await h.runtime->start();
        SubmitTextOptions options{.turn_id = "tA"};
        auto typed = aio::create_task(raised_by(h.runtime->submit_text("tell me", std::move(options))));
        co_await ManagedHarness::until([&h] { return last_of(h.log(), "drain") >= 0; }, "the typed reply playing");
        // The interrupted turn flushes its own playback, then the turn gate flushes the output.
        auto flush = std::make_shared<aio::Event>();
        h.endpoints.sink->flush_gate = flush;
        h.endpoints.sink->free_flushes = 1;
        co_await h.endpoints.mic->feed(chunk("C"));
        EXPECT_EQ(describe(co_await typed), "");
        co_await passes(stop_after);
        auto stop = aio::create_task(raised_by(h.runtime->stop()));
        co_await passes(flush_after);
        flush->set();
        h.endpoints.sink->drain_gate->set();
        EXPECT_EQ(describe(co_await stop), "");
      }(h, stop_after, flush_after));
    }
  }
}

// ---- no audio once the host let go -----------------------------------------------------------------

// A sentence's audio is released to the synthesis worker; a stop or a drop follows at every pass
// while the worker routes it: neither the echo canceller's far end nor the sink hears it after that.
TEST(ManagedRaces, NoAudioReachesTheSinkOnceAStopBegins) {
  for (const bool drop : {false, true}) {
    bool routed_before_stop = false;
    for (int at = 0; at < 40 && !routed_before_stop; ++at) {
      SCOPED_TRACE(std::string(drop ? "drop" : "stop") + " at " + std::to_string(at));
      ManagedHarness h({.media = true});
      auto audio = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      h.llm->add({Llm::partial("Hello."), Llm::final()});
      h.tts->add({ScriptedTtsStage::gate(audio, reached), ScriptedTtsStage::final(chunk("hello"))});
      aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> audio, std::shared_ptr<aio::Event> reached,
                  bool drop, int at, bool& routed_before) -> aio::Coro<void> {
        co_await h.runtime->start();
        const auto self = ManagedAccess::state(*h.runtime);
        SubmitTextOptions options{.turn_id = "t1"};
        auto turn = aio::create_task(raised_by(h.runtime->submit_text("hi", std::move(options))));
        co_await reached->wait();
        audio->set();
        co_await passes(at);
        routed_before = last_of(h.log(), "enqueue:hello") >= 0;
        const auto stop_at = h.log().size();
        if (drop) {
          h.runtime.reset();
        } else {
          EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
        }
        co_await turn;
        co_await until_torn_down(self);
        EXPECT_FALSE(any_from(h.log(), stop_at, "far:")) << "the echo canceller heard audio after the stop";
        EXPECT_FALSE(any_from(h.log(), stop_at, "enqueue:")) << "the sink got audio after the stop";
      }(h, audio, reached, drop, at, routed_before_stop));
    }
  }
}

}  // namespace
}  // namespace kelmo::core::runtime
