// The managed runtime's start and stop, the intake failure watch, and its bounded waits and tracked
// background tasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/intake_pipeline_access.hpp"
#include "support/managed_harness.hpp"
#include "support/managed_sweep.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::chunk;
using kelmo::testing::describe;
using kelmo::testing::EndpointFailure;
using kelmo::testing::FakeCamera;
using kelmo::testing::raised_by;
using ManagedAccess = ManagedDialogueRuntimeTestAccess;
using kelmo::testing::ManagedHarness;
using kelmo::testing::ScriptedAsrStage;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using kelmo::testing::ScriptedVadStage;

using kelmo::testing::OVERRUN_SETTLEMENT_SECONDS;
using kelmo::testing::SETTLEMENT_SECONDS;

const void* object_of(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return &error;
  } catch (...) {
    return nullptr;
  }
}

// The log without audio traffic.
std::vector<std::string> teardown_log(const ManagedHarness& h) {
  std::vector<std::string> out;
  for (const auto& line : h.log()) {
    if (line.rfind("guard:arm", 0) == 0 || line == "mic:start") continue;
    out.push_back(line);
  }
  return out;
}

aio::Coro<void> stubborn(std::shared_ptr<aio::Event> release) {
  while (!release->is_set()) {
    try {
      co_await release->wait();
    } catch (const aio::Cancelled&) {  // ignores its cancellation on purpose
    }
  }
}

// ---- stop ------------------------------------------------------------------------------------------

TEST(ManagedLifecycle, StopTable) {
  struct Case {
    const char* name;
    // The event lets a stubborn task end, so that the loop can run down.
    std::function<void(ManagedHarness&, std::shared_ptr<aio::Event>)> arrange;
    std::string caller_error;
    std::string teardown_error;
    bool caller_waits_full_deadline;
  };
  const std::string did_not_settle = "agent stop did not settle";
  const Case cases[] = {
      {"clean", [](ManagedHarness&, auto) {}, "", "", false},
      {"output stop hangs", [](ManagedHarness& h, auto) { h.endpoints.sink->stop_gate = std::make_shared<aio::Event>(); },
       did_not_settle, "output cleanup did not settle", true},
      {"camera stop hangs",
       [](ManagedHarness& h, auto) { h.camera->script("stop", {.mode = FakeCamera::Mode::ON_RELEASE}); },
       "camera stop operation_failed", "camera stop operation_failed", true},
      {"camera stop and gateway close fail",
       [](ManagedHarness& h, auto) {
         h.camera->script("stop", {.mode = FakeCamera::Mode::THROW,
                                   .failure = std::make_exception_ptr(EndpointFailure("camera stop failed"))});
         h.gateway.fail_with(std::make_exception_ptr(EndpointFailure("close failed")));
       },
       "camera stop operation_failed", "camera stop operation_failed", false},
      {"a tracked task ignores its cancellation",
       [](ManagedHarness& h, std::shared_ptr<aio::Event> release) {
         ManagedAccess::track(*h.runtime, aio::create_task(stubborn(std::move(release))));
       },
       did_not_settle, "background cleanup did not settle", true},
      {"a teardown step raises", [](ManagedHarness& h, auto) { h.endpoints.sink->fail_stop = true; },
       "Unexpected error", "Unexpected error", false},
      {"a teardown step ends cancelled on its own", [](ManagedHarness& h, auto) { h.endpoints.sink->cancel_stop = true; },
       "Unexpected error", "Unexpected error", false},
  };
  // Some cases overrun; the clean ones share the same bound and stay far below it.
  constexpr double S = OVERRUN_SETTLEMENT_SECONDS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHarness h({.media = true, .settlement = S});
    aio::run([](ManagedHarness& h, const Case& c, std::shared_ptr<aio::Event> release) -> aio::Coro<void> {
      co_await h.runtime->start();
      c.arrange(h, release);
      co_await aio::sleep(0);  // a tracked task takes its first step
      auto& loop = aio::get_running_loop();
      const double begun = loop.time();
      const auto first = co_await raised_by(h.runtime->stop());
      const double waited = loop.time() - begun;
      EXPECT_EQ(describe(first), c.caller_error);
      EXPECT_LT(waited, S + 0.5);  // bounded, not hung
      if (c.caller_waits_full_deadline) {
        EXPECT_GE(waited, S - 0.005);
      }
      EXPECT_EQ(first == nullptr, h.state().stop_error == nullptr);

      // The teardown goes on to its end, and closes the event sink whatever its outcome.
      const auto teardown = h.teardown();
      co_await teardown.ref().wait_done();
      EXPECT_EQ(describe(teardown.exception()), c.teardown_error);
      EXPECT_TRUE(h.state().events.closed());

      const auto later = co_await raised_by(h.runtime->stop());
      EXPECT_EQ(object_of(later), object_of(first));
      EXPECT_EQ(later == nullptr, first == nullptr);
      release->set();
    }(h, c, std::make_shared<aio::Event>()));
    EXPECT_EQ(h.gateway.calls(), 1);
    const auto log = teardown_log(h);
    const std::vector<std::string> order = {"guard:clear", "mic:stop", "stop", "release", "gateway:close"};
    std::vector<std::string> seen;
    std::copy_if(log.begin(), log.end(), std::back_inserter(seen),
                 [&](const std::string& line) { return std::find(order.begin(), order.end(), line) != order.end(); });
    EXPECT_EQ(seen, order);
    // The camera's stop runs alongside the teardown, not after it.
    const auto camera_stop = std::find(log.begin(), log.end(), "camera:stop");
    EXPECT_LT(camera_stop - log.begin(), std::find(log.begin(), log.end(), "gateway:close") - log.begin());
    h.camera->release_all();
  }
}

