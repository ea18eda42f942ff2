/*
 * Runs DialogueRuntime end to end against scripted VAD, ASR, LLM and TTS stages and recording
 * media endpoints, then compares published events, media calls and failures with expected lists.
 * Harness builds a runtime with counting turn ids and adds a second listener that writes each
 * event into the endpoints' log, so the order of events and media calls can be checked together.
 * Scripts are queued before start. Gates made from aio::Event park a stage or the sink at a chosen
 * point, so tests can replace, cancel or stop mid-turn. outcome_of turns failures into strings,
 * and DialogueRuntimeTestAccess reads internal counters and state.
 */
#include "core/runtime/dialogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/event_recorder.hpp"
#include "support/failure.hpp"
#include "support/recording_media.hpp"
#include "support/scripted_stages.hpp"

namespace kelmo::core::runtime {

// Reads the runtime's internal state for assertions the public interface cannot make: listener
// count, input task, next listener id and input generation.
struct DialogueRuntimeTestAccess {
  static std::size_t listener_count(const DialogueRuntime& runtime) { return runtime.listeners_->size(); }
  static bool has_input_task(const DialogueRuntime& runtime) { return static_cast<bool>(runtime.input_task_); }
  static std::int64_t next_listener_id(const DialogueRuntime& runtime) { return runtime.next_listener_id_; }
  static std::int64_t input_generation(const DialogueRuntime& runtime) {
    // The input generation is read from the runtime's identity holder, not from a runtime field.
    return runtime.identities_->input_generation();
  }
};

namespace {

using Access = DialogueRuntimeTestAccess;
using kelmo::testing::chunk;
using kelmo::testing::EndpointFailure;
using kelmo::testing::EventRecorder;
using kelmo::testing::failure_of;
using kelmo::testing::RecordingEndpoints;
using kelmo::testing::ScriptedAsrStage;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using kelmo::testing::ScriptedVadStage;
using kelmo::testing::text_of;
using Lines = std::vector<std::string>;
using Llm = ScriptedLlmStage;
using Asr = ScriptedAsrStage;
using Tts = ScriptedTtsStage;
using Vad = ScriptedVadStage;

// The requirement ignores T and only asks whether set_tts_enabled accepts the int 1; the assertion
// stops the build if that call compiles.
template <class T>
concept TakesIntSwitch = requires(DialogueRuntime& r) { r.set_tts_enabled(1); };
static_assert(!TakesIntSwitch<DialogueRuntime>);

// Session id "session", then turn ids "t1", "t2", ...
std::shared_ptr<frames::IdentitySource> counting_ids() {
  // The counter is shared by every copy of the factory. The first call returns "session"; the
  // second sees n == 1, bumps it to 2 and returns "t1"; the third returns "t2".
  auto n = std::make_shared<int>(0);
  return std::make_shared<frames::IdentitySource>(frames::IdentitySourceOptions{
      .id_factory = [n] {
        if ((*n)++ == 0) return std::string("session");
        std::string id = "t";  // appended, not `"t" + ...`: g++ 12 warns falsely (-Wrestrict) at -O3
        id += std::to_string(*n - 1);
        return id;
      }});
}

// Lets every woken task run.
aio::Coro<void> settle(int turns = 20) {
  // Each yield gives every ready task one turn; twenty by default.
  for (int i = 0; i < turns; ++i) co_await aio::yield_now();
}

// Scripted stages, recording endpoints and a recorder whose events also go to the endpoints' log as
// "event:<type>", so the order of media calls and events is one list.
struct Harness {
  // Stages are shared pointers, so the test can queue scripts and read recorded calls after
  // handing them to the runtime.
  std::shared_ptr<Llm> llm = std::make_shared<Llm>();
  std::shared_ptr<Asr> asr = std::make_shared<Asr>();
  std::shared_ptr<Tts> tts = std::make_shared<Tts>();
  std::shared_ptr<Vad> vad = std::make_shared<Vad>();
  RecordingEndpoints media;
  EventRecorder recorder;
  std::shared_ptr<DialogueRuntime> runtime;

  explicit Harness(bool with_media = true) {
    // With no media the transports stay empty and the runtime is text only.
    std::optional<MediaTransports> transports;
    if (with_media) transports = media.transports();
    runtime = DialogueRuntime::create({.stages = {.vad = vad, .asr = asr, .llm = llm, .tts = tts},
                                       .transports = transports,
                                       .identity_source = counting_ids()});
    // The recorder is registered first, so it receives each event before the log listener does.
    runtime->on_event(recorder.listener());
    // Captures the log pointer by value, so the listener writes to the same list as the endpoints.
    runtime->on_event([log = media.log](const AgentEvent& e) { log->push_back("event:" + std::string(event_type(e))); });
  }

  // Feeds the chunks to the started microphone, then ends its stream.
  aio::Coro<void> speak(Lines chunks) {
    // Each chunk is awaited in order; finish ends the mic stream so a voice pass can complete.
    for (const auto& text : chunks) co_await media.mic->feed(chunk(text));
    media.mic->finish();
  }

