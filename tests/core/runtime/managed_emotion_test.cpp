// The managed runtime's emotion side job: one classification per turn with user text, published only
// while it is the latest job and stop has not begun.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/emotion.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/fake_clock.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::FakeClock;
using kelmo::testing::LlmScript;
using kelmo::testing::LlmStep;
using kelmo::testing::ManagedHarness;
using kelmo::testing::ScriptedLlmStage;
using ManagedAccess = ManagedDialogueRuntimeTestAccess;

// A turn holding a lease, with the scope that cancels the lease's signal.
struct Turn {
  // Shared so the lease built in turn_on holds the same scope as its signal; calling cancel() on
  // it cancels that lease's signal.
  std::shared_ptr<CancellationScope> cancel = std::make_shared<CancellationScope>();
  TurnLeasePtr lease;
};

// Builds a lease at epoch 1 over a fresh identity: a voice turn on VOICE_STREAM_ID when voice is
// true, otherwise a manual turn. Each call gets its own owner token and cancellation scope, so two
// turns never share a signal.
Turn turn_on(ManagedHarness& h, bool voice) {
  Turn turn;
  auto& identities = *h.state().identities;
  auto scope = voice ? identities.voice_turn(std::string(VOICE_STREAM_ID)) : identities.manual_turn();
  turn.lease = std::make_shared<const TurnLease>(TurnLease::Fields{
      .scope = std::move(scope), .epoch = 1, .signal = turn.cancel, .owner_token = std::make_shared<int>(0)});
  return turn;
}

// Built before the harness, whose construction hands its clock to the runtime.
struct ClockHolder {
  FakeClock clock{0.0};
};

// A harness whose runtime classifies with three labels on a fake clock.
struct EmotionHarness : ClockHolder, ManagedHarness {
  // The adjust hook reads clock, which ClockHolder, the earlier base, has already built. With
  // with_settings false the options carry no emotion config, and the tests expect no job to start
  // at all.
  explicit EmotionHarness(bool with_settings = true)
      : ManagedHarness({.adjust = [this, with_settings](ManagedRuntimeOptions& options) {
          if (with_settings) {
            options.emotion = protocols::RuntimeEmotionConfig{
                .instructions = "Be brief.", .labels = {"happy", "sad", "unknown"}, .max_input_chars = 500};
          }
          // Every time the job reads comes from this fake clock. A job that publishes reads it
          // exactly twice, at its start and at its end.
          options.emotion_clock = clock.function();
        }}) {}

  void start_job(const Turn& turn, std::optional<std::string> utterance, bool manual_text = true,
                 JsonObject metadata = {}) {
    // The access function takes metadata before manual_text, the reverse of start_job's order.
    ManagedAccess::maybe_start_emotion_job(*runtime, turn.lease, std::move(utterance), std::move(metadata),
                                           manual_text);
  }
  // Collects only the EmotionDetectedEvent entries from the recorder's mixed event stream, keeping
  // their order.
  [[nodiscard]] std::vector<EmotionDetectedEvent> emotions() const {
    std::vector<EmotionDetectedEvent> out;
    for (const auto& event : recorder.events()) {
      if (const auto* e = std::get_if<EmotionDetectedEvent>(&event)) out.push_back(*e);
    }
    return out;
  }
  // Same filter as emotions(), but for ErrorEvent entries.
  [[nodiscard]] std::vector<ErrorEvent> errors() const {
    std::vector<ErrorEvent> out;
    for (const auto& event : recorder.events()) {
      if (const auto* e = std::get_if<ErrorEvent>(&event)) out.push_back(*e);
    }
    return out;
  }
};

// Waits on the runtime's state until the background work is idle. After it returns, a job has
// either published or failed, so the checks that follow see a settled outcome.
aio::Coro<void> idle(ManagedHarness& h) { co_await detail::wait_idle(ManagedAccess::state(*h.runtime)); }

// The message of the failure an error event reports: the cause's for a normalised failure.
std::string reported_text(const StructuredErrorPtr& error) {
  // A normalised failure keeps the original exception as its cause. Rethrowing it recovers that
  // message. A cause that does not derive from std::exception is not caught here and leaves this
  // function.
  if (const auto& cause = error->cause()) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return error->message();
}

// One streamed text delta from the model; the job joins all deltas into the answer it parses.
LlmStep answer(const std::string& json) { return ScriptedLlmStage::partial(json); }

// ---- one job, one answer ---------------------------------------------------------------------------