TEST(ManagedLifecycle, StopBeforeStartTearsDownAndForbidsStart) {
  ManagedHarness h({.media = true});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->stop();
    EXPECT_EQ(h.state().state, detail::LifecycleState::stopped);
    EXPECT_EQ(describe(co_await raised_by(h.runtime->start())), "stopped agent cannot be restarted");
  }(h));
  EXPECT_EQ(teardown_log(h), (std::vector<std::string>{"guard:clear", "camera:stop", "stop", "release", "gateway:close"}));
  EXPECT_TRUE(h.state().events.closed());
}

TEST(ManagedLifecycle, StopDuringStartEndsTheStartWithoutWatchOrGreeting) {
  ManagedHarness h({.media = true, .adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Hi."}; }});
  h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    auto start = aio::create_task(raised_by(h.runtime->start()));
    while (std::find(h.log().begin(), h.log().end(), "mic:start") == h.log().end()) co_await aio::sleep(0);
    auto stop = aio::create_task(raised_by(h.runtime->stop()));
    while (!h.state().stop_task) co_await aio::sleep(0);
    h.endpoints.mic->start_gate->set();
    const auto started = co_await start;
    EXPECT_EQ(describe(started), "agent stopped during start");
    EXPECT_EQ(h.state().state, detail::LifecycleState::stopped);
    EXPECT_TRUE(h.state().background.empty());
    EXPECT_EQ(describe(co_await stop), "");
  }(h));
  EXPECT_EQ(h.recorder.size(), 0u);
}

TEST(ManagedLifecycle, ConcurrentStartsShareOneStepAndARunningAgentStartsAtOnce) {
  ManagedHarness h({.media = true});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    auto first = aio::create_task(h.runtime->start());
    auto second = aio::create_task(h.runtime->start());
    co_await first;
    co_await second;
    EXPECT_EQ(h.state().state, detail::LifecycleState::running);
    co_await h.runtime->start();
    EXPECT_EQ(std::count(h.log().begin(), h.log().end(), "mic:start"), 1);
    co_await h.runtime->stop();
  }(h));
}

