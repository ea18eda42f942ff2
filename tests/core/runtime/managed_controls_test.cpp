// The managed runtime's public controls: the three switches, get_messages and on_event.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::chunk;
using kelmo::testing::EndpointFailure;
using kelmo::testing::FakeCamera;
using kelmo::testing::ManagedHarness;
using kelmo::testing::raised_by;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using Llm = ScriptedLlmStage;

// Only bool switches compile.
template <class T>
concept TtsSwitchable = requires(ManagedDialogueRuntime& runtime, T value) { runtime.set_tts_enabled(value); };
// An int or a const char* would convert to a bool parameter, so the two negative asserts hold only
// if the declaration of set_tts_enabled excludes those conversions.
static_assert(TtsSwitchable<bool>);
static_assert(!TtsSwitchable<int>);
static_assert(!TtsSwitchable<const char*>);

// Turns a failure into comparable text: "" for none, a MediaError as its role and operation, any
// other std::exception as its what() text and aio::Cancelled as "cancelled". Any other type
// propagates out of describe.
std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const MediaError& error) {
    return "MediaError " + error.role() + " " + error.operation();
  } catch (const std::exception& error) {
    return error.what();
  } catch (const aio::Cancelled&) {
    return "cancelled";
  }
}

// Counts the lines equal to line exactly, such as the "mic:start" entries in a device log.
long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

using Switch = aio::Coro<void> (ManagedDialogueRuntime::*)(bool);

TEST(ManagedControls, SwitchesAfterStopAreRefused) {
  // All three switches must be refused after stop, even when asked to enable.
  const Switch switches[] = {&ManagedDialogueRuntime::set_mic_input_enabled, &ManagedDialogueRuntime::set_tts_enabled,
                             &ManagedDialogueRuntime::set_camera_enabled};
  for (const auto change : switches) {
    // A fresh harness for each switch, so each one meets a runtime that was only ever stopped.
    ManagedHarness h({.media = true});
    aio::run([](ManagedHarness& h, Switch change) -> aio::Coro<void> {
      co_await h.runtime->stop();
      // Calls the chosen switch through the member function pointer on the stopped runtime.
      EXPECT_EQ(describe(co_await raised_by(((*h.runtime).*change)(true))), "agent is stopped");
    }(h, change));
  }
}

TEST(ManagedControls, WishesBeforeStartTakeEffectAtStart) {
  ManagedHarness h({.media = true});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->set_mic_input_enabled(false);
    co_await h.runtime->set_camera_enabled(true);
    co_await h.runtime->set_tts_enabled(false);
    // Before start the switches only record wishes; no device is touched.
    EXPECT_TRUE(h.log().empty());
    co_await h.runtime->start();
    // The microphone stays off; the camera keeper applies the accepted enable.
    EXPECT_EQ(count(h.log(), "mic:start"), 0);
    EXPECT_EQ(count(h.log(), "camera:start"), 1);
    EXPECT_FALSE(h.state().intake_pipeline->enabled());
    // Running: the input controller applies it.
    co_await h.runtime->set_mic_input_enabled(true);
    // Once running, each switch acts at once: one mic:start on enable, one mic:stop on disable.
    EXPECT_EQ(count(h.log(), "mic:start"), 1);
    co_await h.runtime->set_mic_input_enabled(false);
    EXPECT_EQ(count(h.log(), "mic:stop"), 1);
    co_await h.runtime->stop();
  }(h));
}

TEST(ManagedControls, ComponentFailureIsStructured) {
  ManagedHarness h({.media = true});
  // Makes the microphone's device start fail. The mic is switched off before start, so the failure
  // comes from the later switch, not from start.
  h.endpoints.mic->fail_start = true;
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->set_mic_input_enabled(false);
    co_await h.runtime->start();
    const auto failure = co_await raised_by(h.runtime->set_mic_input_enabled(true));
    try {
      std::rethrow_exception(failure);
    } catch (const StructuredError& error) {
      // The failure is a structured error and not fatal, so the runtime keeps running and can
      // still be stopped below.
      EXPECT_FALSE(error.fatal());
    }
    EXPECT_TRUE(h.state().mic_input_enabled);  // the wish stays
    co_await h.runtime->stop();
  }(h));
}