TEST(ManagedEmotion, AnswerTable) {
  struct Case {
    const char* name;
    LlmScript script;
    std::optional<std::string> code;  // absent: an error event instead
    std::optional<double> confidence;
    std::string error = "";
  };
  // The capitalised "Happy" still comes out as the label "happy", so the matching ignores case.
  const std::string happy = R"({"emotionCode":"Happy","confidence":0.75})";
  const GatewayError gateway_failure({.provider = "llm", .status_code = 502, .trace_id = "trace-1"});
  // An empty delta adds nothing. Text in the final frame is ignored. A stream that ends without a
  // final frame keeps the text it had. Unparseable JSON and codes outside the labels both give
  // "unknown" with no confidence. A failure while closing never replaces the first failure.
  const Case cases[] = {
      {"whole answer", {answer(happy), ScriptedLlmStage::final()}, "happy", 0.75},
      {"answer split over deltas",
       {answer(R"({"emotion)"), answer(R"(Code":"sad",)"), answer(""), answer(R"("confidence":0.5})"),
        ScriptedLlmStage::final()},
       "sad", 0.5},
      {"the final frame's text is not used", {answer(happy), ScriptedLlmStage::final(std::nullopt, "{}")}, "happy", 0.75},
      {"malformed answer", {answer("I think happy"), ScriptedLlmStage::final()}, "unknown", std::nullopt},
      {"code that is no label", {answer(R"({"emotionCode":"angry"})"), ScriptedLlmStage::final()}, "unknown",
       std::nullopt},
      {"no final frame: the text so far counts", {answer(happy), ScriptedLlmStage::end()}, "happy", 0.75},
      {"a frame after the final one",
       {answer(happy), ScriptedLlmStage::final(), answer("more")},
       std::nullopt, std::nullopt, "LLM stage emitted a frame after final"},
      {"a frame of another kind",
       {ScriptedLlmStage::frame(ScriptedLlmStage::llm_frame("x", true, false, std::nullopt, "asr"))},
       std::nullopt, std::nullopt, "LLM stage emitted the wrong frame kind"},
      {"a frame with both flags",
       {ScriptedLlmStage::frame(ScriptedLlmStage::llm_frame("x", true, true))},
       std::nullopt, std::nullopt, "LLM frame must have exactly one terminal flag"},
      {"the stage fails", {answer("{"), ScriptedLlmStage::fail(gateway_failure)}, std::nullopt, std::nullopt,
       gateway_failure.message()},
      {"closing the stream left early fails too: the first failure is reported",
       {answer(happy), ScriptedLlmStage::final(), ScriptedLlmStage::close_fails(std::runtime_error("close broke")),
        answer("more")},
       std::nullopt, std::nullopt, "LLM stage emitted a frame after final"},
  };
  // Each case gets a new harness, so generation counters and recorded events start empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmotionHarness h;
    h.llm->add_classification(c.script);
    aio::run([](EmotionHarness& h) -> aio::Coro<void> {
      const auto turn = turn_on(h, false);
      h.start_job(turn, "I passed!");
      co_await idle(h);
    }(h));
    // One job sends exactly one model request, whatever the script does.
    ASSERT_EQ(h.llm->calls.size(), 1u);
    if (c.code) {
      ASSERT_EQ(h.emotions().size(), 1u);
      EXPECT_EQ(h.emotions()[0].emotion_code, *c.code);
      EXPECT_EQ(h.emotions()[0].confidence, c.confidence);
      EXPECT_TRUE(h.errors().empty());
    } else {
      EXPECT_TRUE(h.emotions().empty());
      ASSERT_EQ(h.errors().size(), 1u);
      const auto error = h.errors()[0].error;
      EXPECT_EQ(error->provider(), "llm");
      // A failed classification is reported as a non-fatal error from the llm provider, not thrown
      // to the caller.
      EXPECT_FALSE(error->fatal());
      EXPECT_EQ(reported_text(error), c.error);
      // A stream left before its end was closed.
      EXPECT_TRUE(h.llm->calls[0]->ended);
    }
  }
}