TEST(ManagedLifecycle, FailedStartReturnsToCreatedAndTheNextStartRetries) {
  ManagedHarness h({.media = true});
  h.camera->script("start", {.mode = FakeCamera::Mode::THROW,
                             .failure = std::make_exception_ptr(EndpointFailure("camera start failed"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.state().camera->set_enabled(true);
    const auto failure = co_await raised_by(h.runtime->start());
    EXPECT_EQ(describe(failure), "camera start operation_failed");
    EXPECT_EQ(h.state().state, detail::LifecycleState::created);
    EXPECT_FALSE(h.state().start_task);
    EXPECT_EQ(std::count(h.log().begin(), h.log().end(), "mic:start"), 0);
    co_await h.runtime->start();
    EXPECT_EQ(h.state().state, detail::LifecycleState::running);
    EXPECT_EQ(std::count(h.log().begin(), h.log().end(), "mic:start"), 1);
    co_await h.runtime->stop();
  }(h));
}

// The one error event of voice input's end, on "voice-input", and the typed turn's reply was spoken.
void expect_only_voice_input_ended(const ManagedHarness& h) {
  EXPECT_EQ(h.recorder.error_streams(), std::vector<std::string>{"voice-input"});
  EXPECT_NE(std::find(h.log().begin(), h.log().end(), "enqueue:hello"), h.log().end()) << "the reply was not spoken";
}

// Voice input has ended: start() brought the agent to running all the same, typed turns are
// answered, a second start() returns at once and stop() succeeds.
aio::Coro<void> expect_running_without_voice_input(ManagedHarness& h) {
  EXPECT_EQ(h.state().state, detail::LifecycleState::running);
  EXPECT_TRUE(h.state().intake_pipeline->faulted());
  h.endpoints.mic->fail_stop = false;  // it fails once: the stop still owed then succeeds
  co_await h.until_event("error");
  SubmitTextOptions options{.turn_id = "t1"};
  EXPECT_EQ(describe(co_await raised_by(h.runtime->submit_text("hi", std::move(options)))), "");
  EXPECT_EQ(describe(co_await raised_by(h.runtime->start())), "") << "a running agent starts at once";
  EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
}

void script_reply(ManagedHarness& h) {
  h.llm->add({ScriptedLlmStage::partial("Hello there."), ScriptedLlmStage::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("hello"))});
}

// The host switches the microphone off ("mute") while start() opens it: the switch-off ends the
// open, whose owed stop fails. start() still brings the agent to running; the end of voice input is
// one error event on "voice-input".
TEST(ManagedLifecycle, VoiceInputEndingWhileStartAppliesASwitchOffEndsOnlyVoiceInput) {
  ManagedHarness h({.media = true});
  h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
  h.endpoints.mic->fail_stop = true;
  script_reply(h);
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    auto start = aio::create_task(raised_by(h.runtime->start()));
    co_await ManagedHarness::until([&h] { return !h.log().empty() && h.log().back() == "mic:start"; }, "the open");
    co_await h.runtime->set_mic_input_enabled(false);  // only records the wish, and ends the open
    EXPECT_EQ(describe(co_await start), "");
    EXPECT_FALSE(h.endpoints.mic->start_gate->is_set());
    co_await expect_running_without_voice_input(h);
  }(h));
  expect_only_voice_input_ended(h);
}

// Runs the host's switch-off, noting whether its first step found start() still running.
aio::Coro<std::exception_ptr> switch_off_noting_start(ManagedHarness& h, std::shared_ptr<bool> during_start) {
  *during_start = h.state().state == detail::LifecycleState::created;
  co_return co_await raised_by(h.runtime->set_mic_input_enabled(false));
}

// The held microphone open is released and its audio fails at once; the host switches the
// microphone off 0 to 8 passes after the release. A switch-off that finds start() running only
// records the wish: made before the open completed it ends the open, and voice input goes on
// unharmed; made after it, start() applies it and voice input ends with one error event. Either
// way start() brings the agent to running.
TEST(ManagedLifecycle, AudioFailingWhileStartAppliesASwitchOffEndsOnlyVoiceInput) {
  bool after_open = false;
  for (int at = 0; at <= 8; ++at) {
    SCOPED_TRACE("switch-off at " + std::to_string(at));
    ManagedHarness h({.media = true});
    h.endpoints.mic->start_gate = std::make_shared<aio::Event>();
    h.endpoints.mic->fail_frames = true;
    script_reply(h);
    const auto during_start = std::make_shared<bool>(false);
    aio::run([](ManagedHarness& h, int at, std::shared_ptr<bool> during_start) -> aio::Coro<void> {
      auto start = aio::create_task(raised_by(h.runtime->start()));
      co_await ManagedHarness::until([&h] { return !h.log().empty() && h.log().back() == "mic:start"; }, "the open");
      h.endpoints.mic->start_gate->set();
      for (int i = 0; i < at; ++i) co_await aio::sleep(0);
      const auto off = aio::create_task(switch_off_noting_start(h, during_start));
      EXPECT_EQ(describe(co_await start), "");
      if (*during_start) {
        EXPECT_EQ(describe(co_await off), "");
      } else {
        co_await off.ref().wait_done();
      }
      if (h.endpoints.mic->streams.empty()) {
        EXPECT_FALSE(h.state().intake_pipeline->faulted()) << "the ended open let no audio flow";
        EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "");
        co_return;
      }
      co_await expect_running_without_voice_input(h);
    }(h, at, during_start));
    if (h.endpoints.mic->streams.empty()) continue;
    expect_only_voice_input_ended(h);
    if (*during_start) after_open = true;
  }
  EXPECT_TRUE(after_open) << "no switch-off was made while start() ran after the open";
}