TEST(ManagedControls, StopDuringAControlTask) {
  ManagedHarness h({.media = true});
  // The gate holds the microphone's start open until it is set, so the stop arrives in the middle
  // of the control.
  h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->set_mic_input_enabled(false);
    co_await h.runtime->start();
    auto control = aio::create_task(raised_by(h.runtime->set_mic_input_enabled(true)));
    // Waits until the device start has begun, then until stop has registered its task, and only
    // then lets the start finish.
    co_await h.until([&h] { return count(h.log(), "mic:start") == 1; }, "mic start");
    auto stop = aio::create_task(h.runtime->stop());
    co_await h.until([&h] { return static_cast<bool>(h.state().stop_task); }, "stop");
    h.endpoints.mic->start_gate->set();
    // The pending switch raises a library error naming the control, not a cancellation.
    EXPECT_EQ(describe(co_await control), "agent stopped during mic input control");
    co_await stop;
  }(h));
}

// After a failed start the camera keeper runs, so a camera switch in "created" starts the device; one
// whose start hangs must not hold up stop, which ends and tears everything down.
TEST(ManagedControls, ACameraStartHangingBeforeStartDoesNotHoldUpStop) {
  struct Case {
    const char* name;
    bool mic_start_fails;  // else the first camera start fails
    std::string start_error;
  };
  // Two ways start can fail: the camera start throws, or the camera start succeeds and the
  // microphone start fails.
  const Case cases[] = {
      {"the camera start failed", false, "MediaError camera start"},
      {"the microphone start failed after the camera started", true, "Unexpected error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A test of an overrun: the camera's start ignores its cancellation and never ends on its own.
    ManagedHarness h({.media = true, .settlement = kelmo::testing::OVERRUN_SETTLEMENT_SECONDS});
    if (c.mic_start_fails) {
      h.endpoints.mic->fail_start = true;
      // The first camera start gets a default script entry. The second entry, added below for both
      // rows, hangs and ignores cancellation.
      h.camera->script("start", {});
    } else {
      h.camera->script("start", {.mode = FakeCamera::Mode::THROW,
                                 .failure = std::make_exception_ptr(EndpointFailure("camera start failed"))});
    }
    h.camera->script("start", {.mode = FakeCamera::Mode::HANG_IGNORING_CANCEL});
    aio::run([](ManagedHarness& h, const Case& c) -> aio::Coro<void> {
      co_await h.runtime->set_camera_enabled(true);
      // The expected start error differs between rows: the MediaError for the camera's failure,
      // and "Unexpected error" after the microphone's.
      EXPECT_EQ(describe(co_await raised_by(h.runtime->start())), c.start_error);
      // A failed start leaves the runtime in created, where a camera switch still reaches the
      // device.
      EXPECT_EQ(h.state().state, detail::LifecycleState::created);
      // The camera runs after a failed microphone start: switched off, it starts anew when switched on.
      if (c.mic_start_fails) co_await h.runtime->set_camera_enabled(false);
      // In both rows this switch-on causes the second device start, the one that hangs.
      auto hanging = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
      co_await h.until([&h] { return count(h.log(), "camera:start") == 2; }, "the second camera start");
      auto stop = aio::create_task(raised_by(h.runtime->stop()));
      // Stop gets at most 5 seconds to end on its own. If it has not ended, the camera is released
      // so the test cannot hang.
      const bool ended = co_await aio::wait_settled(stop.ref(), 5.0);
      EXPECT_TRUE(ended) << "stop waits for the camera switch";
      if (!ended) h.camera->release_all();
      // The hanging start holds the camera's stop past its deadline, so stop reports this
      // MediaError but still ends.
      EXPECT_EQ(describe(co_await stop), "MediaError camera stop");  // its deadline passed
      // Releases the hung start so the aborted switch task can finish and be awaited.
      h.camera->release_all();
      (void)co_await hanging;
    }(h, c));
    // Even after the overrun, each teardown step ran exactly once.
    for (const std::string step : {"stop", "release", "gateway:close"}) EXPECT_EQ(count(h.log(), step), 1) << step;
  }
}

// A public call whose work a stop or the host's own later switch aborts raises a library error, never
// a cancellation its caller did not ask for. Each device start either ends when cancelled or ignores
// its cancellation until released (then the stop's deadline passes: a test of an overrun).
TEST(ManagedControls, AbortedWorkIsALifecycleErrorNotACancellation) {
  // Four ways the camera's device start is aborted: stop during start, stop during a switch-on
  // while running, stop during a switch-on after a failed start, and the host's own switch-off.
  enum class Situation { start_then_stop, running_switch_on_then_stop, created_switch_on_then_stop, on_then_off };
  struct Case {
    const char* name;
    Situation situation;
    FakeCamera::Mode device_start;
    std::string expected;
  };
  using Mode = FakeCamera::Mode;
  const Case cases[] = {
      {"stop while start opens the camera", Situation::start_then_stop, Mode::ON_RELEASE,
       "agent stopped during start"},
      {"stop while start opens a camera that ignores cancellation", Situation::start_then_stop,
       Mode::HANG_IGNORING_CANCEL, "agent stopped during start"},
      {"stop while a switch-on opens the camera", Situation::running_switch_on_then_stop, Mode::ON_RELEASE,
       "agent stopped during camera control"},
      {"stop while a switch-on opens a camera that ignores cancellation", Situation::running_switch_on_then_stop,
       Mode::HANG_IGNORING_CANCEL, "agent stopped during camera control"},
      {"after a failed start, stop while a switch-on opens the camera", Situation::created_switch_on_then_stop,
       Mode::ON_RELEASE, "agent stopped during camera control"},
      {"after a failed start, stop while a switch-on opens a camera that ignores cancellation",
       Situation::created_switch_on_then_stop, Mode::HANG_IGNORING_CANCEL, "agent stopped during camera control"},
      {"the host switches the camera off while it opens", Situation::on_then_off, Mode::ON_RELEASE,
       "camera control was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A start that ignores cancellation overruns the stop's deadline, so those rows use the longer
    // overrun settlement.
    const bool overrun = c.device_start == Mode::HANG_IGNORING_CANCEL;
    ManagedHarness h({.media = true,
                      .settlement = overrun ? kelmo::testing::OVERRUN_SETTLEMENT_SECONDS
                                            : kelmo::testing::SETTLEMENT_SECONDS});
    // For the created case the first device start throws, so start fails and the scripted start
    // that follows is the second one.
    if (c.situation == Situation::created_switch_on_then_stop) {
      h.camera->script("start", {.mode = Mode::THROW,
                                 .failure = std::make_exception_ptr(EndpointFailure("camera start failed"))});
    }
    h.camera->script("start", {.mode = c.device_start});
    aio::run([](ManagedHarness& h, const Case& c) -> aio::Coro<void> {
      aio::Task<std::exception_ptr> pending;
      // The number of camera:start lines that shows the start being aborted is under way: 2 after
      // the failed start, otherwise 1.
      long device_starts = 1;
      switch (c.situation) {
        case Situation::start_then_stop:
          co_await h.runtime->set_camera_enabled(true);
          pending = aio::create_task(raised_by(h.runtime->start()));
          break;
        case Situation::running_switch_on_then_stop:
        case Situation::on_then_off:
          co_await h.runtime->start();
          pending = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
          break;
        case Situation::created_switch_on_then_stop:
          co_await h.runtime->set_camera_enabled(true);
          EXPECT_EQ(describe(co_await raised_by(h.runtime->start())), "MediaError camera start");
          pending = aio::create_task(raised_by(h.runtime->set_camera_enabled(true)));
          device_starts = 2;
          break;
      }
      co_await h.until([&h, device_starts] { return count(h.log(), "camera:start") == device_starts; },
                       "the device start");
      aio::Task<std::exception_ptr> stop;
      if (c.situation == Situation::on_then_off) {
        // The host's own switch-off succeeds with no error; only the pending switch-on reports
        // that it was cancelled.
        EXPECT_EQ(describe(co_await raised_by(h.runtime->set_camera_enabled(false))), "");
      } else {
        stop = aio::create_task(raised_by(h.runtime->stop()));
      }
      // Each aborted call raises the expected library error text, never "cancelled".
      EXPECT_EQ(describe(co_await pending), c.expected);
      if (stop) {
        // A device start that ignores its cancellation holds the camera's stop past the deadline.
        const std::string stopped = describe(co_await stop);
        // Stop fails with the camera stop error only when the device start ignored its
        // cancellation; otherwise it ends cleanly.
        EXPECT_EQ(stopped, c.device_start == Mode::HANG_IGNORING_CANCEL ? "MediaError camera stop" : "");
      }
      // Releases any held start so nothing stays pending. In the switch-off row no stop was
      // started, so the runtime is stopped here.
      h.camera->release_all();
      if (!stop) co_await h.runtime->stop();
    }(h, c));
  }
}

// The host switches the camera off while start opens it: the agent starts, with the camera off, and
// answers.
TEST(ManagedControls, CameraSwitchedOffWhileStartOpensIt) {
  ManagedHarness h({.media = true});
  // The camera's start stays open until released, so the switch-off is requested while start is
  // still opening it.
  h.camera->script("start", {.mode = FakeCamera::Mode::ON_RELEASE});
  h.llm->add({Llm::partial("Hello there."), Llm::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("hello"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->set_camera_enabled(true);
    auto start = aio::create_task(raised_by(h.runtime->start()));
    co_await h.until([&h] { return count(h.log(), "camera:start") == 1; }, "the device start");
    auto off = aio::create_task(raised_by(h.runtime->set_camera_enabled(false)));
    // The start is released only after the switch-off is requested; both calls then end with no
    // error.
    h.camera->release("start");
    EXPECT_EQ(describe(co_await off), "");
    EXPECT_EQ(describe(co_await start), "");
    EXPECT_EQ(h.state().state, detail::LifecycleState::running);
    // Start completes into running with the camera inactive, honouring the later switch-off.
    EXPECT_FALSE(h.state().camera->active());
    co_await h.runtime->submit_text("hi");
    co_await h.runtime->stop();
  }(h));
  // The agent still answered with speech: one mic start, one camera start, one request and one
  // playback.
  EXPECT_EQ(count(h.log(), "mic:start"), 1);
  EXPECT_EQ(count(h.log(), "camera:start"), 1);
  EXPECT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(count(h.recorder.types(), "playback.started"), 1);
}

TEST(ManagedControls, SpeechOffWhileAReplyPlays) {
  ManagedHarness h({.media = true});
  auto held = std::make_shared<aio::Event>();
  // The gate holds the reply after "First sentence. S", so playback of the first sentence starts
  // before the rest of the text arrives.
  h.llm->add({Llm::partial("First sentence. S"), Llm::gate(held), Llm::partial("econd."), Llm::final()});
  h.llm->add({Llm::partial("Silent."), Llm::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("one"))});
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> held) -> aio::Coro<void> {
    co_await h.runtime->start();
    SubmitTextOptions first{.turn_id = "t1"};
    auto turn = aio::create_task(h.runtime->submit_text("talk", std::move(first)));
    co_await h.until_event("playback.started");
    co_await h.runtime->set_tts_enabled(false);
    // Switching speech off ends the playing reply at once with playback.stopped.
    EXPECT_EQ(h.recorder.types().back(), "playback.stopped");
    held->set();
    co_await turn;
    SubmitTextOptions second{.turn_id = "t2"};
    co_await h.runtime->submit_text("again", std::move(second));
    co_await h.runtime->stop();
  }(h, held));
  // Only the first sentence was synthesized; the rest of the first turn and all of the second stay
  // silent, yet both turns report latency.
  EXPECT_EQ(h.tts->calls.size(), 1u);
  const auto types = h.recorder.types();
  EXPECT_EQ(count(types, "playback.started"), 1);
  EXPECT_EQ(count(types, "turn.latency"), 2);
}