TEST(ManagedEmotion, EventCarriesTheTurnTheSourceThePreviewAndTheLatency) {
  struct Case {
    bool manual_text;
    std::string utterance;
    std::string preview;
  };
  std::string hundred;
  // That is 100 copies of é, two bytes each in UTF-8. The 101-character speech text is cut to
  // those 100 plus "...", so the preview limit counts characters, not bytes.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  const Case cases[] = {
      {true, hundred, hundred},
      {false, hundred + "x", hundred + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual_text ? "text" : "speech");
    EmotionHarness h;
    auto release = std::make_shared<aio::Event>();
    h.llm->add_classification({ScriptedLlmStage::gate(release), answer(R"({"emotionCode":"happy"})"), ScriptedLlmStage::final()});
    JsonObject metadata;
    metadata["room"] = "kitchen";
    const auto turn = turn_on(h, !c.manual_text);
    aio::run([](EmotionHarness& h, const Case& c, const Turn& turn, JsonObject metadata,
                std::shared_ptr<aio::Event> release) -> aio::Coro<void> {
      h.start_job(turn, c.utterance, c.manual_text, std::move(metadata));
      // The generation rises as soon as start_job returns, before the job takes its first step.
      EXPECT_EQ(h.state().emotion_generation, 1);
      while (h.llm->calls.empty()) co_await aio::sleep(0);
      h.clock.set(0.0125);
      release->set();
      co_await idle(h);
    }(h, c, turn, metadata, release));

    ASSERT_EQ(h.emotions().size(), 1u);
    const auto event = h.emotions()[0];
    EXPECT_EQ(event.stream_id, turn.lease->scope().stream_id());
    EXPECT_EQ(event.turn_id, turn.lease->scope().turn_id());
    // The first event on the turn's stream has sequence 0. The metadata passed in comes back
    // unchanged.
    EXPECT_EQ(event.sequence, 0);
    EXPECT_EQ(event.metadata, metadata);
    EXPECT_EQ(event.source, c.manual_text ? "text" : "speech");
    EXPECT_EQ(event.text_preview, c.preview);
    EXPECT_EQ(event.latency_ms, 12);

    // One classification request: the fixed prompt, the text, the turn's signal, no tools at all.
    const auto& call = *h.llm->calls.at(0);
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role(), "system");
    EXPECT_NE(std::get<std::string>(call.messages[0].content()).find(EMOTION_PROMPT_VERSION_MARKER), std::string::npos);
    EXPECT_EQ(call.messages[1].role(), "user");
    EXPECT_NE(std::get<std::string>(call.messages[1].content()).find("\u00e9"), std::string::npos);
    // The request carries the turn lease's own signal, so cancelling the turn reaches the stage.
    EXPECT_EQ(call.signal, turn.lease->signal());
    EXPECT_FALSE(call.tools.has_value());
  }
}

TEST(ManagedEmotion, LatencyIsRoundedHalfToEvenAndNeverNegativeOrUndefined) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double started, finished;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0.0, 0.0125, 12}, {0.0, 0.0135, 14}, {0.0, 0.0, 0},   {2.0, 1.0, 0},       {0.0, nan, 0},
      {nan, 1.0, 0},     {0.0, inf, 0},     {-inf, 0.0, 0},  {0.0, 1e300, max},   {0.0, 9.3e15, max},
      {0.0, 9.2e15, 9'200'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.started) + " .. " + std::to_string(c.finished));
    EXPECT_EQ(detail::emotion_latency_ms(c.started, c.finished), c.expected);
  }
}

TEST(ManagedEmotion, ClockGoingBackwardsOrNonFiniteGivesZeroLatency) {
  // The clock moves to -0.5, NaN and 0.0135 while the request is held. Only the last gives a
  // positive span, 13.5 ms, which is 14. For NaN, `later > 0` is false, so 0 is expected.
  for (const double later : {-0.5, std::numeric_limits<double>::quiet_NaN(), 0.0135}) {
    SCOPED_TRACE(later);
    EmotionHarness h;
    auto release = std::make_shared<aio::Event>();
    h.llm->add_classification({ScriptedLlmStage::gate(release), answer(R"({"emotionCode":"sad"})"), ScriptedLlmStage::final()});
    aio::run([](EmotionHarness& h, double later, std::shared_ptr<aio::Event> release) -> aio::Coro<void> {
      const auto turn = turn_on(h, false);
      h.start_job(turn, "hm");
      while (h.llm->calls.empty()) co_await aio::sleep(0);
      h.clock.set(later);
      release->set();
      co_await idle(h);
    }(h, later, release));
    ASSERT_EQ(h.emotions().size(), 1u);
    EXPECT_EQ(h.emotions()[0].latency_ms, later > 0 ? 14 : 0);
    EXPECT_EQ(h.clock.reads(), 2);
  }
}