TEST(ManagedLifecycle, CancelledStopCallerRecordsNothingAndALaterStopCompletes) {
  ManagedHarness h({.media = true});
  h.endpoints.sink->stop_gate = std::make_shared<aio::Event>();
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    auto caller = aio::create_task(raised_by(h.runtime->stop()));
    while (std::find(h.log().begin(), h.log().end(), "stop") == h.log().end()) co_await aio::sleep(0);
    caller.cancel();
    EXPECT_EQ(describe(co_await caller), "cancelled");
    EXPECT_FALSE(h.state().stop_error);
    h.endpoints.sink->stop_gate->set();
    co_await h.runtime->stop();
    EXPECT_TRUE(h.teardown().done());
  }(h));
}

// A command handler that ignores its turn's signal outlives the stop's deadline. When it answers at
// last, the turn and the turn gate end without calling the stopped sink or the released echo canceller.
aio::Coro<CommandResult> answer_when(std::shared_ptr<aio::Event> reached, std::shared_ptr<aio::Event> answer) {
  reached->set();
  co_await answer->wait();
  co_return CommandResult{.ok = true};
}

TEST(ManagedLifecycle, AHandlerAnsweringAfterTheTeardownReachesNoEndpoint) {
  auto reached = std::make_shared<aio::Event>();
  auto answer = std::make_shared<aio::Event>();
  // A test of an overrun: the handler never ends on its own.
  ManagedHarness h({.media = true,
                    .settlement = OVERRUN_SETTLEMENT_SECONDS,
                    .adjust = [reached, answer](ManagedRuntimeOptions& o) {
                      CommandHandler handler = [reached, answer](CommandCall, CommandContext) {
                        return answer_when(reached, answer);
                      };
                      o.commands = kelmo::testing::lights_command(std::move(handler));
                    }});
  h.llm->add({ScriptedLlmStage::partial("Let me see. "), ScriptedLlmStage::final(kelmo::testing::call("c1"))});
  h.tts->add({ScriptedTtsStage::final(chunk("s1"))});
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> reached, std::shared_ptr<aio::Event> answer)
               -> aio::Coro<void> {
    co_await h.runtime->start();
    auto turn = aio::create_task(h.runtime->submit_text("lights"));
    co_await reached->wait();
    EXPECT_EQ(describe(co_await raised_by(h.runtime->stop())), "agent stop did not settle");
    co_await h.teardown().ref().wait_done();
    answer->set();
    co_await turn;
    (void)co_await raised_by(h.state().arbiter->stop());  // ends with the gate's teardown
  }(h, reached, answer));
  const auto& log = h.log();
  const auto stopped = std::find(log.begin(), log.end(), "stop");
  ASSERT_NE(stopped, log.end());
  for (auto line = stopped; line != log.end(); ++line) {
    for (const char* route_call : {"enqueue:", "far:", "drain", "flush"}) {
      EXPECT_NE(line->rfind(route_call, 0), 0u) << *line << " after the sink's stop";
    }
  }
}

// ---- the intake failure watch ----------------------------------------------------------------------

TEST(ManagedLifecycle, IntakeFailureIsOneUnnumberedErrorEventWhileRunningAndNoneAfterStop) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "after stop" : "while running");
    ManagedHarness h({.media = true});
    aio::run([](ManagedHarness& h, bool stop_first) -> aio::Coro<void> {
      co_await h.runtime->start();
      std::optional<aio::Task<void>> stop;
      if (stop_first) {
        stop = aio::create_task(h.runtime->stop());
        h.recorder.close("stop began");
      }
      IntakePipelineTestAccess::record_failure(*h.state().intake_pipeline,
                                               std::make_exception_ptr(EndpointFailure("mic failed")));
      for (int i = 0; i < 5; ++i) co_await aio::sleep(0);
      if (!stop) stop = aio::create_task(h.runtime->stop());
      co_await *stop;
    }(h, stop_first));
    if (stop_first) continue;
    ASSERT_EQ(h.recorder.size(), 1u);
    const auto& event = std::get<ErrorEvent>(h.recorder.events().front());
    EXPECT_EQ(event.stream_id, "voice-input");
    EXPECT_FALSE(event.turn_id);
    EXPECT_FALSE(event.sequence);
    EXPECT_FALSE(event.error->fatal());
  }
}

