// The managed runtime's owned assistant turn and its reply loop, run through the activation helper.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/log_capture.hpp"
#include "support/managed_harness.hpp"
#include "support/managed_sweep.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::chunk;
using kelmo::testing::call;
using kelmo::testing::lights_command;
using kelmo::testing::LlmScript;
using kelmo::testing::SweepTurn;
using kelmo::testing::ManagedHarness;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using protocols::LlmToolCallRef;
using protocols::StageMessage;
using Llm = ScriptedLlmStage;

std::string content_text(const StageMessage& message) {
  // Plain string content is returned as it is; any other content form shows as "<parts>".
  if (const auto* text = std::get_if<std::string>(&message.content())) return *text;
  return "<parts>";
}

// "role:content" per message, with " call=<id>" for an assistant tool call and " for=<id>" for a tool result.
std::vector<std::string> describe(const std::vector<StageMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    std::string line = message.role() + ":" + content_text(message);
    // The tool call id follows the content with a leading space, so content ending in a space
    // gives two spaces, e.g. "assistant:Let me see.  call=c1".
    if (message.tool_call()) line += " call=" + message.tool_call()->id();
    if (message.tool_call_id()) line += " for=" + *message.tool_call_id();
    out.push_back(std::move(line));
  }
  return out;
}

std::string cause_message(const StructuredError& error) {
  // An error without a cause yields "", which the reply table uses to tell gateway errors from
  // contract failures.
  if (!error.cause()) return "";
  try {
    // The cause is rethrown only to read what() from it.
    std::rethrow_exception(error.cause());
  } catch (const std::exception& cause) {
    return cause.what();
  }
}

std::ptrdiff_t position(const std::vector<std::string>& types, const std::string& type) {
  // Returns the index of the first match, or types.size() when absent, so a missing event sorts
  // after every present one in EXPECT_LT.
  return std::find(types.begin(), types.end(), type) - types.begin();
}

// The handler always returns the same result and counts its calls in a shared counter; the default
// counter is new and not observed by anyone.
CommandHandler answering(CommandResult result, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  return sync_command_handler([result, calls](CommandCall, CommandContext) {
    ++*calls;
    return result;
  });
}

// ---- event order -----------------------------------------------------------------------------------

TEST(ManagedTurn, TextTurnWithMediaPublishesReplyPlaybackAndLatencyInOrder) {
  ManagedHarness h({.media = true});
  // Three partials, including an empty one, each publish reply.partial, so three are expected; the
  // two sentences become two TTS requests.
  h.llm->add({Llm::partial("Hello there. "), Llm::partial(""), Llm::partial("How are you?"), Llm::final()});
  // Each add scripts one synthesis call in order: the first sentence yields "1a" then "1b", the
  // second yields "2a".
  h.tts->add({ScriptedTtsStage::audio(chunk("1a")), ScriptedTtsStage::final(chunk("1b"))});
  h.tts->add({ScriptedTtsStage::final(chunk("2a"))});
  aio::run(h.text_turn("t1", "hi"));

  const auto types = h.recorder.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "reply.partial"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "playback.started"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "playback.stopped"), 1);
  EXPECT_EQ(types.front(), "reply.started");
  EXPECT_LT(position(types, "playback.started"), position(types, "playback.stopped"));
  EXPECT_LT(position(types, "reply.final"), position(types, "playback.stopped"));
  EXPECT_EQ(types.back(), "turn.latency");
  std::vector<std::string> enqueued;
  for (const auto& c : h.endpoints.sink->enqueued) enqueued.push_back(kelmo::testing::text_of(c));
  EXPECT_EQ(enqueued, (std::vector<std::string>{"1a", "1b", "2a"}));
  EXPECT_EQ(h.tts->calls.size(), 2u);
  // The first synthesis request gets the first sentence without its trailing space.
  EXPECT_EQ(h.tts->calls[0]->texts, (std::vector<std::string>{"Hello there."}));
  // The turn's last endpoint action is a drain, so playback finishes before the turn ends.
  EXPECT_EQ(h.log().back(), "drain");
  EXPECT_FALSE(h.state().active_tts);

  // The reply is recorded once and the history holds the pair.
  const auto messages = h.state().ledger.snapshot();
  ASSERT_EQ(messages.size(), 1u);
  // The recorded reply joins the partials unchanged: "Hello there. " + "" + "How are you?".
  EXPECT_EQ(messages[0].content(), "Hello there. How are you?");
  EXPECT_EQ(describe(h.state().history->snapshot()),
            (std::vector<std::string>{"user:hi", "assistant:Hello there. How are you?"}));
  const auto& latency = std::get<TurnLatencyEvent>(h.recorder.events().back()).latency;
  // With media, all three stage timings are filled in.
  EXPECT_TRUE(latency.stages.llm_first_token_ms && latency.stages.tts_first_audio_ms && latency.stages.playback_ms);
}