// ---- which jobs start and which publish ------------------------------------------------------------

TEST(ManagedEmotion, NoSettingsNoJobAndAGreetingLeavesTheRunningJobAlone) {
  {
    // Without emotion settings, start_job does nothing: the generation stays 0, there is no active
    // job, no request is sent and nothing is recorded.
    EmotionHarness h(false);
    aio::run([](EmotionHarness& h) -> aio::Coro<void> {
      h.start_job(turn_on(h, false), "hello");
      co_await idle(h);
    }(h));
    EXPECT_EQ(h.state().emotion_generation, 0);
    EXPECT_FALSE(h.state().active_emotion);
    EXPECT_TRUE(h.llm->calls.empty());
    EXPECT_EQ(h.recorder.size(), 0u);
  }
  EmotionHarness h;
  auto release = std::make_shared<aio::Event>();
  h.llm->add_classification({ScriptedLlmStage::gate(release), answer(R"({"emotionCode":"happy"})"), ScriptedLlmStage::final()});
  const auto first = turn_on(h, true);
  aio::run([](EmotionHarness& h, const Turn& first, std::shared_ptr<aio::Event> release) -> aio::Coro<void> {
    h.start_job(first, "hello");
    // Remember the running job, so the check after the greeting can show it is the same job.
    const auto job = h.state().active_emotion;
    while (h.llm->calls.empty()) co_await aio::sleep(0);
    // The greeting turn carries no user text.
    h.start_job(turn_on(h, false), std::nullopt);
    // A turn with no user text neither bumps the generation nor replaces the job. The first turn's
    // result is still published.
    EXPECT_EQ(h.state().emotion_generation, 1);
    EXPECT_EQ(h.state().active_emotion, job);
    release->set();
    co_await idle(h);
  }(h, first, release));
  ASSERT_EQ(h.emotions().size(), 1u);
  EXPECT_EQ(h.emotions()[0].turn_id, first.lease->scope().turn_id());
}

TEST(ManagedEmotion, TwoTurnsInQuickSuccessionPublishOnlyTheSecondWhicheverEndsFirst) {
  // The result must not depend on which request finishes first. Only the job that is still the
  // latest may publish.
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first request ends first" : "second request ends first");
    EmotionHarness h;
    auto release_first = std::make_shared<aio::Event>();
    auto release_second = std::make_shared<aio::Event>();
    // The first request ignores its job's cancellation, as a stage may: its answer still arrives.
    h.llm->add_classification({LlmStep::stubborn_gate(release_first), answer(R"({"emotionCode":"sad"})"), ScriptedLlmStage::final()});
    h.llm->add_classification({ScriptedLlmStage::gate(release_second), answer(R"({"emotionCode":"happy"})"),
                ScriptedLlmStage::final()});
    const auto first = turn_on(h, false);
    const auto second = turn_on(h, false);
    aio::run([](EmotionHarness& h, const Turn& first, const Turn& second, bool first_ends_first,
                std::shared_ptr<aio::Event> release_first,
                std::shared_ptr<aio::Event> release_second) -> aio::Coro<void> {
      h.start_job(first, "first");
      while (h.llm->calls.empty()) co_await aio::sleep(0);
      h.start_job(second, "second");
      // Starting the second job makes it generation 2, which leaves the first job out of date.
      EXPECT_EQ(h.state().emotion_generation, 2);
      while (h.llm->calls.size() < 2) co_await aio::sleep(0);
      if (first_ends_first) {
        release_first->set();
        // Five passes let the first answer be fully handled before the second is released, so the
        // first gets a real chance to publish.
        for (int i = 0; i < 5; ++i) co_await aio::sleep(0);
        release_second->set();
      } else {
        release_second->set();
        for (int i = 0; i < 5; ++i) co_await aio::sleep(0);
        release_first->set();
      }
      co_await idle(h);
    }(h, first, second, first_ends_first, release_first, release_second));
    ASSERT_EQ(h.emotions().size(), 1u) << ::testing::PrintToString(h.recorder.lines());
    EXPECT_EQ(h.emotions()[0].turn_id, second.lease->scope().turn_id());
    EXPECT_EQ(h.emotions()[0].emotion_code, "happy");
    EXPECT_TRUE(h.errors().empty());
    // The superseded request was closed at its first frame.
    EXPECT_TRUE(h.llm->calls[0]->closed_early);
  }
}