TEST(ManagedLifecycle, PipelineAndRuntimeEventsShareTheVoiceStreamCounter) {
  ManagedHarness h({.media = true, .vad_runs = 0});
  h.vad->add({ScriptedVadStage::started(0, 0.9)});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await h.endpoints.mic->feed(chunk("A"));
    while (h.recorder.size() == 0) co_await aio::sleep(0);
    const auto turn_id = *event_turn_id(h.recorder.events().front());
    const frames::WorkScope scope({.session_id = h.state().identities->session_id(),
                                   .input_generation = h.state().identities->input_generation(),
                                   .stream_id = "voice-input",
                                   .turn_id = turn_id});
    h.state().publish_error(scope, std::make_exception_ptr(std::runtime_error("x")));
    co_await h.runtime->stop();
  }(h));
  ASSERT_EQ(h.recorder.size(), 2u);
  EXPECT_EQ(h.recorder.types(), (std::vector<std::string>{"speech.started", "error"}));
  EXPECT_EQ(event_sequence(h.recorder.events()[1]), 1);
}

// ---- lifetime --------------------------------------------------------------------------------------

TEST(ManagedLifecycle, DroppedRuntimesLeaveNothingBehind) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "build, start, stop, drop" : "build, start, drop without stop");
    std::weak_ptr<detail::ManagedRuntimeState> state;
    aio::run([](bool stop, std::weak_ptr<detail::ManagedRuntimeState>& state) -> aio::Coro<void> {
      ManagedHarness h({.media = true, .adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Hi."}; }});
      state = ManagedAccess::state(*h.runtime);
      co_await h.runtime->start();
      if (stop) co_await h.runtime->stop();
    }(stop, state));
    // LeakSanitizer checks the rest at exit.
    EXPECT_TRUE(state.expired());
  }
}

// One utterance the microphone's first two chunks make, answered by the model and spoken.
void script_one_utterance(ManagedHarness& h) {
  h.vad->add({ScriptedVadStage::started(0, 0.8), ScriptedVadStage::at(1, "stopped")});
  h.asr->add({ScriptedAsrStage::final("lights please")});
  h.llm->add({ScriptedLlmStage::partial("Sure."), ScriptedLlmStage::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("reply"))});
}

// A started agent that its host lets go of without stop stops itself: nothing it hears afterwards is
// answered, and its endpoints and the gateway are released. Once the loop has ended, a dropped agent
// is only marked stopped.
TEST(ManagedLifecycle, ADroppedStartedAgentStopsItself) {
  for (const bool media : {true, false}) {
    SCOPED_TRACE(media ? "with media" : "text only");
    ManagedHarness h({.media = media, .vad_runs = 0});
    script_one_utterance(h);
    const auto state = ManagedAccess::state(*h.runtime);
    aio::run([](ManagedHarness& h, const detail::StatePtr& state, bool media) -> aio::Coro<void> {
      co_await h.runtime->start();
      h.runtime.reset();
      EXPECT_EQ(state->state, detail::LifecycleState::stopped);
      if (media) {
        (void)co_await raised_by(h.endpoints.mic->feed(chunk("A")));
        (void)co_await raised_by(h.endpoints.mic->feed(chunk("B")));
      }
      co_await h.until([&h] { return std::count(h.log().begin(), h.log().end(), "gateway:close") == 1; },
                       "the gateway close");
    }(h, state, media));
    EXPECT_TRUE(h.llm->calls.empty());
    const std::vector<std::string> expected =
        media ? std::vector<std::string>{"mic:stop", "stop", "release", "gateway:close"}
              : std::vector<std::string>{"gateway:close"};
    for (const auto& step : expected) EXPECT_EQ(std::count(h.log().begin(), h.log().end(), step), 1) << step;
    EXPECT_TRUE(std::none_of(h.log().begin(), h.log().end(),
                             [](const std::string& line) { return line.rfind("enqueue:", 0) == 0; }));
  }

  ManagedHarness h;
  const auto state = ManagedAccess::state(*h.runtime);
  aio::run(h.runtime->start());
  h.runtime.reset();
  EXPECT_EQ(state->state, detail::LifecycleState::stopped);
  EXPECT_EQ(h.gateway.calls(), 0);
}