  // Events and media calls in the order they happened.
  Lines log() const { return *media.log; }
  // The log without the events.
  Lines media_calls() const {
    Lines calls;
    for (const auto& line : *media.log)
      if (line.rfind("event:", 0) != 0) calls.push_back(line);
    return calls;
  }
};

// What a finished call raised: "ok", "cancelled", "<kind>: <message>" (a library error) or
// "EndpointFailure: <message>".
std::string outcome_of(const std::exception_ptr& failure) {
  // A null pointer means the call returned normally.
  if (!failure) return "ok";
  try {
    // Rethrows so the catch clauses, tried from top to bottom, pick the label; the first matching
    // kind wins.
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const EndpointFailure& e) {
    return std::string("EndpointFailure: ") + e.what();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const MediaError& e) {
    // Media errors are labelled by role, operation and reason, such as "MediaError:
    // camera/start/not_configured".
    return std::string("MediaError: ") + e.role() + "/" + e.operation() + "/" + e.reason();
  } catch (const KelmoSdkError& e) {
    return std::string("KelmoSdkError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

std::string outcome_of(const aio::Task<void>& task) {
  // A running or cancelled task is reported before its exception is read.
  if (!task.done()) return "running";
  if (task.cancelled()) return "cancelled";
  return outcome_of(task.exception());
}

// Runs `call` and tells how it ended.
aio::Coro<std::string> attempt(aio::Coro<void> call) {
  // Catches whatever the call throws, so a failing call becomes a comparable string instead of
  // ending the test coroutine.
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return outcome_of(failure);
}

// ---- construction and start ----

TEST(DialogueRuntime, ConstructionChecksInOrder) {
  // The table order shows which check runs first. An empty stream id is reported even with media
  // and no VAD, and a missing VAD is reported before a missing aec. A text-only runtime needs no
  // VAD, and a blank but non-empty id is accepted. An empty failure string means create succeeded.
  RecordingEndpoints media;
  const auto llm = std::make_shared<Llm>();
  const protocols::StageSet no_vad{.asr = nullptr, .llm = llm, .tts = nullptr};
  const protocols::StageSet with_vad{.vad = std::make_shared<Vad>(), .asr = nullptr, .llm = llm, .tts = nullptr};
  MediaTransports no_aec = media.transports();
  // Removes only the echo canceller and leaves input and output in place.
  no_aec.aec = nullptr;
  struct Case {
    const char* name;
    protocols::StageSet stages;
    std::optional<MediaTransports> transports;
    std::string voice_stream_id;
    std::string failure;
  };
  const Case cases[] = {
      {"empty stream id first", no_vad, media.transports(), "", "ValueError: voice_stream_id must not be empty"},
      {"media without VAD", no_vad, media.transports(), "voice-input", "ValueError: voice media requires a VAD stage"},
      {"an endpoint missing", with_vad, no_aec, "voice-input", "TypeError: media transports need input, output and aec"},
      {"text only, no VAD", no_vad, std::nullopt, "voice-input", ""},
      {"blank stream id", with_vad, media.transports(), " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] {
                DialogueRuntime::create(
                    {.stages = c.stages, .transports = c.transports, .voice_stream_id = c.voice_stream_id});
              }),
              c.failure);
  }
}

TEST(DialogueRuntime, StartsOnceAndReadsTheMicFlagOnlyThere) {
  aio::run([]() -> aio::Coro<void> {
    // For each setting the flag is set before start and flipped after it; only the value at start
    // decides whether an input task exists.
    for (bool mic_enabled : {true, false}) {
      SCOPED_TRACE(mic_enabled ? "mic input enabled" : "mic input disabled");
      Harness h;
      co_await h.runtime->set_mic_input_enabled(mic_enabled);
      // Before start nothing is pending, so wait_idle returns normally.
      EXPECT_EQ(co_await attempt(h.runtime->wait_idle()), "ok");  // nothing pending: one yield
      co_await h.runtime->start();
      // The second start does nothing: the log still shows one mic start.
      co_await h.runtime->start();
      co_await h.runtime->set_mic_input_enabled(!mic_enabled);  // too late to matter
      EXPECT_EQ(h.log(), (Lines{"mic:start"}));
      EXPECT_EQ(Access::has_input_task(*h.runtime), mic_enabled);
      // Generation 1 only when start created the input task.
      EXPECT_EQ(Access::input_generation(*h.runtime), mic_enabled ? 1 : 0);
      co_await h.runtime->stop();
      // Teardown order: flush the sink, stop the mic, stop output, reset the echo canceller with
      // reason agent.stop, release.
      EXPECT_EQ(h.log(), (Lines{"mic:start", "flush", "mic:stop", "stop", "reset:agent.stop", "release"}));
    }

    // Without transports, start and stop make no media calls at all.
    Harness text_only(false);
    co_await text_only.runtime->start();
    EXPECT_FALSE(Access::has_input_task(*text_only.runtime));
    co_await text_only.runtime->stop();
    EXPECT_TRUE(text_only.log().empty());
  }());
}

TEST(DialogueRuntime, AFailedMicStartLeavesItCreatedAndRetries) {
  aio::run([]() -> aio::Coro<void> {
    Harness h;
    // The first start fails inside the mic start. The runtime stays created, so text is refused
    // and no input task exists.
    h.media.mic->fail_start = true;
    EXPECT_EQ(co_await attempt(h.runtime->start()), "EndpointFailure: mic start failed");
    EXPECT_EQ(co_await attempt(h.runtime->submit_text("hi")), "KelmoSdkError: agent must be running");
    EXPECT_FALSE(Access::has_input_task(*h.runtime));
    h.media.mic->fail_start = false;
    co_await h.runtime->start();
    EXPECT_TRUE(Access::has_input_task(*h.runtime));
    co_await h.runtime->stop();
    // The failed start and the retry each called mic start; teardown then ran once.
    EXPECT_EQ(h.media_calls(), (Lines{"mic:start", "mic:start", "flush", "mic:stop", "stop", "reset:agent.stop", "release"}));
  }());
}

// ---- text turns ----

struct TextTurnCase {
  const char* name;
  kelmo::testing::LlmScript llm;
  kelmo::testing::TtsScript tts;  // empty: synthesis is never called
  bool with_media;
  bool tts_enabled;
  Lines events;  // after the transcript and reply.started
  Lines media;   // the log from reply.final on, events included
};

TEST(DialogueRuntime, TextTurnPublishesItsEventsAndPlaysTheWholeReply) {
  // Every event of the turn carries the submitted metadata, printed like this.
  const std::string meta = R"( metadata={"k":1})";
  // Event ids read stream/turn#sequence, and sequence numbers start at 0 with the transcript.
  const std::string id = "manual-text/turn-x#";
  const TextTurnCase cases[] = {
      {"two partials then an empty final, played",
       {Llm::partial("Hel"), Llm::partial("lo."), Llm::final()},
       {Tts::audio(chunk("A1")), Tts::final(chunk("A2"))},
       true,
       true,
       {"reply.partial " + id + "2 text=Hel" + meta, "reply.partial " + id + "3 text=lo." + meta,
        "reply.final " + id + "4 text=Hello." + meta, "playback.started " + id + "5" + meta,
        "playback.stopped " + id + "6" + meta},
       {"event:reply.final", "event:playback.started", "far:A1", "enqueue:A1", "far:A2", "enqueue:A2", "drain",
        "event:playback.stopped"}},
      {"a final frame with text ends the reply",
       {Llm::partial("Hi "), Llm::final(std::nullopt, "there")},
       {Tts::final(chunk("B"))},
       true,
       true,
       {"reply.partial " + id + "2 text=Hi " + meta, "reply.partial " + id + "3 text=there" + meta,
        "reply.final " + id + "4 text=Hi there" + meta, "playback.started " + id + "5" + meta,
        "playback.stopped " + id + "6" + meta},
       {"event:reply.final", "event:playback.started", "far:B", "enqueue:B", "drain", "event:playback.stopped"}},
      {"a white-space reply is not synthesised",
       {Llm::partial(" \t"), Llm::final()},
       {},
       true,
       true,
       {"reply.partial " + id + "2 text= \t" + meta, "reply.final " + id + "3 text= \t" + meta},
       {"event:reply.final"}},
      {"an empty reply", {Llm::final()}, {}, true, true, {"reply.final " + id + "2 text=" + meta}, {"event:reply.final"}},
      {"synthesis off",
       {Llm::partial("Hello"), Llm::final()},
       {},
       true,
       false,
       {"reply.partial " + id + "2 text=Hello" + meta, "reply.final " + id + "3 text=Hello" + meta},
       {"event:reply.final"}},
      {"no media",
       {Llm::partial("Hello"), Llm::final()},
       {},
       false,
       true,
       {"reply.partial " + id + "2 text=Hello" + meta, "reply.final " + id + "3 text=Hello" + meta},
       {"event:reply.final"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([&]() -> aio::Coro<void> {
      Harness h(c.with_media);
      h.llm->add(c.llm);
      if (!c.tts.empty()) h.tts->add(c.tts);
      co_await h.runtime->set_mic_input_enabled(false);
      co_await h.runtime->set_tts_enabled(c.tts_enabled);
      co_await h.runtime->start();
      // An explicit turn id is used instead of the counting factory, so "t1" is still unused when
      // the second turn opens.
      SubmitTextOptions options{.turn_id = "turn-x", .metadata = {{"k", 1}}};
      co_await h.runtime->submit_text("hi", std::move(options));

      // The transcript takes sequence 0 and reply.started takes 1; the case's events continue from
      // 2.
      Lines expected{"transcript.final " + id + "0 text=hi source=text" + meta, "reply.started " + id + "1" + meta};
      expected.insert(expected.end(), c.events.begin(), c.events.end());
      EXPECT_EQ(h.recorder.lines(), expected);
      Lines log = h.log();
      // Compares the log from reply.final on, where playback and its media calls begin.
      const auto from = std::find(log.begin(), log.end(), "event:reply.final");
      EXPECT_EQ(Lines(from, log.end()), c.media);

      EXPECT_EQ(h.llm->calls.size(), 1U);
      const auto& request = *h.llm->calls.at(0);
      // One request holding only the user message, with no tools, marked finished.
      EXPECT_EQ(request.messages,
                (std::vector<protocols::StageMessage>{protocols::StageMessage({.role = "user", .content = "hi"})}));
      EXPECT_FALSE(request.tools.has_value());
      EXPECT_TRUE(request.finished);
      EXPECT_EQ(h.tts->calls.size(), c.tts.empty() ? 0U : 1U);
      if (!h.tts->calls.empty()) {
        // The recorder's list also holds the transcript and reply.started, so index
        // c.events.size() - 1 lands on reply.final when the reply played. For example, with 5 case
        // events, index 4 is the third case event, the final.
        const auto& reply = std::get<ReplyFinalEvent>(h.recorder.events()[c.events.size() - 1]).text;
        EXPECT_EQ(h.tts->calls[0]->texts, Lines{reply});  // the whole reply as one item
        // Synthesis runs under the same cancellation signal as the model request.
        EXPECT_EQ(h.tts->calls[0]->signal, request.signal);
      }

      // A second turn on the stream continues its numbering (the recorder checks it).
      h.llm->add({Llm::final(std::nullopt, "ok")});
      co_await h.runtime->set_tts_enabled(false);
      co_await h.runtime->submit_text("again");
      EXPECT_EQ(h.recorder.lines().back(),
                "reply.final manual-text/t1#" + std::to_string(expected.size() + 3) + " text=ok");
      co_await h.runtime->stop();
    }());
  }
}

// Waits (a bounded number of loop turns) until the log holds `line`.
aio::Coro<void> until_logged(const Harness& h, const std::string& line) {
  // At most 100 loop turns; after that the test records a failure instead of hanging.
  for (int i = 0; i < 100; ++i) {
    const Lines log = h.log();
    if (std::find(log.begin(), log.end(), line) != log.end()) co_return;
    co_await aio::yield_now();
  }
  ADD_FAILURE() << "never logged: " << line;
}

TEST(DialogueRuntime, TheLatestTextTurnWins) {
  // The first turn is replaced either while its model stream is gated or while its first audio
  // chunk is parked in the sink.
  for (bool during_playback : {false, true}) {
    SCOPED_TRACE(during_playback ? "replaced while playing" : "replaced while the model streams");
    aio::run([&]() -> aio::Coro<void> {
      Harness h;
      auto gate = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      if (during_playback) {
        h.llm->add({Llm::partial("one"), Llm::final()});
        h.tts->add({Tts::audio(chunk("A1")), Tts::final(chunk("A2"))});
        h.media.sink->gate = gate;
      } else {
        h.llm->add({Llm::partial("one"), Llm::gate(gate, reached), Llm::final()});
      }
      // Scripts for the replacing turn, queued behind the first turn's.
      h.llm->add({Llm::partial("two"), Llm::final()});
      h.tts->add({Tts::final(chunk("B"))});
      co_await h.runtime->set_mic_input_enabled(false);
      co_await h.runtime->start();

      // Submitted as a task so the test can replace the turn while it is mid-way.
      auto first = aio::create_task(h.runtime->submit_text("first"));
      if (during_playback) {
        co_await until_logged(h, "enqueue:A1");
        // Later enqueues no longer block, but the first turn's enqueue already waits on gate,
        // which is never set.
        h.media.sink->gate = nullptr;  // the parked enqueue keeps waiting on `gate`
      } else {
        co_await reached->wait();
      }
      co_await h.runtime->submit_text("second");
      co_await settle();
      // The replaced turn's submit_text still returns normally.
      EXPECT_EQ(outcome_of(first), "ok");

      Lines expected{"transcript.final manual-text/t1#0 text=first source=text", "reply.started manual-text/t1#1",
                     "reply.partial manual-text/t1#2 text=one"};
      Lines calls{"mic:start"};
      // Sequence numbers carry on across turns. The second turn begins at 3 after the first turn's
      // three events, or at 5 when reply.final and playback.started were also published.
      int seq = 3;
      if (during_playback) {
        expected.push_back("reply.final manual-text/t1#3 text=one");
        expected.push_back("playback.started manual-text/t1#4");
        calls.insert(calls.end(), {"far:A1", "enqueue:A1"});
        seq = 5;
      }
      for (const char* line : {"transcript.final manual-text/t2#%d text=second source=text", "reply.started manual-text/t2#%d",
                               "reply.partial manual-text/t2#%d text=two", "reply.final manual-text/t2#%d text=two",
                               "playback.started manual-text/t2#%d", "playback.stopped manual-text/t2#%d"}) {
        std::string text(line);
        // Puts the next sequence number in place of the placeholder.
        text.replace(text.find("%d"), 2, std::to_string(seq++));
        expected.push_back(text);
      }
      EXPECT_EQ(h.recorder.lines(), expected);
      // The old turn routes nothing more, drains nothing and flushes nothing.
      calls.insert(calls.end(), {"far:B", "enqueue:B", "drain"});
      EXPECT_EQ(h.media_calls(), calls);
      // Replacing the turn cancels the first model request's signal and not the second's.
      EXPECT_TRUE(h.llm->calls.at(0)->signal->cancelled());
      EXPECT_FALSE(h.llm->calls.at(1)->signal->cancelled());
      co_await h.runtime->stop();
    }());
  }
}

TEST(DialogueRuntime, ACancelledSubmitterEndsItsTurnQuietly) {
  aio::run([]() -> aio::Coro<void> {
    Harness h(false);
    auto gate = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    h.llm->add({Llm::partial("one"), Llm::gate(gate, reached), Llm::final()});
    h.llm->add({Llm::final(std::nullopt, "next")});
    co_await h.runtime->start();
    // The mic is off in a media-less harness, so only the text turn runs; it parks at the model
    // gate.
    auto call = aio::create_task(h.runtime->submit_text("hi"));
    co_await reached->wait();
    call.cancel();
    co_await settle();
    EXPECT_EQ(outcome_of(call), "ok");  // the turn swallowed the cancellation
    // The cancelled turn's model request was never marked finished.
    EXPECT_FALSE(h.llm->calls.at(0)->finished);
    co_await h.runtime->submit_text("again");
    // The next turn's sequence continues at 3, after the three events of the cancelled turn.
    EXPECT_EQ(h.recorder.lines(),
              (Lines{"transcript.final manual-text/t1#0 text=hi source=text", "reply.started manual-text/t1#1",
                     "reply.partial manual-text/t1#2 text=one", "transcript.final manual-text/t2#3 text=again source=text",
                     "reply.started manual-text/t2#4", "reply.partial manual-text/t2#5 text=next",
                     "reply.final manual-text/t2#6 text=next"}));
    co_await h.runtime->stop();
  }());
}

TEST(DialogueRuntime, AReplacementWaitingForTheTurnLockWhenStopBeginsOpensNothing) {
  aio::run([]() -> aio::Coro<void> {
    Harness h(false);
    auto gate = std::make_shared<aio::Event>();
    // The only model script parks on a gate that is never set, so the first turn never ends on its
    // own.
    h.llm->add({Llm::gate(gate)});
    co_await h.runtime->start();
    auto first = aio::create_task(h.runtime->submit_text("first"));
    co_await settle();
    // The second takes the turn lock and waits for the first turn to end; the third waits for the
    // lock; stop begins meanwhile.
    auto second = aio::create_task(h.runtime->submit_text("second"));
    auto third = aio::create_task(h.runtime->submit_text("third"));
    auto stopper = aio::create_task(h.runtime->stop());
    co_await settle();
    // All four calls return normally. Stop ends the first turn, and the waiting replacements open
    // nothing.
    for (const auto* task : {&first, &second, &third, &stopper}) EXPECT_EQ(outcome_of(*task), "ok");
    EXPECT_EQ(h.recorder.lines(),
              (Lines{"transcript.final manual-text/t1#0 text=first source=text", "reply.started manual-text/t1#1"}));
    // Neither replacement reached the model.
    EXPECT_EQ(h.llm->calls.size(), 1U);
  }());
}

// ---- frame contracts ----

struct ContractCase {
  const char* name;
  void (*script)(Harness&);
  bool voice;  // surfaces through wait_idle (the voice pass), else through submit_text
  std::string failure;
  Lines published;  // event types before the failure
};

// One started and one stopped frame, so one utterance is handed to recognition.
void speech_detected(Harness& h) { h.vad->add({Vad::at(0, "started"), Vad::at(1, "stopped")}); }
void reply_hi(Harness& h) { h.llm->add({Llm::partial("Hi"), Llm::final()}); }

// Each case breaks one rule for a stage's frames. The TypeError must surface through the call the
// case names, after exactly the listed event types.
TEST(DialogueRuntime, StageFrameContracts) {
  const Lines turn{"transcript.final", "reply.started"};
  const Lines replied{"transcript.final", "reply.started", "reply.partial", "reply.final"};
  const Lines speech{"speech.started", "speech.stopped"};
  const ContractCase cases[] = {
      {"model frame of another kind", [](Harness& h) { h.llm->add({Llm::frame(Llm::llm_frame("x", true, false, std::nullopt, "asr"))}); },
       false, "TypeError: LLM stage must emit llm frames", turn},
      {"model frame after the final", [](Harness& h) { h.llm->add({Llm::partial("a"), Llm::final(), Llm::partial("b")}); },
       false, "TypeError: LLM stage emitted a frame after final", {"transcript.final", "reply.started", "reply.partial"}},
      {"model frame both partial and final", [](Harness& h) { h.llm->add({Llm::frame(Llm::llm_frame("a", true, true))}); },
       false, "TypeError: LLM stage frames must be either partial or final", turn},
      {"model stream without a final frame", [](Harness& h) { h.llm->add({Llm::partial("a")}); },
       false, "TypeError: LLM stage ended without a final frame", {"transcript.final", "reply.started", "reply.partial"}},
      {"synthesis frame of another kind",
       [](Harness& h) {
         reply_hi(h);
         h.tts->add({Tts::frame(Tts::tts_frame(chunk("A"), false, true, "tts"))});
       },
       false, "TypeError: TTS stage must emit tts.audio frames", replied},
      {"synthesis frame after the final",
       [](Harness& h) {
         reply_hi(h);
         h.tts->add({Tts::final(chunk("A")), Tts::audio(chunk("B"))});
       },
       false, "TypeError: TTS stage emitted a frame after final", replied},
      {"synthesis frame neither partial nor final",
       [](Harness& h) {
         reply_hi(h);
         h.tts->add({Tts::frame(Tts::tts_frame(chunk("A"), false, false))});
       },
       false, "TypeError: TTS stage frames must be either partial or final", replied},
      {"synthesis stream without a final frame",
       [](Harness& h) {
         reply_hi(h);
         h.tts->add({Tts::audio(chunk("A"))});
       },
       false, "TypeError: TTS stage ended without a final frame", replied},
      {"recognition frame of another kind",
       [](Harness& h) {
         speech_detected(h);
         h.asr->add({Asr::frame(Asr::asr_frame("x", false, true, "llm"))});
       },
       true, "TypeError: ASR stage must emit asr frames", speech},
      {"recognition frame after the final",
       [](Harness& h) {
         speech_detected(h);
         h.asr->add({Asr::final("hi"), Asr::partial("x")});
       },
       true, "TypeError: ASR stage emitted a frame after final", speech},
      {"recognition frame both partial and final",
       [](Harness& h) {
         speech_detected(h);
         h.asr->add({Asr::frame(Asr::asr_frame("x", true, true))});
       },
       true, "TypeError: ASR stage frames must be either partial or final", speech},
      {"recognition stream without a final frame",
       [](Harness& h) {
         speech_detected(h);
         h.asr->add({Asr::partial("x")});
       },
       true, "TypeError: ASR stage ended without a final frame", {"speech.started", "speech.stopped", "transcript.partial"}},
      {"voice-activity frame of another kind",
       [](Harness& h) { h.vad->add({Vad::at(0, kelmo::testing::VadStep::yield(Vad::vad_frame("started", "asr")))}); },
       true, "TypeError: VAD stage must emit vad frames", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([&]() -> aio::Coro<void> {
      Harness h;
      c.script(h);
      // Text cases turn the mic off, so no voice pass runs beside the turn.
      if (!c.voice) co_await h.runtime->set_mic_input_enabled(false);
      co_await h.runtime->start();
      std::string failure;
      if (c.voice) {
        Lines spoken{"A", "B"};
        co_await h.speak(spoken);
        // A blank submit opens no turn and does not raise the voice pass's failure; only wait_idle
        // does.
        co_await h.runtime->submit_text(" ");  // blank: nothing happens
        failure = co_await attempt(h.runtime->wait_idle());
      } else {
        failure = co_await attempt(h.runtime->submit_text("hi"));
      }
      EXPECT_EQ(failure, c.failure);
      EXPECT_EQ(h.recorder.types(), c.published);
      // The teardown collects a failed voice pass; a failed text turn was its caller's.
      const std::string stop_outcome = c.voice ? c.failure : "ok";
      EXPECT_EQ(co_await attempt(h.runtime->stop()), stop_outcome);
    }());
  }
}

// ---- the finite voice pass ----

Lines texts_of(const std::vector<AudioChunk>& chunks) {
  Lines texts;
  for (const auto& c : chunks) texts.push_back(text_of(c));
  return texts;
}

// The echo canceller marks what it cleaned, so the stages' input shows where it came from.
void mark_clean(Harness& h) {
  // Each cleaned chunk gets a trailing quote, so "A" becomes "A'", and the stages' input shows it
  // passed the echo canceller.
  h.media.aec->near_end_result = [](const AudioChunk& c) { return chunk(text_of(c) + "'"); };
}

struct VadCase {
  const char* name;
  kelmo::testing::VadScript vad;
  Lines events;
  bool recognised;
};

TEST(DialogueRuntime, VoicePassDetectsOverTheCleanedAudio) {
  // A second started while speaking and a stopped while quiet are ignored. A start without a stop
  // ends no utterance, so nothing is recognised. Other frame kinds publish nothing.
  const VadCase cases[] = {
      {"started, started, stopped, stopped",
       {Vad::at(0, "started"), Vad::at(1, "started"), Vad::at(1, "stopped"), Vad::at(2, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
        "transcript.final voice-input/t1#2 text=   source=speech"},
       true},
      {"stopped, started", {Vad::at(0, "stopped"), Vad::at(2, "started")}, {"speech.started voice-input/t1#0"}, false},
      {"speaking and quiet only", {Vad::at(0, "speaking"), Vad::at(1, "quiet")}, {}, false},
      {"no frames", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([&]() -> aio::Coro<void> {
      Harness h;
      mark_clean(h);
      h.vad->add(c.vad);
      // Queued for every case; a blank final is published but opens no turn, so the model is never
      // called.
      h.asr->add({Asr::final("  ")});  // blank: no turn
      co_await h.runtime->start();
      Lines spoken{"A", "B", "C"};
      co_await h.speak(spoken);
      co_await h.runtime->wait_idle();
      EXPECT_EQ(h.recorder.lines(), c.events);
      // Every chunk passes the echo canceller once, in order, before anything is detected.
      Lines log = h.log();
      // The first four log lines are the mic start and one near-end call per chunk, in order.
      EXPECT_EQ(Lines(log.begin(), log.begin() + 4), (Lines{"mic:start", "near:A", "near:B", "near:C"}));
      EXPECT_EQ(texts_of(h.vad->calls.at(0)->chunks), (Lines{"A'", "B'", "C'"}));
      EXPECT_EQ(h.vad->calls.at(0)->signal->cancelled(), false);
      // Recognition runs only when an utterance both started and stopped.
      EXPECT_EQ(h.asr->calls.size(), c.recognised ? 1U : 0U);
      if (c.recognised) {
        EXPECT_EQ(texts_of(h.asr->calls.at(0)->chunks), (Lines{"A'", "B'", "C'"}));
      }
      EXPECT_TRUE(h.llm->calls.empty());
      co_await h.runtime->stop();
    }());
  }
}

struct AsrCase {
  const char* name;
  kelmo::testing::AsrScript asr;
  Lines events;  // after speech started and stopped
};

TEST(DialogueRuntime, VoicePassRecognisesAndOpensASpeechTurn) {
  const std::string id = "voice-input/t1#";
  // Blank or empty transcripts are published but open no turn. A non-blank final opens a reply
  // turn on the voice stream that continues its sequence.
  const AsrCase cases[] = {
      {"a blank final is only published", {Asr::final(" \t")}, {"transcript.final " + id + "2 text= \t source=speech"}},
      {"an empty partial is published",
       {Asr::partial(""), Asr::final("")},
       {"transcript.partial " + id + "2 text=", "transcript.final " + id + "3 text= source=speech"}},
      {"partials and a final open a speech turn",
       {Asr::partial("hel"), Asr::partial("hello"), Asr::final("hello")},
       {"transcript.partial " + id + "2 text=hel", "transcript.partial " + id + "3 text=hello",
        "transcript.final " + id + "4 text=hello source=speech", "reply.started " + id + "5",
        "reply.partial " + id + "6 text=Hi", "reply.final " + id + "7 text=Hi", "playback.started " + id + "8",
        "playback.stopped " + id + "9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([&]() -> aio::Coro<void> {
      Harness h;
      speech_detected(h);
      h.asr->add(c.asr);
      reply_hi(h);
      h.tts->add({Tts::final(chunk("V"))});
      co_await h.runtime->start();
      Lines spoken{"A", "B"};
      co_await h.speak(spoken);
      co_await h.runtime->wait_idle();
      Lines expected{"speech.started " + id + "0", "speech.stopped " + id + "1"};
      expected.insert(expected.end(), c.events.begin(), c.events.end());
      EXPECT_EQ(h.recorder.lines(), expected);
      // Only the third case publishes more than transcripts, and only it calls the model.
      const bool replied = c.events.size() > 2;
      EXPECT_EQ(h.llm->calls.size(), replied ? 1U : 0U);
      if (replied) {
        EXPECT_EQ(h.llm->calls.at(0)->messages,
                  (std::vector<protocols::StageMessage>{protocols::StageMessage({.role = "user", .content = "hello"})}));
      }
      co_await h.runtime->stop();
    }());
  }
}

// The speech turn's model stream is gated and a typed turn replaces it; the voice pass still ends
// without failure.
TEST(DialogueRuntime, ATextTurnReplacingTheSpeechTurnEndsThePassNormally) {
  aio::run([]() -> aio::Coro<void> {
    Harness h;
    auto gate = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    speech_detected(h);
    h.asr->add({Asr::final("hello")});
    // Gated, so the speech turn never gets past reply.started.
    h.llm->add({Llm::gate(gate, reached), Llm::final(std::nullopt, "late")});
    h.llm->add({Llm::final(std::nullopt, "typed reply")});
    co_await h.runtime->set_tts_enabled(false);
    co_await h.runtime->start();
    Lines spoken{"A", "B"};
    co_await h.speak(spoken);
    co_await reached->wait();
    co_await h.runtime->submit_text("typed");
    EXPECT_EQ(co_await attempt(h.runtime->wait_idle()), "ok");
    // The typed turn gets the next counted id, t2, and the text stream's own sequence from 0.
    EXPECT_EQ(h.recorder.lines(),
              (Lines{"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                     "transcript.final voice-input/t1#2 text=hello source=speech", "reply.started voice-input/t1#3",
                     "transcript.final manual-text/t2#0 text=typed source=text", "reply.started manual-text/t2#1",
                     "reply.partial manual-text/t2#2 text=typed reply", "reply.final manual-text/t2#3 text=typed reply"}));
    EXPECT_EQ(co_await attempt(h.runtime->stop()), "ok");
  }());
}

// ---- stop ----

struct StopCase {
  const char* name;
  bool with_media;
  bool start;
  aio::Coro<void> (*during)(Harness&);  // run after start; the stop follows
  Lines calls;                          // media calls, events left out
  std::string outcome;
  Lines events;  // published before stop began
};

// Stop begins with nothing in progress.
aio::Coro<void> nothing(Harness&) { co_return; }

// A microphone that never ends its stream.
aio::Coro<void> collecting(Harness& h) {
  // The mic stream is never finished, so the pass is still collecting when stop begins.
  co_await h.media.mic->feed(chunk("A"));
  co_await settle();
}

// Speaks, then waits until the gated stage reports it was reached, so stop begins while that stage
// is parked.
aio::Coro<void> gate_then_speak(Harness& h, std::shared_ptr<aio::Event> reached) {
  Lines spoken{"A", "B"};
  co_await h.speak(spoken);
  co_await reached->wait();
}

aio::Coro<void> detecting(Harness& h) {
  auto reached = std::make_shared<aio::Event>();
  // The second step parks on an event that is never set.
  h.vad->add({Vad::at(0, "started"), Vad::at(1, kelmo::testing::VadStep::gate_on(std::make_shared<aio::Event>(), reached))});
  co_await gate_then_speak(h, reached);
}

aio::Coro<void> recognising(Harness& h) {
  auto reached = std::make_shared<aio::Event>();
  speech_detected(h);
  h.asr->add({Asr::partial("hel"), kelmo::testing::AsrStep::gate_on(std::make_shared<aio::Event>(), reached)});
  co_await gate_then_speak(h, reached);
}

aio::Coro<void> replying(Harness& h) {
  auto reached = std::make_shared<aio::Event>();
  speech_detected(h);
  h.asr->add({Asr::final("hello")});
  h.llm->add({Llm::partial("Hi"), Llm::gate(std::make_shared<aio::Event>(), reached)});
  co_await gate_then_speak(h, reached);
}

aio::Coro<void> playing(Harness& h) {
  speech_detected(h);
  h.asr->add({Asr::final("hello")});
  reply_hi(h);
  h.tts->add({Tts::audio(chunk("V1")), Tts::final(chunk("V2"))});
  // The sink gate is never set, so the first enqueue stays parked.
  h.media.sink->gate = std::make_shared<aio::Event>();
  Lines spoken{"A", "B"};
  co_await h.speak(spoken);
  co_await until_logged(h, "enqueue:V1");
}

aio::Coro<void> failing_flush(Harness& h) {
  h.media.sink->fail_flush = true;
  co_return;
}

aio::Coro<void> failing_reset_and_release(Harness& h) {
  h.media.aec->fail_reset = true;
  h.media.aec->fail_release = true;
  co_return;
}

TEST(DialogueRuntime, StopTearsDownOnceInOrder) {
  // Teardown calls that follow the case's own media calls when the runtime was started.
  const Lines teardown{"flush", "mic:stop", "stop", "reset:agent.stop", "release"};
  const auto after_start = [&](Lines middle) {
    Lines calls{"mic:start"};
    calls.insert(calls.end(), middle.begin(), middle.end());
    calls.insert(calls.end(), teardown.begin(), teardown.end());
    return calls;
  };
  // Speech events that each voice case publishes first.
  const Lines speech{"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"};
  const StopCase cases[] = {
      {"never started, text only", false, false, nothing, {}, "ok", {}},
      {"never started, with media: the microphone is not stopped", true, false, nothing,
       {"flush", "stop", "reset:agent.stop", "release"}, "ok", {}},
      {"a failing flush: the rest still runs", true, true, failing_flush, after_start({}),
       "EndpointFailure: flush failed", {}},
      {"reset and release failing: the reset's failure", true, true, failing_reset_and_release, after_start({}),
       "EndpointFailure: reset failed", {}},
      {"while collecting", true, true, collecting, after_start({"near:A"}), "ok", {}},
      {"while detecting", true, true, detecting, after_start({"near:A", "near:B"}), "ok",
       {"speech.started voice-input/t1#0"}},
      {"while recognising", true, true, recognising, after_start({"near:A", "near:B"}), "ok",
       {speech[0], speech[1], "transcript.partial voice-input/t1#2 text=hel"}},
      {"while replying", true, true, replying, after_start({"near:A", "near:B"}), "ok",
       {speech[0], speech[1], "transcript.final voice-input/t1#2 text=hello source=speech",
        "reply.started voice-input/t1#3", "reply.partial voice-input/t1#4 text=Hi"}},
      {"while playing: nothing more is routed", true, true, playing,
       after_start({"near:A", "near:B", "far:V1", "enqueue:V1"}), "ok",
       {speech[0], speech[1], "transcript.final voice-input/t1#2 text=hello source=speech",
        "reply.started voice-input/t1#3", "reply.partial voice-input/t1#4 text=Hi", "reply.final voice-input/t1#5 text=Hi",
        "playback.started voice-input/t1#6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([&]() -> aio::Coro<void> {
      Harness h(c.with_media);
      // Unstarted cases show which teardown steps still run without a prior start.
      if (c.start) co_await h.runtime->start();
      co_await c.during(h);
      // Closes the recorder at the moment stop begins; the expected events are those published
      // before this point.
      h.recorder.close("stop began");
      // Two concurrent calls and a later one share one teardown and its outcome.
      auto first = aio::create_task(h.runtime->stop());
      auto second = aio::create_task(h.runtime->stop());
      std::exception_ptr failures[3];
      for (int i = 0; i < 2; ++i) {
        const aio::Task<void> call = i == 0 ? first : second;
        try {
          co_await aio::shield(call);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
      try {
        co_await h.runtime->stop();
      } catch (...) {
        failures[2] = std::current_exception();
      }
      EXPECT_EQ(outcome_of(failures[0]), c.outcome);
      EXPECT_EQ(failures[1], failures[0]);  // the very same object
      EXPECT_EQ(failures[2], failures[0]);
      // A failing flush or reset does not cut the teardown short: every call still appears once.
      EXPECT_EQ(h.media_calls(), c.calls);
      EXPECT_EQ(h.recorder.lines(), c.events);
      // After stop, no listeners remain and no input task exists.
      EXPECT_EQ(Access::listener_count(*h.runtime), 0U);
      EXPECT_FALSE(Access::has_input_task(*h.runtime));
      // Every stage call the voice pass began is cancelled by the teardown.
      for (const auto& call : h.vad->calls) EXPECT_TRUE(call->signal->cancelled());
      for (const auto& call : h.asr->calls) EXPECT_TRUE(call->signal->cancelled());
      // A stopped runtime cannot be started again.
      EXPECT_EQ(co_await attempt(h.runtime->start()), "KelmoSdkError: stopped agent cannot be restarted");
    }());
  }
}

TEST(DialogueRuntime, ACancelledStopCallerLeavesTheTeardownRunning) {
  aio::run([]() -> aio::Coro<void> {
    Harness h;
    co_await h.runtime->start();
    auto stopper = aio::create_task(h.runtime->stop());
    co_await aio::yield_now();  // the teardown task exists now
    // Cancelling the caller ends only its own wait; the teardown task keeps running.
    stopper.cancel();
    co_await settle();
    EXPECT_EQ(outcome_of(stopper), "cancelled");
    // The later stop shares the finished teardown, which ran once, as the log shows.
    EXPECT_EQ(co_await attempt(h.runtime->stop()), "ok");
    EXPECT_EQ(h.media_calls(), (Lines{"mic:start", "flush", "mic:stop", "stop", "reset:agent.stop", "release"}));
  }());
}

// ---- controls and listeners ----

std::string outcome_of_call(const std::function<void()>& call) {
  // Synchronous counterpart of attempt, for calls that are not coroutines.
  try {
    call();
  } catch (...) {
    return outcome_of(std::current_exception());
  }
  return "ok";
}

TEST(DialogueRuntime, ControlsInEachState) {
  struct Expected {
    const char* state;
    std::string submit;
    std::string switches;
    std::string camera_on;
    std::string camera_off;
    std::string listen;
    std::string empty_listener;
  };
  const std::string not_running = "KelmoSdkError: agent must be running";
  const std::string stopped = "KelmoSdkError: agent is stopped";
  const std::string no_camera = "MediaError: camera/start/not_configured";
  // Before start and after stop, submit reports the state first; while running, the invalid text
  // is rejected as a TypeError. After stop, the switches, the camera and both listener calls
  // report the agent stopped. Camera on fails as not configured because no media is given.
  const Expected rows[] = {
      {"created", not_running, "ok", no_camera, "ok", "ok", "TypeError: listener must be callable"},
      {"running", "TypeError: text must be a string", "ok", no_camera, "ok", "ok", "TypeError: listener must be callable"},
      {"stopped", not_running, stopped, stopped, stopped, stopped, stopped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    aio::run([&]() -> aio::Coro<void> {
      Harness h(false);
      const std::string state = row.state;
      // Each row builds its own harness and drives it into the named state first.
      if (state != "created") co_await h.runtime->start();
      if (state == "stopped") co_await h.runtime->stop();
      // Text that is not UTF-8 shows which check comes first.
      EXPECT_EQ(co_await attempt(h.runtime->submit_text("\xff")), row.submit);
      EXPECT_EQ(co_await attempt(h.runtime->set_mic_input_enabled(false)), row.switches);
      EXPECT_EQ(co_await attempt(h.runtime->set_tts_enabled(false)), row.switches);
      EXPECT_EQ(co_await attempt(h.runtime->set_camera_enabled(true)), row.camera_on);
      EXPECT_EQ(co_await attempt(h.runtime->set_camera_enabled(false)), row.camera_off);
      const auto before = Access::next_listener_id(*h.runtime);
      EXPECT_EQ(outcome_of_call([&] { h.runtime->on_event(AgentEventListener()); }), row.empty_listener);
      EXPECT_EQ(Access::next_listener_id(*h.runtime), before);  // no id used up
      EXPECT_EQ(outcome_of_call([&] { h.runtime->on_event([](const AgentEvent&) {}); }), row.listen);
      // No messages are kept by the runtime in any state.
      EXPECT_TRUE(h.runtime->get_messages().empty());
      if (state == "running") {
        EXPECT_EQ(co_await attempt(h.runtime->submit_text(" \n\u3000")), "ok");  // blank: nothing at all
        // The ideographic space also counts as blank, so the model was never called.
        EXPECT_TRUE(h.llm->calls.empty());
        h.llm->add({Llm::final(std::nullopt, "ok")});
        co_await h.runtime->submit_text("hi");
        EXPECT_EQ(h.recorder.size(), 4U);  // transcript, reply started, partial and final: no media
        EXPECT_TRUE(h.runtime->get_messages().empty());
        co_await h.runtime->stop();
      }
    }());
  }
}

// L0 throws a std::exception and L2 throws an int; both failures are dropped and delivery goes on
// to the next listener.
TEST(DialogueRuntime, ListenersGetSnapshotsAndFailuresAreDropped) {
  aio::run([]() -> aio::Coro<void> {
    auto llm = std::make_shared<Llm>();
    llm->add({Llm::final(std::nullopt, "ok")});
    // No VAD and no transports: a text-only runtime.
    auto runtime = DialogueRuntime::create({.stages = {.asr = nullptr, .llm = llm, .tts = nullptr}});
    Lines calls;
    Unsubscribe third;
    bool registered_late = false;
    runtime->on_event([&](const AgentEvent&) {
      calls.push_back("L0");
      throw std::runtime_error("listener failed");
    });
    runtime->on_event([&](const AgentEvent&) {
      calls.push_back("L1");
      third();  // the current delivery still reaches it
      if (!registered_late) {
        registered_late = true;
        runtime->on_event([&](const AgentEvent&) { calls.push_back("L3"); });  // from the next event on
      }
    });
    third = runtime->on_event([&](const AgentEvent&) {
      calls.push_back("L2");
      throw 42;  // not even a std::exception
    });
    co_await runtime->start();
    co_await runtime->submit_text("hi");
    // The first event reaches L0, L1 and L2, although L1 unsubscribed L2 during it. The three
    // later events of the turn reach L0, L1 and the late L3.
    EXPECT_EQ(calls, (Lines{"L0", "L1", "L2", "L0", "L1", "L3", "L0", "L1", "L3", "L0", "L1", "L3"}));
    // Four registrations leave the id counter at 4.
    EXPECT_EQ(Access::next_listener_id(*runtime), 4);
    third();  // again: nothing
    co_await runtime->stop();
    // Unsubscribing stays harmless after stop and after the runtime is released.
    third();  // after stop: nothing
    runtime.reset();
    third();  // after the runtime is gone: nothing
  }());
}

}  // namespace
}  // namespace kelmo::core::runtime