TEST(ManagedEmotion, StopDuringTheJobPublishesNothingAlsoForALateFailure) {
  // Covers both a stage that obeys cancellation and one that ignores it and then fails after stop.
  // Neither case may publish an event or an error.
  for (const bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn ? "failure after stop began" : "job cancelled");
    EmotionHarness h;
    auto release = std::make_shared<aio::Event>();
    if (stubborn) {
      h.llm->add_classification({LlmStep::stubborn_gate(release),
                  ScriptedLlmStage::fail(GatewayError({.provider = "llm", .status_code = 500}))});
    } else {
      h.llm->add_classification({ScriptedLlmStage::gate(release), answer(R"({"emotionCode":"happy"})"), ScriptedLlmStage::final()});
    }
    aio::run([](EmotionHarness& h, std::shared_ptr<aio::Event> release) -> aio::Coro<void> {
      h.start_job(turn_on(h, false), "hello");
      const auto job = h.state().active_emotion;
      while (h.llm->calls.empty()) co_await aio::sleep(0);
      // Stop runs as a separate task, so this coroutine can release the gated stage while stop is
      // still running.
      auto stop = aio::create_task(h.runtime->stop());
      h.recorder.close("stop began");
      co_await aio::sleep(0);
      release->set();
      co_await stop;
      // By the time stop finishes, the job has ended and no tracked background task is left.
      EXPECT_TRUE(job.done());
      EXPECT_TRUE(h.state().background.empty());
    }(h, release));
    EXPECT_EQ(h.recorder.size(), 0u);
    // Even when nothing is published, the stage's stream has been ended.
    EXPECT_TRUE(h.llm->calls[0]->ended);
  }
}

// A job started just before stop began sends no request: no model request starts once stop has begun.
TEST(ManagedEmotion, AJobStartedJustBeforeStopSendsNoRequest) {
  EmotionHarness h;
  h.llm->add_classification({answer(R"({"emotionCode":"happy"})"), ScriptedLlmStage::final()});
  aio::run([](EmotionHarness& h) -> aio::Coro<void> {
    h.start_job(turn_on(h, false), "hello");
    // Nothing yields between start_job and stop, so stop has begun before the job runs at all, and
    // the job never sends a request.
    co_await h.runtime->stop();  // begins before the job's first step
  }(h));
  EXPECT_TRUE(h.llm->calls.empty());
  EXPECT_EQ(h.recorder.size(), 0u);
}

// A request that its own turn's cancellation cut short is no answer: nothing is published for it,
// neither the truncated text nor the stage's failure. One that delivered its final frame first is.
TEST(ManagedEmotion, RequestCutShortByItsTurnsCancellationPublishesNothing) {
  struct Case {
    const char* name;
    // Each script gets the gate that the test opens right after cancelling the turn.
    std::function<LlmScript(std::shared_ptr<aio::Event> gate)> script;
    std::size_t emotions;
  };
  const auto happy = [] { return answer(R"({"emotionCode":"happy"})"); };
  const Case cases[] = {
      {"stream ends early", [&](auto) { return LlmScript{happy(), ScriptedLlmStage::hang()}; }, 0},
      {"stage fails with its cancellation sentinel",
       [&](auto gate) {
         // The stage reports the gateway's cancellation sentinel. That is treated as cut short,
         // not as an error to publish.
         return LlmScript{happy(), ScriptedLlmStage::gate(gate), ScriptedLlmStage::fail(gateway::GatewayCancelled())};
       },
       0},
      {"final frame came first",
       [&](auto gate) { return LlmScript{happy(), ScriptedLlmStage::final(), ScriptedLlmStage::gate(gate)}; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmotionHarness h;
    auto gate = std::make_shared<aio::Event>();
    h.llm->add_classification(c.script(gate));
    aio::run([](EmotionHarness& h, std::shared_ptr<aio::Event> gate) -> aio::Coro<void> {
      const auto turn = turn_on(h, false);
      h.start_job(turn, "hello");
      while (h.llm->calls.empty() || h.llm->calls[0]->yielded == 0) co_await aio::sleep(0);
      for (int i = 0; i < 3; ++i) co_await aio::sleep(0);
      turn.cancel->cancel();  // the turn gate replaced the turn
      gate->set();
      co_await idle(h);
    }(h, gate));
    EXPECT_EQ(h.emotions().size(), c.emotions);
    // None of the three cases publishes an error, including the one that ends with the sentinel
    // failure.
    EXPECT_TRUE(h.errors().empty());
  }
}

}  // namespace
}  // namespace kelmo::core::runtime