// A host that lets go of the agent before its pending start ran (the start in a task of its own, or
// a start coroutine not yet awaited) gets no agent that runs with nobody holding it.
TEST(ManagedLifecycle, AnAgentDroppedBeforeItsPendingStartNeverStarts) {
  for (const bool in_task : {true, false}) {
    SCOPED_TRACE(in_task ? "start in a task" : "start not yet awaited");
    ManagedHarness h({.media = true, .vad_runs = 0});
    script_one_utterance(h);
    aio::run([](ManagedHarness& h, bool in_task) -> aio::Coro<void> {
      co_await h.runtime->set_camera_enabled(true);
      auto start = h.runtime->start();
      std::exception_ptr failure;
      if (in_task) {
        auto task = aio::create_task(raised_by(std::move(start)));
        h.runtime.reset();
        failure = co_await task;
      } else {
        h.runtime.reset();
        failure = co_await raised_by(std::move(start));
      }
      EXPECT_EQ(describe(failure), "stopped agent cannot be restarted");
      (void)co_await raised_by(h.endpoints.mic->feed(chunk("A")));
      (void)co_await raised_by(h.endpoints.mic->feed(chunk("B")));
    }(h, in_task));
    for (const char* step : {"mic:start", "camera:start"}) {
      EXPECT_EQ(std::count(h.log().begin(), h.log().end(), step), 0) << step;
    }
    EXPECT_TRUE(h.llm->calls.empty());
    EXPECT_TRUE(std::none_of(h.log().begin(), h.log().end(),
                             [](const std::string& line) { return line.rfind("enqueue:", 0) == 0; }));
  }
}

// ---- bounded waits ---------------------------------------------------------------------------------

aio::Coro<void> sleeper(double seconds, std::shared_ptr<bool> finished, std::exception_ptr failure = nullptr) {
  co_await aio::sleep(seconds);
  *finished = true;
  if (failure) std::rethrow_exception(failure);
}

// Work that ends once `gate` is set; a cancellation would end it unfinished.
aio::Coro<void> gated(std::shared_ptr<aio::Event> gate, std::shared_ptr<bool> finished, std::exception_ptr failure) {
  co_await gate->wait();
  *finished = true;
  if (failure) std::rethrow_exception(failure);
}

// One of the three waits over gated work: 0 with_deadline, 1 capture_bounded, 2 await_public_task (as
// `start` waits); what it raised or captured, as `describe` writes it.
aio::Coro<std::string> bounded(int which, double seconds, aio::Coro<void> work, detail::StatePtr self) {
  if (which == 0) {
    co_return describe(co_await raised_by(detail::with_deadline(std::move(work), seconds, "turn replacement")));
  }
  if (which == 1) {
    std::exception_ptr raised;
    std::exception_ptr captured;
    try {
      captured = co_await detail::capture_bounded(std::move(work), seconds, "turn replacement");
    } catch (...) {
      raised = std::current_exception();
    }
    co_return describe(raised ? raised : captured);
  }
  auto task = aio::create_task(std::move(work));
  co_return describe(co_await raised_by(detail::await_public_task(std::move(self), task, "start")));
}

