// The managed runtime's construction, its playback routes, and event publication and error surfacing.

#include "core/runtime/managed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/intake_pipeline_access.hpp"
#include "support/log_capture.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::core::runtime {
namespace {

using frames::WorkScope;
using kelmo::testing::chunk;
using kelmo::testing::failure_of;
using kelmo::testing::ManagedHarness;
using kelmo::testing::ScriptedVadStage;

const ErrorEvent& only_error(const kelmo::testing::EventRecorder& recorder) {
  // Function-local static, so the returned reference stays valid; it only stands in after
  // ADD_FAILURE has already marked the test failed, letting callers keep reading fields without
  // touching a missing event.
  static const ErrorEvent none{.stream_id = "none", .error = StructuredErrorPtr::make(KelmoSdkError("none"))};
  // Exactly one recorded event, and it must be an ErrorEvent; any other count or kind falls
  // through to the placeholder.
  if (recorder.size() != 1 || !std::holds_alternative<ErrorEvent>(recorder.events().front())) {
    ADD_FAILURE() << "expected exactly one error event, got " << recorder.size() << " events";
    return none;
  }
  return std::get<ErrorEvent>(recorder.events().front());
}

// Takes the session id and input generation from the runtime's live identities, so the scope
// matches current state and only the stream and turn ids vary per call.
WorkScope scope_of(const ManagedHarness& h, std::string stream_id, std::string turn_id) {
  return WorkScope({.session_id = h.state().identities->session_id(),
                    .input_generation = h.state().identities->input_generation(),
                    .stream_id = std::move(stream_id),
                    .turn_id = std::move(turn_id)});
}

// Every final transcript here goes on the voice stream; source defaults to "speech", and a test
// passes "text" to model typed input.
TranscriptFinalEvent final_transcript(std::string turn_id, std::int64_t sequence, std::string text,
                                      std::string source = "speech") {
  return TranscriptFinalEvent{.stream_id = std::string(VOICE_STREAM_ID),
                              .turn_id = std::move(turn_id),
                              .sequence = sequence,
                              .text = std::move(text),
                              .source = std::move(source)};
}

// ---- construction ----------------------------------------------------------------------------------

TEST(ManagedDialogueRuntime, ConstructionChecksInOrder) {
  using Adjust = std::function<void(ManagedRuntimeOptions&)>;
  // NaN and infinity probe the positive-and-finite settlement check: a plain "> 0" test would let
  // infinity through, and NaN fails every comparison.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // media selects a harness with transports, adjust edits the options before construction, and
  // expected is the failure text, or "" when construction must succeed.
  struct Case {
    const char* name;
    bool media;
    Adjust adjust;
    std::string expected;
  };
  const std::string transports_error = "TypeError: media transports need input, output and aec";
  const std::string settlement_error = "ValueError: settlement_seconds must be positive and finite";
  // Several cases break two rules at once to pin the check order: with aec missing and settlement
  // 0 the transports error wins, and with infinite settlement and no clock the settlement error
  // wins.
  const Case cases[] = {
      {"no input", true, [](auto& o) { o.transports->input = nullptr; }, transports_error},
      {"no output", true, [](auto& o) { o.transports->output = nullptr; }, transports_error},
      {"no aec, before the settlement check", true,
       [](auto& o) {
         o.transports->aec = nullptr;
         o.settlement_seconds = 0;
       },
       transports_error},
      {"no camera is fine", true, [](auto& o) { o.transports->camera = nullptr; }, ""},
      {"zero settlement", false, [](auto& o) { o.settlement_seconds = 0; }, settlement_error},
      {"negative settlement", false, [](auto& o) { o.settlement_seconds = -1; }, settlement_error},
      {"NaN settlement", false, [nan](auto& o) { o.settlement_seconds = nan; }, settlement_error},
      {"infinite settlement, before the clock check", false,
       [inf](auto& o) {
         o.settlement_seconds = inf;
         o.emotion_clock = nullptr;
       },
       settlement_error},
      {"integer settlement", false, [](auto& o) { o.settlement_seconds = 2; }, ""},
      {"empty emotion clock", false, [](auto& o) { o.emotion_clock = nullptr; },
       "TypeError: emotion clock must be callable"},
      {"camera settlement from the keeper", false, [](auto& o) { o.camera_settlement_seconds = 0; },
       "ValueError: _settlement_seconds must be finite and positive"},
      {"media without a VAD stage", true, [](auto& o) { o.stages.vad = nullptr; },
       "ValueError: voice media requires a VAD stage"},
      {"text-only without a VAD stage", false, [](auto& o) { o.stages.vad = nullptr; }, ""},
  };
  // Each case builds a fresh harness, so no case depends on state left by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction happens inside failure_of, and the result is compared with the case's expected
    // text, "" for a runtime that builds.
    EXPECT_EQ(failure_of([&] { ManagedHarness h({.media = c.media, .adjust = c.adjust}); }), c.expected);
  }
}