TEST(ManagedTurn, WithoutMediaNothingIsSpokenAndLatencyFollowsTheFinal) {
  ManagedHarness h;
  h.llm->add({Llm::partial("Hi."), Llm::final()});
  aio::run(h.text_turn("t1", "hello"));
  EXPECT_EQ(h.recorder.types(),
            (std::vector<std::string>{"reply.started", "reply.partial", "reply.final", "turn.latency"}));
  // Without media the TTS stage is never called.
  EXPECT_TRUE(h.tts->calls.empty());
}

TEST(ManagedTurn, GreetingsThroughTheActivationHelper) {
  // Static: no model request, the whole text as one partial, recorded as the greeting's final.
  {
    ManagedHarness h({.adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Welcome back."}; }});
    // The plan is copied, so the turn runs on its own copy while the state keeps the original.
    const auto plan = *h.state().greeting;
    const auto scope = std::get<conversation::StaticGreetingPlan>(plan).scope();
    aio::run(ManagedDialogueRuntimeTestAccess::run_turn(
        ManagedDialogueRuntimeTestAccess::state(*h.runtime), scope,
        {.user_text = std::nullopt, .metadata = {}, .greeting = plan, .fixed_reply = "Welcome back."}));
    EXPECT_EQ(h.recorder.lines(), (std::vector<std::string>{"reply.started greeting/" + scope.turn_id() + "#0",
                                                            "reply.partial greeting/" + scope.turn_id() + "#1 text=Welcome back.",
                                                            "reply.final greeting/" + scope.turn_id() + "#2 text=Welcome back.",
                                                            "turn.latency greeting/" + scope.turn_id() + "#3"}));
    EXPECT_TRUE(h.llm->calls.empty());
    // The greeting's final is recorded in the ledger once.
    EXPECT_EQ(h.state().ledger.snapshot().size(), 1u);
  }
  // Dynamic: the system message and the prompt, no history; not committed to the history.
  {
    ManagedHarness h({.adjust = [](auto& o) { o.greeting = DynamicGreeting{.prompt = "Say hello."}; }});
    // Preloads one committed turn, so the test can show that the greeting request leaves history
    // out.
    h.state().history->commit_turn({.turn_id = "old", .user_text = "u", .assistant_text = "a"});
    h.llm->add({Llm::partial("Hello!"), Llm::final()});
    const auto plan = *h.state().greeting;
    const auto scope = std::get<conversation::DynamicGreetingPlan>(plan).scope();
    aio::run(ManagedDialogueRuntimeTestAccess::run_turn(ManagedDialogueRuntimeTestAccess::state(*h.runtime), scope,
                                                        {.user_text = std::nullopt, .metadata = {}, .greeting = plan}));
    ASSERT_EQ(h.llm->calls.size(), 1u);
    EXPECT_EQ(describe(h.llm->calls[0]->messages),
              (std::vector<std::string>{"system:You are terse.", "user:Say hello."}));
    // Still two messages, the preloaded user and assistant pair, so the greeting was not committed
    // to history.
    EXPECT_EQ(h.state().history->snapshot().size(), 2u);
    EXPECT_EQ(h.state().ledger.snapshot().size(), 1u);
  }
}

// ---- the reply loop --------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<LlmScript> scripts;
  std::optional<CommandsConfig> commands;
  std::vector<std::string> types;  // the events of the turn
  std::string error;               // the error event's message; "" for none
  // Set only for failing cases; when set, the turn's last event must be an error from this
  // provider.
  std::optional<std::string> provider = std::nullopt;
};

TEST(ManagedTurn, ReplyLoopTable) {
  // Builds a raw LLM frame with a chosen kind and terminal flags, so malformed frames can reach
  // the contract checks.
  const auto text_frame = [](std::string kind, bool partial, bool final) {
    return Llm::frame(Llm::llm_frame("x", partial, final, std::nullopt, std::move(kind)));
  };
  // A contract failure after a partial ends the turn with an error and no reply.final.
  const std::vector<std::string> failed_after_partial = {"reply.started", "reply.partial", "error"};
  const std::string unavailable = "LLM returned an unavailable command call";
  const ReplyCase cases[] = {
      {"text only", {{Llm::partial("Fine."), Llm::final()}}, std::nullopt,
       {"reply.started", "reply.partial", "reply.final", "turn.latency"}, ""},
      {"a final frame's text is ignored", {{Llm::partial("Fine."), Llm::final(std::nullopt, "ignored")}}, std::nullopt,
       {"reply.started", "reply.partial", "reply.final", "turn.latency"}, ""},
      {"tool call, then text",
       {{Llm::partial("Let me see. "), Llm::final(call("c1"))}, {Llm::partial("Done."), Llm::final()}},
       lights_command(answering({.ok = true})),
       {"reply.started", "reply.partial", "command.called", "command.completed", "reply.started", "reply.partial",
        "reply.final", "turn.latency"},
       ""},
      {"limit 1, then a second call", {{Llm::final(call("c1"))}, {Llm::final(call("c2"))}},
       lights_command(answering({.ok = true}), 1),
       {"reply.started", "command.called", "command.completed", "reply.started", "error"}, unavailable, "llm"},
      {"no commands", {{Llm::final(call("c1"))}}, std::nullopt, {"reply.started", "error"}, unavailable, "llm"},
      {"limit 0 offers no tools", {{Llm::final(call("c1"))}}, lights_command(answering({.ok = true}), 0),
       {"reply.started", "error"}, unavailable, "llm"},
      {"a frame after the final", {{Llm::partial("a"), Llm::final(), Llm::partial("b")}}, std::nullopt,
       failed_after_partial, "LLM stage emitted a frame after final", "llm"},
      {"wrong kind", {{Llm::partial("a"), text_frame("asr", true, false)}}, std::nullopt, failed_after_partial,
       "LLM stage emitted the wrong frame kind", "llm"},
      {"both flags", {{Llm::partial("a"), text_frame("llm", true, true)}}, std::nullopt, failed_after_partial,
       "LLM frame must have exactly one terminal flag", "llm"},
      {"no final frame", {{Llm::partial("a"), Llm::end()}}, std::nullopt, failed_after_partial,
       "LLM stage ended without a final frame", "llm"},
      {"blank reply", {{Llm::partial(" \u3000 "), Llm::final()}}, std::nullopt, failed_after_partial,
       "LLM stage produced an empty final reply", "llm"},
      {"gateway error mid-stream",
       {{Llm::partial("a"),
         Llm::fail(GatewayError({.provider = "llm", .status_code = 502, .trace_id = "trace-1"}))}},
       std::nullopt, failed_after_partial, "", "llm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelmo::testing::LogCapture capture;
    // Commands are set per case before construction; std::nullopt leaves the runtime with no
    // commands.
    ManagedHarness h({.adjust = [&c](auto& o) { o.commands = c.commands; }});
    for (const auto& script : c.scripts) h.llm->add(script);
    aio::run(h.text_turn("t1", "hi"));
    EXPECT_EQ(h.recorder.types(), c.types);
    EXPECT_FALSE(h.state().active_tts);
    // Read after the turn ends, so for failing cases the error must be the very last event.
    const auto& last = h.recorder.events().back();
    if (c.provider) {
      ASSERT_TRUE(std::holds_alternative<ErrorEvent>(last));
      const auto& error = std::get<ErrorEvent>(last).error;
      EXPECT_EQ(error->provider(), c.provider);
      // Stage failures are reported as non-fatal with source "provider".
      EXPECT_FALSE(error->fatal());
      EXPECT_EQ(error->source(), "provider");
      // A contract failure is the cause of a fixed public message; a gateway error passes as it is.
      if (!c.error.empty()) {
        EXPECT_EQ(cause_message(*error), c.error);
      } else {
        EXPECT_NE(dynamic_cast<const GatewayError*>(error.get()), nullptr);
      }
      // A failed turn leaves both the ledger and the history empty.
      EXPECT_TRUE(h.state().ledger.snapshot().empty());
      EXPECT_TRUE(h.state().history->snapshot().empty());
    }
  }
}

TEST(ManagedTurn, RequestsCarryTheConversation) {
  ManagedHarness h({.adjust = [](auto& o) { o.commands = lights_command(answering({.ok = true}), 1); }});
  // A committed earlier turn must reappear in both requests, placed between the system prompt and
  // the new user message.
  h.state().history->commit_turn({.turn_id = "t0", .user_text = "before", .assistant_text = "then"});
  h.llm->add({Llm::partial("Let me see. "), Llm::final(call("c1"))});
  h.llm->add({Llm::partial("Done."), Llm::final()});
  aio::run(h.text_turn("t1", "hi"));
  ASSERT_EQ(h.llm->calls.size(), 2u);
  // The second request keeps the first round's untrimmed text with its call id and adds the tool
  // result, the handler's {"ok":true} serialised and tied to c1.
  EXPECT_EQ(describe(h.llm->calls[1]->messages),
            (std::vector<std::string>{"system:You are terse.", "user:before", "assistant:then", "user:hi",
                                      "assistant:Let me see.  call=c1", R"(tool:{"ok":true} for=c1)"}));
  ASSERT_TRUE(h.llm->calls[0]->tools);
  EXPECT_EQ(h.llm->calls[0]->tools->size(), 1u);
  // With limit 1, the one call used it up, so the follow-up request offers no tools.
  EXPECT_FALSE(h.llm->calls[1]->tools);  // the limit was reached
  // The ledger joins the text of both rounds into one reply.
  EXPECT_EQ(h.state().ledger.snapshot().back().content(), "Let me see. Done.");

  // A blank system prompt sends no system message; a non-blank one goes untrimmed.
  for (const std::string prompt : {" \t", "  Be kind. "}) {
    ManagedHarness g({.adjust = [&prompt](auto& o) { o.system_prompt = prompt; }});
    g.llm->add({Llm::partial("Ok."), Llm::final()});
    aio::run(g.text_turn("t1", "hi"));
    const auto sent = describe(g.llm->calls[0]->messages);
    // The whitespace-only prompt leaves the user message first; the other prompt keeps its leading
    // and trailing spaces.
    EXPECT_EQ(sent.front(), prompt == " \t" ? "user:hi" : "system:  Be kind. ");
  }
}

TEST(ManagedTurn, SynthesisFailuresAndCleanupOverrun) {
  struct Case {
    const char* name;
    std::function<void(ManagedHarness&)> arrange;
    std::vector<std::string> errors;  // "<provider or ->:<message>" per error event
    // Most cases use the normal settlement; the overrun case shortens it so cleanup can outlast
    // it.
    double settlement = kelmo::testing::SETTLEMENT_SECONDS;
  };
  // The LLM reply succeeds, but the first synthesis call fails.
  const auto tts_fails = [](ManagedHarness& h) {
    h.llm->add({Llm::partial("Hi."), Llm::final()});
    h.tts->add({kelmo::testing::TtsStep::fail(kelmo::testing::EndpointFailure("synthesis failed"))});
  };
  // TTS failures surface under a fixed public message with provider "tts"; in the overrun case the
  // LLM failure comes first, then a provider-less error once the blocked flush outlasts
  // settlement.
  const Case cases[] = {
      {"synthesis fails after the text was closed", tts_fails, {"tts:Unexpected tts provider error"}},
      {"enqueue fails",
       [](ManagedHarness& h) {
         h.llm->add({Llm::partial("Hi."), Llm::final()});
         h.tts->add({ScriptedTtsStage::final(chunk("a"))});
         // The sink rejects the enqueue, so synthesis succeeds but playback fails.
         h.endpoints.sink->fail = true;
       },
       {"tts:Unexpected tts provider error"}},
      {"the TTS cleanup overruns",
       [](ManagedHarness& h) {
         h.llm->add({Llm::partial("Hi there. "), Llm::fail(GatewayError({.provider = "llm", .status_code = 500}))});
         h.tts->add({ScriptedTtsStage::final(chunk("a"))});
         // The flush waits on this gate, so TTS cleanup cannot finish until the test releases it.
         h.endpoints.sink->flush_gate = std::make_shared<aio::Event>();
       },
       {"llm:Gateway request failed", "-:TTS cleanup did not settle"},
       kelmo::testing::OVERRUN_SETTLEMENT_SECONDS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelmo::testing::LogCapture capture;
    ManagedHarness h({.media = true, .settlement = c.settlement});
    c.arrange(h);
    aio::run([](ManagedHarness& h) -> aio::Coro<void> {
      co_await h.text_turn("t1", "hi");
      // Released only after the turn returns, so cleanup stays blocked past settlement; releasing
      // it lets the harness shut down.
      if (h.endpoints.sink->flush_gate) h.endpoints.sink->flush_gate->set();
    }(h));
    std::vector<std::string> errors;
    for (const auto& event : h.recorder.events()) {
      if (const auto* error = std::get_if<ErrorEvent>(&event)) {
        errors.push_back(error->error->provider().value_or("-") + ":" + error->error->message());
      }
    }
    EXPECT_EQ(errors, c.errors);
    const auto types = h.recorder.types();
    // No failed turn publishes latency.
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn.latency"), 0);
    EXPECT_FALSE(h.state().active_tts);
  }
}

TEST(ManagedTurn, SynthesisFailureRaisedWhileStreamingIsTheReplysFailure) {
  kelmo::testing::LogCapture capture;
  ManagedHarness h({.media = true});
  auto gate = std::make_shared<aio::Event>();
  // "T" confirms the first sentence, which goes to synthesis at once.
  h.llm->add({Llm::partial("One. T"), Llm::gate(gate), Llm::partial("wo."), Llm::final()});
  h.tts->add({kelmo::testing::TtsStep::fail(kelmo::testing::EndpointFailure("synthesis failed"))});
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> gate) -> aio::Coro<void> {
    auto turn = aio::create_task(h.text_turn("t1", "hi"));
    while (h.tts->calls.empty() || !h.tts->calls[0]->ended) co_await aio::sleep(0);
    gate->set();
    co_await turn;
  }(h, gate));
  const auto& error = std::get<ErrorEvent>(h.recorder.events().back());
  // The synthesis failed while the reply was still streaming, so the error is reported as the LLM
  // reply's failure, with provider "llm".
  EXPECT_EQ(error.error->provider(), "llm");
}

// ---- invalidation and stop sweeps ------------------------------------------------------------------

std::size_t last_index_of(const std::vector<std::string>& log, const std::string& prefix) {
  // Starts at log.size(), the "not found" value, which callers check before comparing positions.
  std::size_t index = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    // rfind with position 0 only matches at the start, so this is a prefix test; later matches
    // overwrite, leaving the last one.
    if (log[i].rfind(prefix, 0) == 0) index = i;
  }
  return index;
}