// The last sentence's second chunk is in the sink when the turn is switched off or replaced: a turn
// that goes on reports the end of its playback after the flush, then its latency; a replaced turn
// reports neither.
TEST(ManagedControls, SpeechOffWhileTheLastSentencePlays) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "switched off");
    ManagedHarness h({.media = true});
    auto second_chunk = std::make_shared<aio::Event>();
    auto first_played = std::make_shared<aio::Event>();
    h.llm->add({Llm::partial("Hello."), Llm::final()});
    // Chunk "a" plays first; the gate lets the test know the first chunk played and holds "b"
    // until second_chunk is set.
    h.tts->add({ScriptedTtsStage::audio(chunk("a")), ScriptedTtsStage::gate(second_chunk, first_played),
                ScriptedTtsStage::final(chunk("b"))});
    h.llm->add({Llm::partial("Next."), Llm::final()});
    h.tts->add({ScriptedTtsStage::final(chunk("n"))});
    // The listener writes playback.stopped into the same log as the devices, so its order against
    // enqueue:b and flush can be checked.
    h.runtime->on_event([log = h.endpoints.log](const AgentEvent& event) {
      if (event_type(event) == "playback.stopped") log->push_back("event:playback.stopped");
    });
    aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> second_chunk, std::shared_ptr<aio::Event> first_played,
                bool replace) -> aio::Coro<void> {
      co_await h.runtime->start();
      SubmitTextOptions first{.turn_id = "t1"};
      auto turn = aio::create_task(h.runtime->submit_text("talk", std::move(first)));
      co_await first_played->wait();
      auto held = std::make_shared<aio::Event>();
      // Gating the sink keeps chunk "b" inside it while the turn is replaced or switched off.
      h.endpoints.sink->gate = held;
      second_chunk->set();
      co_await h.until([&h] { return count(h.log(), "enqueue:b") == 1; }, "the second enqueue");
      aio::Task<void> next;
      if (replace) {
        SubmitTextOptions second{.turn_id = "t2"};
        next = aio::create_task(h.runtime->submit_text("again", std::move(second)));
      } else {
        co_await h.runtime->set_tts_enabled(false);
      }
      // The first turn ends while the sink still holds "b"; only then is the sink released.
      co_await turn;
      held->set();
      if (next) co_await next;
      co_await h.runtime->stop();
    }(h, second_chunk, first_played, replace));
    std::vector<std::string> first_turn;
    for (const auto& event : h.recorder.events()) {
      if (event_turn_id(event) == "t1") first_turn.emplace_back(event_type(event));
    }
    // The last three event types of turn t1; this relies on t1 having at least three events.
    const std::vector<std::string> ending(first_turn.end() - 3, first_turn.end());
    if (replace) {
      EXPECT_EQ(ending, (std::vector<std::string>{"reply.partial", "reply.final", "playback.started"}));
    } else {
      EXPECT_EQ(ending, (std::vector<std::string>{"playback.started", "playback.stopped", "turn.latency"}));
      const auto& log = h.log();
      const auto reported = std::find(log.begin(), log.end(), "event:playback.stopped");
      ASSERT_NE(reported, log.end());
      // A flush must come after enqueue:b and before the reported playback.stopped.
      EXPECT_NE(std::find(std::find(log.begin(), log.end(), "enqueue:b"), reported, "flush"), reported);
    }
  }
}