TEST(ManagedDialogueRuntime, NewRuntimeStateTextOnly) {
  // An integer settlement of 2 is stored and read back as 2.0.
  ManagedHarness h({.adjust = [](auto& o) { o.settlement_seconds = 2; }});
  const auto& s = h.state();
  EXPECT_EQ(s.state, detail::LifecycleState::created);
  EXPECT_EQ(s.settlement_seconds, 2.0);
  EXPECT_TRUE(s.session_valid);
  EXPECT_TRUE(s.mic_input_enabled);
  EXPECT_TRUE(s.tts_enabled);
  EXPECT_FALSE(s.user_input_seen);
  EXPECT_FALSE(s.camera_fault_reported);
  EXPECT_EQ(s.emotion_generation, 0);
  EXPECT_TRUE(s.background.empty());
  EXPECT_TRUE(s.recorded_users.empty());
  // No start, stop, camera-stop or emotion task and no pending stop, admission or TTS exists
  // before the runtime runs.
  EXPECT_FALSE(s.start_task || s.stop_task || s.camera_stop_task || s.active_emotion);
  EXPECT_FALSE(s.stop_deadline || s.stop_error || s.speech_admission || s.active_tts);
  EXPECT_FALSE(s.greeting);
  EXPECT_FALSE(s.command_runtime);
  // Without media: no switch, no voice input, the no-op route.
  EXPECT_FALSE(s.transports || s.media || s.intake_pipeline || s.input_control);
  // Without media the route must be the no-op NullPlaybackRoute, so replies are never sent to any
  // output.
  EXPECT_NE(dynamic_cast<NullPlaybackRoute*>(s.route.get()), nullptr);
  EXPECT_FALSE(s.camera->active());
  // An empty endpoint log shows construction makes no endpoint calls.
  EXPECT_TRUE(h.log().empty());
}