TEST(ManagedTurn, InvalidationSweep) {
  // Runs once for each step the old turn can be held at, so replacement is tried at every point in
  // its life.
  for (int hold = 0; hold < SweepTurn::STEPS; ++hold) {
    SCOPED_TRACE(hold);
    ManagedHarness h({.media = true});
    auto sweep = std::make_shared<SweepTurn>(h, hold);
    h.llm->add({Llm::partial("Next."), Llm::final()});
    aio::run([](ManagedHarness& h, std::shared_ptr<SweepTurn> sweep, int hold) -> aio::Coro<void> {
      auto old_turn = aio::create_task(h.text_turn("t1", "hi"));
      co_await sweep->wait_reached(h, hold);
      const auto self = ManagedDialogueRuntimeTestAccess::state(*h.runtime);
      const auto events_before = h.recorder.size();
      // Admitting t2 through the arbiter replaces t1, and settle waits until t1's teardown is
      // done.
      auto admission = self->arbiter->admit(h.text_scope("t2"), "manual_text");
      co_await self->arbiter->settle(admission);
      // A slow handler saw its signal and returned before the teardown ended.
      EXPECT_EQ(*sweep->saw_cancel, hold == 2);
      // Nothing of the old turn after its replacement; its teardown ended with the flush.
      for (std::size_t i = events_before; i < h.recorder.size(); ++i) {
        EXPECT_NE(event_turn_id(h.recorder.events()[i]), "t1") << kelmo::testing::describe(h.recorder.events()[i]);
      }
      const auto flush = last_index_of(h.log(), "flush");
      // A flush must appear in the log, so the teardown reached the sink.
      EXPECT_LT(flush, h.log().size());
      co_await old_turn;
      // Any audio for the old turn's sentence must have been enqueued before that flush, never
      // after it.
      const auto enqueued = last_index_of(h.log(), "enqueue:s");
      if (enqueued < h.log().size()) {
        EXPECT_LT(enqueued, flush);
      }

      EXPECT_FALSE(self->arbiter->faulted());
      // Releases every held step, so nothing from the old turn stays blocked once the next turn
      // runs.
      for (const auto& gate : sweep->gates) gate->set();
      detail::TurnValues next{.user_text = "again", .metadata = {}, .manual_text = true};
      // The admission won above is then used to run a new manual-text turn, which must complete
      // with its latency event.
      co_await ManagedDialogueRuntimeTestAccess::activate(self, admission, std::move(next));
      EXPECT_EQ(h.recorder.types().back(), "turn.latency");
      co_await h.runtime->stop();
    }(h, sweep, hold));
  }
}