TEST(ManagedBoundedWaits, Table) {
  enum class Failure { none, error, own_cancellation };
  struct Case {
    const char* name;
    bool work_hangs;  // until the caller has ended
    Failure work_failure;
    bool cancel_caller;
    bool release_with_cancel;  // the work ends in the pass in which the caller is cancelled
    std::string bounded;   // what with_deadline raises
    std::string captured;  // what capture_bounded returns or raises
    std::string public_wait;  // what await_public_task raises
  };
  const Case cases[] = {
      {"completes", false, Failure::none, false, false, "", "", ""},
      {"overruns", true, Failure::none, false, false, "turn replacement did not settle",
       "turn replacement did not settle", ""},
      {"fails", false, Failure::error, false, false, "work failed", "work failed", "Unexpected error"},
      // Nobody cancelled the caller: the work's own cancellation is its failure.
      {"ends cancelled on its own", false, Failure::own_cancellation, false, false, "turn replacement was cancelled",
       "turn replacement was cancelled", "start was cancelled"},
      {"caller cancelled", true, Failure::none, true, false, "cancelled", "cancelled", "cancelled"},
      // Decided from the caller, not from the task: the caller's cancellation is never swallowed.
      {"caller cancelled as the work ends cancelled on its own", true, Failure::own_cancellation, true, true,
       "cancelled", "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHarness h;
    aio::run([](const Case& c, detail::StatePtr self) -> aio::Coro<void> {
      std::exception_ptr failure;
      if (c.work_failure == Failure::error) failure = std::make_exception_ptr(std::runtime_error("work failed"));
      if (c.work_failure == Failure::own_cancellation) failure = std::make_exception_ptr(aio::Cancelled{});
      const std::string expected[] = {c.bounded, c.captured, c.public_wait};
      // Only hanging work may reach the bound.
      const double seconds = c.work_hangs ? OVERRUN_SETTLEMENT_SECONDS : SETTLEMENT_SECONDS;
      for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto finished = std::make_shared<bool>(false);
        auto gate = std::make_shared<aio::Event>();
        if (!c.work_hangs) gate->set();
        auto caller = aio::create_task(bounded(which, seconds, gated(gate, finished, failure), self));
        if (c.work_hangs) {
          co_await aio::sleep(0);
          co_await aio::sleep(0);
        }
        if (c.cancel_caller) {
          if (c.release_with_cancel) gate->set();
          caller.cancel();
        } else if (which == 2) {
          gate->set();  // the public wait has no bound: it waits for the work, however long
        }
        co_await caller.ref().wait_done();
        const std::string got = caller.cancelled() ? "cancelled" : caller.result();
        EXPECT_EQ(got, expected[which]);
        // The work is never cancelled: it runs to its end after the caller has gone.
        gate->set();
        std::function<bool()> ended = [finished] { return *finished; };
        co_await ManagedHarness::until(std::move(ended), "the work's end");
      }
    }(c, ManagedAccess::state(*h.runtime)));
  }
}

TEST(ManagedBoundedWaits, WaitIdle) {
  ManagedHarness h;
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    const auto& self = ManagedAccess::state(*h.runtime);
    // Empty: at once.
    co_await detail::wait_idle(self);

    // A failing and a cancelled task: both end, nothing is raised, the set ends empty.
    auto failing = aio::create_task([]() -> aio::Coro<void> {
      co_await aio::sleep(0);
      throw std::runtime_error("tracked failure");
    }());
    auto cancelled = aio::create_task(sleeper(10, std::make_shared<bool>(false)));
    ManagedAccess::track(*h.runtime, failing);
    ManagedAccess::track(*h.runtime, cancelled);
    cancelled.cancel();
    co_await detail::wait_idle(self);
    EXPECT_TRUE(failing.done() && cancelled.cancelled());
    EXPECT_TRUE(self->background.empty());

    // A task that tracks another before it ends: the wait covers the second one too.
    auto second_done = std::make_shared<bool>(false);
    auto outer = aio::create_task([](ManagedHarness& h, std::shared_ptr<bool> done) -> aio::Coro<void> {
      ManagedAccess::track(*h.runtime, aio::create_task(sleeper(0.01, done)));
      co_return;
    }(h, second_done));
    ManagedAccess::track(*h.runtime, outer);
    co_await detail::wait_idle(self);
    EXPECT_TRUE(*second_done);
    EXPECT_TRUE(self->background.empty());
  }(h));
}

TEST(ManagedBoundedWaits, StateGuardsAndErrors) {
  ManagedHarness h;
  auto& s = h.state();
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const KelmoSdkError& e) {
      EXPECT_FALSE(e.fatal());
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([&] { s.require_running(); }), "agent is not running");
  EXPECT_EQ(message([&] { s.require_not_stopped(); }), "");
  s.state = detail::LifecycleState::running;
  EXPECT_EQ(message([&] { s.require_running(); }), "");
  s.state = detail::LifecycleState::stopped;
  EXPECT_EQ(message([&] { s.require_running(); }), "agent is stopped");
  EXPECT_EQ(message([&] { s.require_not_stopped(); }), "agent is stopped");
  EXPECT_EQ(message([] { throw detail::lifecycle_error("agent stopped during start"); }), "agent stopped during start");
  EXPECT_EQ(message([] { throw detail::settlement_error("x did not settle"); }), "x did not settle");
}

}  // namespace
}  // namespace kelmo::core::runtime