TEST(ManagedControls, SpeechOnWithoutMediaOnlyRecordsTheWish) {
  ManagedHarness h;
  auto held = std::make_shared<aio::Event>();
  // The gate stops the reply after "Quiet. N", so speech is switched back on in the middle of the
  // turn.
  h.llm->add({Llm::partial("Quiet. N"), Llm::gate(held), Llm::partial("ow."), Llm::final()});
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> held) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await h.runtime->set_tts_enabled(false);
    auto turn = aio::create_task(h.runtime->submit_text("hi"));
    co_await h.until_event("reply.partial");
    co_await h.runtime->set_tts_enabled(true);
    // Without media the switch only records the wish; the active speech stage stays disabled and
    // nothing is synthesized.
    EXPECT_TRUE(h.state().tts_enabled);
    EXPECT_FALSE(h.state().active_tts->enabled());
    held->set();
    co_await turn;
    co_await h.runtime->stop();
  }(h, held));
  EXPECT_TRUE(h.tts->calls.empty());
  EXPECT_EQ(count(h.recorder.types(), "playback.started"), 0);
}

TEST(ManagedControls, MessagesAndSubscriptions) {
  ManagedHarness h;
  h.llm->add({Llm::partial("Hi."), Llm::final()});
  int received = 0;
  auto unsubscribe = h.runtime->on_event([&received](const AgentEvent&) { ++received; });
  // A null listener is refused at once with this TypeError text.
  EXPECT_EQ(kelmo::testing::failure_of([&] { h.runtime->on_event(nullptr); }), "TypeError: listener must be callable");
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await h.runtime->submit_text("hello");
    co_await h.runtime->stop();
  }(h));
  // One start, one text turn and a stop deliver exactly five events to this listener.
  EXPECT_EQ(received, 5);
  unsubscribe();
  // Calling unsubscribe a second time must not throw.
  unsubscribe();
  std::string stopped;
  try {
    // After stop a new subscription is refused with "agent is stopped".
    h.runtime->on_event([](const AgentEvent&) {});
  } catch (const KelmoSdkError& error) {
    stopped = error.what();
  }
  EXPECT_EQ(stopped, "agent is stopped");
  auto messages = h.runtime->get_messages();
  ASSERT_EQ(messages.size(), 2u);
  // Clearing the returned vector leaves the runtime's messages untouched, so get_messages hands
  // out a separate vector.
  messages.clear();
  EXPECT_EQ(h.runtime->get_messages().size(), 2u);
}

}  // namespace
}  // namespace kelmo::core::runtime