// Stop while a turn is held at each of its steps: nothing at all is published once stop began. Rerun
// with a voice turn through the pipeline, the camera and emotion on, and the turn's classification
// request still running when stop begins.
void stop_sweep(bool voice_with_camera_and_emotion) {
  for (int hold = 0; hold < SweepTurn::STEPS; ++hold) {
    SCOPED_TRACE(hold);
    ManagedHarness h({.media = true,
                      .vad_runs = voice_with_camera_and_emotion ? 0u : 2u,
                      .adjust = voice_with_camera_and_emotion ? kelmo::testing::enable_emotion
                                                              : std::function<void(ManagedRuntimeOptions&)>()});
    auto sweep = std::make_shared<SweepTurn>(h, hold);
    if (voice_with_camera_and_emotion) {
      // The VAD script starts speech on the first fed chunk and stops on the second, and the ASR
      // gives one final transcript for that span.
      h.vad->add({kelmo::testing::ScriptedVadStage::started(0, 0.8), kelmo::testing::ScriptedVadStage::at(1, "stopped")});
      h.asr->add({kelmo::testing::ScriptedAsrStage::final("lights please")});
      sweep->gates.push_back(std::make_shared<aio::Event>());
      // The classification request waits on this gate, so it is still open when stop begins.
      kelmo::testing::queue_classifications(*h.llm, 1, sweep->gates.back());
    }
    aio::run([](ManagedHarness& h, std::shared_ptr<SweepTurn> sweep, int hold, bool voice) -> aio::Coro<void> {
      // Stays empty in the voice case, where the turn comes from the pipeline, so it is only
      // awaited when a text turn was started.
      aio::Task<void> turn;
      if (voice) {
        // The camera is enabled before start, so an image can be captured before the reply.
        co_await h.runtime->set_camera_enabled(true);
        co_await h.runtime->start();
        co_await h.endpoints.mic->feed(chunk("A"));
        co_await h.endpoints.mic->feed(chunk("B"));
      } else {
        co_await h.runtime->start();
        turn = aio::create_task(h.text_turn("t1", "hi"));
      }
      co_await sweep->wait_reached(h, hold);
      // Closed right before stop, so any event published from here on counts against the sweep.
      h.recorder.close("stop began");
      co_await h.runtime->stop();
      if (turn) co_await turn;
      for (const auto& gate : sweep->gates) gate->set();
      // Stop must leave no background task behind.
      EXPECT_TRUE(h.state().background.empty());
    }(h, sweep, hold, voice_with_camera_and_emotion));
    // No audio reaches the sink once it is stopped, and it was flushed before.
    const auto stop = last_index_of(h.log(), "stop");
    EXPECT_LT(stop, h.log().size());
    const auto enqueued = last_index_of(h.log(), "enqueue:s");
    if (enqueued < h.log().size()) {
      EXPECT_LT(enqueued, stop);
    }
    EXPECT_FALSE(h.state().active_tts);
    if (voice_with_camera_and_emotion) {
      const auto types = h.recorder.types();
      // The captured image is published before the turn's reply starts.
      EXPECT_LT(position(types, "image.captured"), position(types, "reply.started"));
      const auto classifications = h.llm->calls_of(true);
      ASSERT_EQ(classifications.size(), 1u);
      EXPECT_TRUE(classifications[0]->ended);
      // Selects the classification requests; exactly one was made.
      EXPECT_FALSE(classifications[0]->finished);  // stop cut it short
    }
  }
}

// Text turn held at each step, then stopped.
TEST(ManagedTurn, StopSweep) { stop_sweep(false); }

// Voice turn from mic input, with the camera and emotion enabled, held at each step, then stopped.
TEST(ManagedTurn, StopSweepOfAVoiceTurnWithCameraAndEmotion) { stop_sweep(true); }

}  // namespace
}  // namespace kelmo::core::runtime