TEST(ManagedDialogueRuntime, NewRuntimeStateWithMediaAndGreeting) {
  ManagedHarness h({.media = true, .adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Hello."}; }});
  const auto& s = h.state();
  EXPECT_TRUE(s.media && s.intake_pipeline && s.input_control);
  EXPECT_NE(dynamic_cast<MediaSwitchRoute*>(s.route.get()), nullptr);
  // The intake pipeline exists with media but is not yet enabled right after construction.
  EXPECT_FALSE(s.intake_pipeline->enabled());
  ASSERT_TRUE(s.greeting);
  // std::get throws if the greeting became a dynamic plan, and that fails the test.
  const auto& plan = std::get<conversation::StaticGreetingPlan>(*s.greeting);
  // The static greeting plan has its own "greeting" stream but shares the runtime's session id.
  EXPECT_EQ(plan.scope().stream_id(), "greeting");
  EXPECT_EQ(plan.scope().session_id(), s.identities->session_id());
  // Construction touches no endpoint.
  EXPECT_TRUE(h.log().empty());
}

// Both routes get the same route_tts, drain and flush sequence; only MediaSwitchRoute reaches the
// endpoints, so the log holds entries for chunk "B" alone.
TEST(ManagedDialogueRuntime, PlaybackRoutesComplete) {
  kelmo::testing::RecordingEndpoints endpoints;
  auto media = std::make_shared<MediaSwitch>(std::make_shared<const MediaTransports>(endpoints.transports()));
  // The switch is a coroutine parameter, so it lives in the coroutine frame; captures of a
  // coroutine lambda would stay in the lambda object instead.
  aio::run([](std::shared_ptr<MediaSwitch> media) -> aio::Coro<void> {
    NullPlaybackRoute null_route;
    co_await null_route.route_tts(chunk("A"));
    co_await null_route.drain();
    co_await null_route.flush();
    MediaSwitchRoute route(std::move(media));
    co_await route.route_tts(chunk("B"));
    co_await route.drain();
    co_await route.flush();
  }(media));
  // For the one chunk, the expected order is "far:B" before "enqueue:B", then drain, then flush.
  EXPECT_EQ(*endpoints.log, (std::vector<std::string>{"far:B", "enqueue:B", "drain", "flush"}));
}

TEST(ManagedDialogueRuntime, CreatedFromDerivedConfigurationWithDefaultSettlement) {
  // No settlement value is given here, so the runtime must fall back to
  // DEFAULT_SETTLEMENT_SECONDS.
  protocols::DerivedAgentConfig derived{
      .stages = {.asr = std::make_shared<kelmo::testing::ScriptedAsrStage>(),
                 .llm = std::make_shared<kelmo::testing::ScriptedLlmStage>(),
                 .tts = std::make_shared<kelmo::testing::ScriptedTtsStage>()},
      .transports = std::nullopt,
      .system_prompt = "",
      .greeting = DynamicGreeting{},
      .history = std::nullopt,
      .metadata = {},
  };
  auto runtime = create_managed_runtime(std::move(derived));
  const auto& s = *ManagedDialogueRuntimeTestAccess::state(*runtime);
  EXPECT_EQ(s.settlement_seconds, DEFAULT_SETTLEMENT_SECONDS);
  EXPECT_TRUE(s.greeting && std::holds_alternative<conversation::DynamicGreetingPlan>(*s.greeting));
  // A runtime built from a derived configuration is expected to have no gateway_close hook.
  EXPECT_FALSE(s.gateway_close);
}

// ---- publication -----------------------------------------------------------------------------------

TEST(ManagedDialogueRuntime, FinalTranscriptsAreRecordedOncePerTurnBeforeDelivery) {
  ManagedHarness h;
  std::vector<std::size_t> ledger_size_at_delivery;
  // Snapshots the ledger size at each delivery, which shows whether a final was recorded before
  // listeners saw it.
  h.state().events.subscribe([&h, &ledger_size_at_delivery](const AgentEvent&) {
    ledger_size_at_delivery.push_back(h.state().ledger.snapshot().size());
  });
  h.runtime->publish(TranscriptPartialEvent{.stream_id = "voice-input", .turn_id = "t1", .sequence = 0, .text = ""});
  // A whitespace-only final is still the turn's first final, so it is recorded verbatim.
  h.runtime->publish(final_transcript("t1", 1, "   "));
  // A second final for t1 is delivered but not recorded again: only one record per turn.
  h.runtime->publish(final_transcript("t1", 2, "again"));
  h.runtime->publish(final_transcript("t2", 3, "typed", "text"));

  EXPECT_EQ(h.recorder.lines(), (std::vector<std::string>{
                                    "transcript.partial voice-input/t1#0 text=",
                                    "transcript.final voice-input/t1#1 text=    source=speech",
                                    "transcript.final voice-input/t1#2 text=again source=speech",
                                    "transcript.final voice-input/t2#3 text=typed source=text",
                                }));
  // Traced sizes are 0 for the partial (never recorded), 1 after t1's first final, still 1 after
  // t1's repeat, and 2 after t2's final.
  EXPECT_EQ(ledger_size_at_delivery, (std::vector<std::size_t>{0, 1, 1, 2}));
  const auto messages = h.state().ledger.snapshot();
  ASSERT_EQ(messages.size(), 2u);
  // The ledger keeps the text untrimmed and records it with the role "user".
  EXPECT_EQ(messages[0].content(), "   ");
  EXPECT_EQ(messages[0].role(), "user");
  EXPECT_EQ(messages[1].content(), "typed");
}

TEST(ManagedDialogueRuntime, ErrorEventIsLoggedBeforeDeliveryAndReachesEveryListener) {
  kelmo::testing::LogCapture capture;
  ManagedHarness h;
  std::vector<std::size_t> log_lines_at_delivery;
  // The first listener throws, and the second must still receive the event, so one listener's
  // failure stops no other delivery.
  h.state().events.subscribe([](const AgentEvent&) { throw std::runtime_error("listener failed"); });
  h.state().events.subscribe(
      [&](const AgentEvent&) { log_lines_at_delivery.push_back(capture.lines().size()); });
  const auto scope = scope_of(h, "manual-text", "t1");
  h.state().publish_error(scope, std::make_exception_ptr(std::runtime_error("secret detail")));

  ASSERT_EQ(log_lines_at_delivery.size(), 1u);
  // Two log lines already exist when the second listener runs, which shows the error was logged
  // before delivery began.
  EXPECT_EQ(log_lines_at_delivery[0], 2u);  // the error record, then the failing listener's record
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("kelmo agent error surfaced (stream_id=manual-text, turn_id=t1)"), std::string::npos);
  // The log names the stream and turn but must never contain the exception's own message.
  EXPECT_EQ(lines[0].find("secret detail"), std::string::npos);
  EXPECT_EQ(h.recorder.lines(), (std::vector<std::string>{"error manual-text/t1#0"}));
}

TEST(ManagedDialogueRuntime, ErrorsAreNormalisedNonFatalWithTheProvider) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::exception_ptr failure;
    std::string source;
    std::optional<std::string> expected_provider;
  };
  // A structured KelmoSdkError, held so the case can check that its exception_ptr is passed on
  // unchanged.
  const auto own = std::make_exception_ptr(KelmoSdkError("own message"));
  // A plain exception with a provider becomes source "provider" with that provider, and one
  // without becomes source "runtime"; a structured error keeps its own source and gets no
  // provider, even though "tts" was passed.
  const Case cases[] = {
      {"provider llm", "llm", std::make_exception_ptr(std::runtime_error("x")), "provider", "llm"},
      {"no provider", std::nullopt, std::make_exception_ptr(std::runtime_error("x")), "runtime", std::nullopt},
      {"a structured error passes as it is", "tts", own, "runtime", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log capture and harness, so recorded events never mix between cases.
    kelmo::testing::LogCapture capture;
    ManagedHarness h;
    h.state().publish_error(scope_of(h, "manual-text", "t1"), c.failure, c.provider);
    const auto& event = only_error(h.recorder);
    EXPECT_EQ(event.error->source(), c.source);
    EXPECT_EQ(event.error->provider(), c.expected_provider);
    EXPECT_FALSE(event.error->fatal());
    // Pointer identity: the event carries the very exception that was published, not a wrapper.
    if (c.failure == own) {
      EXPECT_EQ(event.error.exception(), own);
    }
  }
}

TEST(ManagedDialogueRuntime, NothingIsRecordedOrPublishedOnceStopHasBegun) {
  ManagedHarness h;
  aio::run(h.runtime->stop());
  // The recorder is closed once stop has finished, so the transcript and the error below are
  // published against a closed recorder.
  h.recorder.close("stop began");
  h.runtime->publish(final_transcript("t1", 0, "late"));
  h.state().publish_error(scope_of(h, "manual-text", "t2"), std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_TRUE(h.state().ledger.snapshot().empty());
  EXPECT_TRUE(h.state().recorded_users.empty());
  // After stop the runtime accepts nothing, even a null input.
  EXPECT_FALSE(h.state().accepts(nullptr));
}

}  // namespace
}  // namespace kelmo::core::runtime
