// Turn admission of the managed runtime: text turns, voice turns through the real intake pipeline,
// interruptions, settlement and the greeting.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/log_capture.hpp"
#include "support/managed_harness.hpp"
#include "support/managed_sweep.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::chunk;
using kelmo::testing::ManagedHarness;
using kelmo::testing::raised_by;
using kelmo::testing::ScriptedAsrStage;
using kelmo::testing::ScriptedLlmStage;
using kelmo::testing::ScriptedTtsStage;
using kelmo::testing::ScriptedVadStage;
using Llm = ScriptedLlmStage;

// Turns a caught failure into a string that tests can compare: an empty string when nothing was
// raised, "cancelled" for aio::Cancelled, a "TypeError: " prefix for TypeError and what() for any
// other std::exception. The TypeError clause comes before the std::exception clause, so it still
// gets its prefix if TypeError derives from std::exception. Exceptions outside std::exception
// propagate out of describe.
std::string describe(const std::exception_ptr& failure) {
  // A null exception_ptr means the awaited call completed, and tests expect "" for that case.
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const TypeError& error) {
    return std::string("TypeError: ") + error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The recorder's lines of one stream, without the turn ids (which are random for voice turns).
std::vector<std::string> types_on(const ManagedHarness& h, const std::string& stream) {
  std::vector<std::string> out;
  // Events are read in recording order, so the result keeps each stream's publication order.
  for (const auto& event : h.recorder.events()) {
    if (event_stream_id(event) == stream) out.emplace_back(event_type(event));
  }
  return out;
}

// Checks that playback started exactly once, before it stopped, and leaves it out.
std::vector<std::string> without_playback_start(std::vector<std::string> types) {
  // std::find returns end() when there is no start, and the count check below then fails instead
  // of crashing.
  const auto started = std::find(types.begin(), types.end(), "playback.started");
  EXPECT_EQ(std::count(types.begin(), types.end(), "playback.started"), 1);
  // Positions are compared as offsets. A missing stop is at offset size(), so it still counts as
  // after the start. With neither event present, both offsets are size() and the check fails.
  EXPECT_LT(started - types.begin(), std::find(types.begin(), types.end(), "playback.stopped") - types.begin());
  // Erasing is guarded because calling erase on end() is undefined behaviour.
  if (started != types.end()) types.erase(started);
  return types;
}

// One utterance: speech starts after the first fed chunk and stops after the second.
void script_utterance(ManagedHarness& h, std::string transcript) {
  // The chunk indexes 0 and 1 match the two chunks that speak() feeds.
  h.vad->add({ScriptedVadStage::started(0, 0.8), ScriptedVadStage::at(1, "stopped")});
  // A braced list evaluates its elements left to right, so the two-character partial is taken
  // before the transcript is moved into the final. For "hello" the partial is "he", and a shorter
  // transcript is used whole.
  h.asr->add({ScriptedAsrStage::partial(transcript.substr(0, 2)), ScriptedAsrStage::final(std::move(transcript))});
}

// Feeds chunks "A" and "B" in order, each awaited, so the VAD script's index 0 and index 1 events
// fire in sequence.
aio::Coro<void> speak(ManagedHarness& h) {
  co_await h.endpoints.mic->feed(chunk("A"));
  co_await h.endpoints.mic->feed(chunk("B"));
}

// ---- order per stream ------------------------------------------------------------------------------

TEST(ManagedAdmission, TextTurnOrderAndRecords) {
  // With media on, the expected text-turn stream includes playback events.
  ManagedHarness h({.media = true});
  // One LLM script and one TTS script serve the single turn.
  h.llm->add({Llm::partial("Hi."), Llm::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("hi"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    // The explicit turn id and metadata appear verbatim in the recorder line checked below,
    // formatted as "type stream/turn#sequence fields".
    SubmitTextOptions options{.turn_id = "t1", .metadata = {{"k", "v"}}};
    co_await h.runtime->submit_text("hello", std::move(options));
    co_await h.runtime->stop();
  }(h));
  // Playback starts in the synthesis worker, at any point before it stops.
  EXPECT_EQ(without_playback_start(types_on(h, "manual-text")),
            (std::vector<std::string>{"transcript.final", "reply.started", "reply.partial", "reply.final",
                                      "playback.stopped", "turn.latency"}));
  // The first recorded line is the text turn's transcript.final, sequence #0 on the manual-text
  // stream, with the metadata rendered as JSON.
  EXPECT_EQ(h.recorder.lines().front(), R"(transcript.final manual-text/t1#0 text=hello source=text metadata={"k":"v"})");
  // History holds the user message and then the assistant reply, whose content is the LLM's
  // partial "Hi.".
  const auto messages = h.runtime->get_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role(), "user");
  EXPECT_EQ(messages[1].content(), "Hi.");
}

TEST(ManagedAdmission, VoiceTurnThroughThePipeline) {
  // A voice turn has no caller to await, so the test waits for its events instead.
  ManagedHarness h({.media = true, .vad_runs = 0});
  script_utterance(h, "hello");
  h.llm->add({Llm::partial("Hi."), Llm::final()});
  h.tts->add({ScriptedTtsStage::final(chunk("hi"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await speak(h);
    // turn.latency is the last event of a voice turn, so waiting for it makes sure the turn is
    // complete before stopping.
    co_await h.until_event("turn.latency");
    co_await h.runtime->stop();
  }(h));
  EXPECT_EQ(without_playback_start(types_on(h, "voice-input")),
            (std::vector<std::string>{"speech.started", "speech.stopped", "transcript.partial", "transcript.final",
                                      "reply.started", "reply.partial", "reply.final", "playback.stopped",
                                      "turn.latency"}));
  // std::get throws std::bad_variant_access if the last event is not a TurnLatencyEvent, so this
  // also checks that the event came last.
  const auto& latency = std::get<TurnLatencyEvent>(h.recorder.events().back()).latency;
  // Every one of the VAD stage time, the ASR stage time and the total must be set for a voice
  // turn.
  EXPECT_TRUE(latency.stages.vad_ms && latency.stages.asr_ms && latency.total_ms);
  ASSERT_EQ(h.llm->calls.size(), 1u);
  EXPECT_EQ(h.runtime->get_messages().size(), 2u);
}

// The replacing turn names the interruption: the text turn's interruption is on manual-text and
// the second speech start's is on voice-input.
TEST(ManagedAdmission, InterruptionsNameTheIncomingTurn) {
  // A text turn while a voice reply runs, and a speech start while a text reply runs.
  ManagedHarness h({.media = true, .vad_runs = 0});
  script_utterance(h, "hello");
  // An empty second VAD script for the pipeline's next run. The test appends to it at run time
  // through calls.back().
  h.vad->add({});
  // The shared gate is never set in this test, so each reply stays in flight until another turn
  // replaces it.
  auto held = std::make_shared<aio::Event>();
  h.llm->add({Llm::partial("Voice reply. "), Llm::gate(held)});  // the voice turn, replaced
  h.llm->add({Llm::partial("Text reply. "), Llm::gate(held)});   // the text turn, replaced
  h.tts->add({ScriptedTtsStage::final(chunk("v"))});
  h.tts->add({ScriptedTtsStage::final(chunk("t"))});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    co_await speak(h);
    co_await h.until_event("reply.partial");
    // Run as a task, because the submit_text coroutine stays pending while its reply is held.
    auto text = aio::create_task(h.runtime->submit_text("stop that", {.turn_id = "t1"}));
    co_await h.until_event("reply.partial", "t1");
    // The same utterance again, on the pipeline's next run.
    h.vad->calls.back()->script.push_back(ScriptedVadStage::started(2, 0.9));
    co_await h.endpoints.mic->feed(chunk("C"));
    co_await h.endpoints.mic->feed(chunk("D"));
    // Awaited only after the speech start has been fed, which is what replaces the text turn.
    co_await text;  // the replaced text turn's caller completes normally
    co_await h.until(
        [&h] {
          // Waits until both the first utterance and the repeated one have published
          // speech.started.
          const auto types = h.recorder.types();
          return std::count(types.begin(), types.end(), "speech.started") == 2;
        },
        "the second speech start");
    co_await h.runtime->stop();
  }(h));
  std::vector<std::string> lines;
  // rfind(prefix, 0) == 0 is a starts-with test. Only interruptions, manual transcript finals and
  // speech starts are kept.
  for (const auto& line : h.recorder.lines()) {
    if (line.rfind("interruption", 0) == 0 || line.rfind("transcript.final manual", 0) == 0 ||
        line.rfind("speech.started", 0) == 0) {
      // Drops the "/turn" part and keeps "#sequence" plus fields up to " metadata=". For example,
      // "transcript.final manual-text/t1#0 text=stop that source=text metadata=..." becomes
      // "transcript.final manual-text#0 text=stop that source=text". If there is no metadata, find
      // returns npos and substr keeps the rest.
      const auto rest = line.substr(line.find('#'));
      lines.push_back(line.substr(0, line.find('/')) + rest.substr(0, rest.find(" metadata=")));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"speech.started voice-input#0",
                                             "transcript.final manual-text#0 text=stop that source=text",
                                             "interruption manual-text#1", "interruption voice-input#6",
                                             "speech.started voice-input#7"}));
  // Reasons come in replacement order: typed text ended the voice reply, then speech ended the
  // text reply.
  std::vector<std::string> reasons;
  for (const auto& event : h.recorder.events()) {
    if (const auto* interruption = std::get_if<InterruptionEvent>(&event)) reasons.push_back(interruption->reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"manual_text", "user_speech"}));
}

// ---- barge-in sweep --------------------------------------------------------------------------------

// Turn A (text or voice, with a tool call and two sentences) is held at each step in turn; B arrives
// as text or as speech. B's admission interrupts A at once: A publishes nothing more and its caller
// completes normally, B runs to its end, and a third turn still runs. With the camera and emotion on,
// every voice turn's image precedes its reply, and A may still publish its emotion: its job stops
// being current only once B's turn starts its own.
void barge_in_sweep(bool camera_and_emotion) {
  // Covers 2 × 2 × STEPS combinations. Each iteration builds a fresh harness, so no state carries
  // over between them.
  for (const bool voice_a : {false, true}) {
    for (const bool speech_b : {false, true}) {
      for (int hold = 0; hold < kelmo::testing::SweepTurn::STEPS; ++hold) {
        // Labels every failure with the combination it came from.
        SCOPED_TRACE(std::string(voice_a ? "voice A" : "text A") + (speech_b ? ", speech B" : ", text B") +
                     ", hold " + std::to_string(hold));
        // An empty std::function leaves the runtime options unchanged when camera and emotion are
        // off.
        ManagedHarness h({.media = true,
                          .vad_runs = 0,
                          .adjust = camera_and_emotion ? kelmo::testing::enable_emotion
                                                       : std::function<void(ManagedRuntimeOptions&)>()});
        // The first VAD script is empty, so with text A the pipeline's first run detects nothing.
        h.vad->add({});
        if (voice_a) {
          h.vad->calls.clear();
          // For voice A, the front script is overwritten with a full utterance on chunks 0 and 1,
          // transcribed as "lights please".
          h.vad->scripts.front() = {ScriptedVadStage::started(0, 0.8), ScriptedVadStage::at(1, "stopped")};
          h.asr->add({ScriptedAsrStage::final("lights please")});
        }
        // SweepTurn holds A at step `hold` and exposes the gates that the test sets to let turns
        // continue.
        kelmo::testing::SweepTurn sweep(h, hold);
        h.llm->add({Llm::partial("B reply."), Llm::final()});
        h.llm->add({Llm::partial("Third."), Llm::final()});
        if (camera_and_emotion) kelmo::testing::queue_classifications(*h.llm, 3);
        // Speech B needs its own final transcript. Text B goes through submit_text instead.
        if (speech_b) h.asr->add({ScriptedAsrStage::final("hey")});
        // Four spare synthesis scripts; each one yields a single "spare" chunk.
        for (int i = 0; i < 4; ++i) h.tts->add({ScriptedTtsStage::final(chunk("spare"))});
        aio::run([](ManagedHarness& h, kelmo::testing::SweepTurn& sweep, bool voice_a, bool speech_b, int hold,
                    bool camera) -> aio::Coro<void> {
          // The camera is switched on before start, so it is enabled for A's turn.
          if (camera) co_await h.runtime->set_camera_enabled(true);
          co_await h.runtime->start();
          // Stays an empty task for voice A. The check near the end converts it to bool and awaits
          // it only when A was submitted as text.
          aio::Task<void> text_a;
          if (voice_a) {
            co_await speak(h);
          } else {
            SubmitTextOptions options{.turn_id = "tA"};
            text_a = aio::create_task(h.runtime->submit_text("lights please", std::move(options)));
          }
          // Blocks until A has reached the step chosen by `hold`, so B arrives at that exact
          // point.
          co_await sweep.wait_reached(h, hold);
          if (speech_b) {
            // The VAD counts chunks across runs. With voice A, chunks 0 and 1 were already fed, so
            // B starts at 2 and stops at 3. With text A, nothing was fed yet, so B uses 0 and 1.
            const std::size_t next = voice_a ? 2 : 0;
            h.vad->calls.back()->script.push_back(ScriptedVadStage::started(next, 0.9));
            h.vad->calls.back()->script.push_back(ScriptedVadStage::at(next + 1, "stopped"));
            // Chunk "C" triggers B's speech start, whose admission publishes the interruption.
            co_await h.endpoints.mic->feed(chunk("C"));
            co_await h.until_event("interruption");
            // The sink's gates hold every turn's audio: released once A is replaced.
            for (const auto& gate : sweep.gates) gate->set();
            // Chunk "D" ends B's speech, so B goes on to transcription and reply.
            co_await h.endpoints.mic->feed(chunk("D"));
            // A is held before its end, so the only voice turn to end is B.
            co_await h.until(
                [&h] {
                  // Scans every event for a latency on voice-input, which can only belong to B.
                  const auto& events = h.recorder.events();
                  return std::any_of(events.begin(), events.end(), [](const AgentEvent& event) {
                    return std::holds_alternative<TurnLatencyEvent>(event) && event_stream_id(event) == "voice-input";
                  });
                },
                "B's turn latency");
          } else {
            SubmitTextOptions options{.turn_id = "tB"};
            // B is a task so the test can wait for its transcript.final, release the gates and
            // only then await its completion.
            auto text_b = aio::create_task(h.runtime->submit_text("stop that", std::move(options)));
            co_await h.until_event("transcript.final", "tB");
            for (const auto& gate : sweep.gates) gate->set();
            co_await text_b;
          }
          // A replaced text caller still finishes without an exception.
          if (text_a) co_await text_a;  // A's caller completes normally
          // A third turn after the barge-in checks that admission still works.
          SubmitTextOptions third{.turn_id = "t3"};
          co_await h.runtime->submit_text("third", std::move(third));
          co_await h.runtime->stop();
        }(h, sweep, voice_a, speech_b, hold, camera_and_emotion));

        // A's and B's turn ids, and where B's admission shows.
        const auto& events = h.recorder.events();
        // Text turn ids are known up front. Voice ids start empty and are filled from the recorded
        // speech starts.
        std::string a_id = voice_a ? "" : "tA";
        std::string b_id = speech_b ? "" : "tB";
        for (const auto& event : events) {
          if (std::holds_alternative<SpeechStartedEvent>(event)) {
            // The first speech start fills A's id when A is voice, and the next one fills B's.
            // With voice A and text B, B's id is already "tB", so a second speech start would not
            // change it.
            auto& id = (voice_a && a_id.empty()) ? a_id : b_id;
            if (id.empty()) id = *event_turn_id(event);
          }
        }
        // events.size() stands for "B not yet admitted". Afterwards it holds the index of the
        // event that marks B's admission.
        std::size_t admitted = events.size();
        std::size_t interruptions = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
          const auto id = event_turn_id(events[i]);
          if (const auto* interruption = std::get_if<InterruptionEvent>(&events[i])) {
            ++interruptions;
            // Every interruption must name B, with the reason and stream matching how B arrived.
            EXPECT_EQ(interruption->turn_id, b_id);
            EXPECT_EQ(interruption->reason, speech_b ? "user_speech" : "manual_text");
            EXPECT_EQ(interruption->stream_id, speech_b ? "voice-input" : "manual-text");
            // For speech B, the interruption is the first sign of its admission.
            if (speech_b) admitted = std::min(admitted, i);
          }
          // For text B, the first event carrying B's id is its transcript.final, which precedes
          // its interruption.
          if (!speech_b && id == b_id && admitted == events.size()) admitted = i;  // B's transcript.final
          // Compared strictly, so the admission event itself is never counted as an A event.
          // Emotion events are let through, as the sweep comment explains.
          if (i > admitted && id == a_id && !std::holds_alternative<EmotionDetectedEvent>(events[i])) {
            ADD_FAILURE() << "A after B's admission: " << kelmo::testing::describe(events[i]);
          }
          // No combination may publish any error event.
          EXPECT_FALSE(std::holds_alternative<ErrorEvent>(events[i])) << kelmo::testing::describe(events[i]);
        }
        EXPECT_EQ(interruptions, 1u);
        const auto types = h.recorder.types();
        // A never reaches its latency, so only B and the third turn publish one.
        EXPECT_EQ(std::count(types.begin(), types.end(), "turn.latency"), 2);  // B and the third
        // A's reply is recorded exactly when it became final before B came.
        const auto a_finals = std::count_if(events.begin(), events.end(), [&a_id](const AgentEvent& event) {
          return std::holds_alternative<ReplyFinalEvent>(event) && event_turn_id(event) == a_id;
        });
        const auto messages = h.runtime->get_messages();
        const auto a_answers = std::count_if(messages.begin(), messages.end(), [&a_id](const ConversationMessage& m) {
          return m.turn_id() == a_id && m.role() == "assistant";
        });
        // A's assistant message count must equal its reply.final count, whether that is zero or
        // one.
        EXPECT_EQ(a_answers, a_finals);
        // The sweep expects holds 0 to 3 to stop A before its reply.final.
        if (hold < 4) {
          EXPECT_EQ(a_finals, 0);
        }
        // Without camera and emotion, neither images nor emotions may appear, and the ordering
        // checks below are skipped.
        if (!camera_and_emotion) {
          EXPECT_EQ(std::count(types.begin(), types.end(), "image.captured"), 0);
          EXPECT_EQ(std::count(types.begin(), types.end(), "emotion.detected"), 0);
          continue;
        }
        // Each voice turn's image comes before its first reply event; a text turn has none.
        for (const auto& [id, voice] : {std::pair{a_id, voice_a}, std::pair{b_id, speech_b}}) {
          // Returns the index of the first event of that type for the turn, or events.size() when
          // there is none.
          const auto first = [&events, &id](std::string_view type) {
            return std::find_if(events.begin(), events.end(), [&](const AgentEvent& event) {
                     return event_type(event) == type && event_turn_id(event) == id;
                   }) - events.begin();
          };
          const auto image = first("image.captured");
          // An image index below the size means an image was captured. That must hold for voice
          // turns only.
          EXPECT_EQ(image < std::ssize(events), voice) << id;
          if (voice) {
            // If the turn never started a reply, first("reply.started") is the size, so any
            // captured image still passes.
            EXPECT_LT(image, first("reply.started")) << id;
          }
        }
        // At most one emotion per turn.
        for (const std::string& id : {a_id, b_id, std::string("t3")}) {
          EXPECT_LE(std::count_if(events.begin(), events.end(),
                                  [&id](const AgentEvent& event) {
                                    return std::holds_alternative<EmotionDetectedEvent>(event) &&
                                           event_turn_id(event) == id;
                                  }),
                    1)
              << id;
        }
      }
    }
  }
}

// Sweep without the camera or emotion options.
TEST(ManagedAdmission, BargeInSweep) { barge_in_sweep(false); }

// The same sweep with camera and emotion enabled through enable_emotion.
TEST(ManagedAdmission, BargeInSweepWithCameraAndEmotion) { barge_in_sweep(true); }

// ---- admission checks ------------------------------------------------------------------------------

TEST(ManagedAdmission, SubmitTextChecks) {
  // A table of submit_text calls that must each return without a trace: the expected error string,
  // with "" meaning success.
  struct Case {
    const char* name;
    int starts;  // 0: created, 1: running, 2: stopped
    std::string text;
    std::optional<std::string> turn_id;
    std::string error;
  };
  // A blank text while running returns normally. Before start or after stop, the lifecycle error
  // wins. Invalid UTF-8 fails the type check even before start, so the text check comes before the
  // state check.
  const Case cases[] = {
      {"blank while running", 1, " \n\t", std::nullopt, ""},
      {"blank before start", 0, "  ", std::nullopt, "agent is not running"},
      {"blank after stop", 2, "  ", std::nullopt, "agent is stopped"},
      {"invalid UTF-8, before the state", 0, "\xff\xfe", std::nullopt, "TypeError: text must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHarness h;
    aio::run([](ManagedHarness& h, const Case& c) -> aio::Coro<void> {
      if (c.starts >= 1) co_await h.runtime->start();
      if (c.starts == 2) co_await h.runtime->stop();
      // raised_by yields the exception thrown by the call, or a null pointer if it completed.
      // describe maps the null pointer to "".
      EXPECT_EQ(describe(co_await raised_by(h.runtime->submit_text(c.text))), c.error);
      // Only the running case still needs stopping. The stopped case has already stopped, and the
      // created case never started.
      if (c.starts == 1) co_await h.runtime->stop();
    }(h, c));
    // A blank or rejected submission records no event, adds no message and does not mark user
    // input as seen.
    EXPECT_EQ(h.recorder.size(), 0u);
    EXPECT_TRUE(h.runtime->get_messages().empty());
    EXPECT_FALSE(h.state().user_input_seen);
  }
}

// A turn id may be used once. An empty id does not count as an id: the runtime assigns a fresh
// one.
TEST(ManagedAdmission, TurnIdsAreUsedOnce) {
  ManagedHarness h;
  h.llm->add({Llm::partial("One."), Llm::final()});
  h.llm->add({Llm::partial("Two."), Llm::final()});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    // Options in named locals: g++ 12 destroys a braced temporary inside co_await twice.
    SubmitTextOptions first{.turn_id = "t1"};
    SubmitTextOptions again{.turn_id = "t1"};
    SubmitTextOptions fresh{.turn_id = ""};
    // The first "t1" is accepted. The second "t1" must be rejected without running a turn.
    co_await h.runtime->submit_text("first", std::move(first));
    EXPECT_EQ(describe(co_await raised_by(h.runtime->submit_text("again", std::move(again)))),
              "turn_id has already been submitted");
    co_await h.runtime->submit_text("fresh", std::move(fresh));
    co_await h.runtime->stop();
  }(h));
  const auto messages = h.runtime->get_messages();
  // Two turns answered make four messages. The rejected submission adds none.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].content(), "first");
  EXPECT_EQ(messages[2].content(), "fresh");
  // The turn with an empty id gets a generated id that is non-empty and differs from "t1".
  EXPECT_FALSE(messages[2].turn_id().empty());
  EXPECT_NE(messages[2].turn_id(), "t1");
}

// Cancelling the caller of submit_text does not cancel the turn it started.
TEST(ManagedAdmission, CancelledCallerLeavesTheReplyRunning) {
  ManagedHarness h;
  auto gate = std::make_shared<aio::Event>();
  h.llm->add({Llm::partial("Slow."), Llm::gate(gate), Llm::final()});
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> gate) -> aio::Coro<void> {
    co_await h.runtime->start();
    auto caller = aio::create_task(h.runtime->submit_text("hi", {.turn_id = "t1"}));
    co_await h.until_event("reply.partial");
    // Cancelled while the LLM is held at the gate, after the reply's first partial.
    caller.cancel();
    // The task is wrapped in a coroutine taking it by value, so raised_by receives an awaitable
    // that surfaces the cancellation.
    EXPECT_EQ(describe(co_await raised_by([](aio::Task<void> t) -> aio::Coro<void> { co_await t; }(caller))),
              "cancelled");
    // Releasing the gate lets the still-running reply finish. Its latency shows that it did.
    gate->set();
    co_await h.until_event("turn.latency");
    co_await h.runtime->stop();
  }(h, gate));
  // Both the user message and the reply made it into history despite the cancelled caller.
  EXPECT_EQ(h.runtime->get_messages().size(), 2u);
}

TEST(ManagedAdmission, SettlementOverrunFailsTextAndFaultsVoiceInput) {
  kelmo::testing::LogCapture capture;
  // Runs with the settlement time set to the harness's overrun value.
  ManagedHarness h({.media = true, .vad_runs = 0, .settlement = kelmo::testing::OVERRUN_SETTLEMENT_SECONDS});
  // The VAD script has a speech start and no stop, so chunk "A" only starts speech.
  h.vad->add({ScriptedVadStage::started(0, 0.8)});
  auto held = std::make_shared<aio::Event>();
  h.llm->add({Llm::partial("Long. "), Llm::gate(held)});
  h.tts->add({ScriptedTtsStage::final(chunk("x"))});
  // A set flush gate makes the sink's flush wait, so replacing the first turn cannot settle.
  h.endpoints.sink->flush_gate = std::make_shared<aio::Event>();
  aio::run([](ManagedHarness& h, std::shared_ptr<aio::Event> held) -> aio::Coro<void> {
    co_await h.runtime->start();
    auto first = aio::create_task(h.runtime->submit_text("one", {.turn_id = "t1"}));
    co_await h.until_event("reply.partial", "t1");
    // The replaced turn's flush hangs: the text turn gives up after the settlement time.
    SubmitTextOptions second{.turn_id = "t2"};
    EXPECT_EQ(describe(co_await raised_by(h.runtime->submit_text("two", std::move(second)))),
              "turn replacement did not settle");
    // The failed submission's user message is still the last message, so it was admitted before
    // the settlement failed.
    EXPECT_EQ(h.runtime->get_messages().back().content(), "two");
    // A speech start meets the same hang: voice input is faulted, with one unnumbered error event.
    co_await h.endpoints.mic->feed(chunk("A"));
    co_await h.until_event("error");
    // Releasing the flush and the LLM lets the first turn end, so its caller can be awaited.
    h.endpoints.sink->flush_gate->set();
    held->set();
    co_await first;
    co_await h.runtime->stop();
  }(h, held));
  // The voice-input stream holds only the error event; no speech turn started.
  const auto errors = types_on(h, "voice-input");
  ASSERT_EQ(errors, (std::vector<std::string>{"error"}));
  const auto& error = std::get<ErrorEvent>(h.recorder.events().back());
  // Neither a turn id nor a sequence is set on the voice fault.
  EXPECT_FALSE(error.turn_id || error.sequence);
  // The manual-text stream still opens with the first turn's transcript.final.
  EXPECT_EQ(types_on(h, "manual-text").front(), "transcript.final");
}

// The replaced turn's flush ends cancelled although nobody cancelled anything: the replacing text
// fails with the turn gate's error, never with a cancellation it did not ask for.
TEST(ManagedAdmission, ReplacedTurnsFlushEndingCancelledOnItsOwnIsAFailure) {
  // The LLM gate is never set, so t1's reply is still held when t2 replaces it.
  ManagedHarness h({.media = true});
  h.llm->add({Llm::partial("Long. "), Llm::gate(std::make_shared<aio::Event>())});
  h.tts->add({ScriptedTtsStage::final(chunk("x"))});
  // Makes the sink's flush end cancelled on its own.
  h.endpoints.sink->cancel_flush = true;
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    auto first = aio::create_task(h.runtime->submit_text("one", {.turn_id = "t1"}));
    co_await h.until_event("reply.partial", "t1");
    SubmitTextOptions second{.turn_id = "t2"};
    const auto failure = co_await raised_by(h.runtime->submit_text("two", std::move(second)));
    EXPECT_EQ(describe(failure), "turn gate output flush was cancelled");
    // The first caller still completes once the second submission has failed.
    co_await first;
    // The failed replacement leaves the arbiter faulted. stop is then called through raised_by, so
    // any error it raises does not fail the test.
    EXPECT_TRUE(h.state().arbiter->faulted());
    (void)co_await raised_by(h.runtime->stop());
  }(h));
}

// Submissions started in one loop turn: only the last replies. When they replace a running turn, the
// one interruption event names the first of them, whose admission replaced it and was then overtaken.
TEST(ManagedAdmission, BurstOfSubmissionsOnlyTheLastReplies) {
  // Runs the burst once with no turn running and once replacing a running turn t0.
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "a turn is running" : "no turn is running");
    ManagedHarness h;
    auto held = std::make_shared<aio::Event>();
    // Only when replacing, t0 gets an LLM script whose gate is never set.
    if (replacing) h.llm->add({Llm::partial("Long."), Llm::gate(held)});
    h.llm->add({Llm::partial("Last."), Llm::final()});
    aio::run([](ManagedHarness& h, bool replacing) -> aio::Coro<void> {
      co_await h.runtime->start();
      aio::Task<void> running;
      if (replacing) {
        running = aio::create_task(h.runtime->submit_text("go on", {.turn_id = "t0"}));
        co_await h.until_event("reply.partial", "t0");
      }
      // All three tasks are created before any is awaited, so the submissions start in the same
      // loop pass.
      std::vector<aio::Task<std::exception_ptr>> burst;
      for (const char* id : {"b1", "b2", "b3"}) {
        SubmitTextOptions options{.turn_id = id};
        burst.push_back(aio::create_task(raised_by(h.runtime->submit_text("go", std::move(options)))));
      }
      for (auto& task : burst) {
        const auto outcome = describe(co_await task);
        // An overtaken submission either returns normally or fails as stale; nothing else is
        // allowed.
        EXPECT_TRUE(outcome.empty() || outcome == "incoming admission is stale") << outcome;
      }
      if (running) co_await running;  // the replaced turn's caller completes normally
      co_await h.runtime->stop();
    }(h, replacing));
    const auto replies = h.llm->calls.size();
    // Only t0 and the last submission reach the LLM, so there is one call, or two when t0 ran.
    EXPECT_EQ(replies, replacing ? 2u : 1u);
    const auto types = h.recorder.types();
    // Every burst submission publishes a transcript.final, stale or not, plus t0's when replacing:
    // 3 or 4.
    EXPECT_EQ(std::count(types.begin(), types.end(), "transcript.final"), replacing ? 4 : 3);
    EXPECT_EQ(std::count(types.begin(), types.end(), "reply.final"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
    std::vector<std::string> interruptions;
    for (const auto& event : h.recorder.events()) {
      if (const auto* interruption = std::get_if<InterruptionEvent>(&event)) {
        EXPECT_EQ(interruption->stream_id, "manual-text");
        EXPECT_EQ(interruption->reason, "manual_text");
        interruptions.push_back(interruption->turn_id);
      }
    }
    // With t0 running, the one interruption names b1. With no turn running, there is none.
    EXPECT_EQ(interruptions, replacing ? std::vector<std::string>{"b1"} : std::vector<std::string>{});
    const auto messages = h.runtime->get_messages();
    ASSERT_FALSE(messages.empty());
    // The last history entry is b3's reply, the only reply.final.
    EXPECT_EQ(messages.back().turn_id(), "b3");
    EXPECT_EQ(messages.back().content(), "Last.");
  }
}

TEST(ManagedAdmission, OnlyTheLatestSpeechStartCanBecomeATurn) {
  ManagedHarness h;
  auto& s = h.state();
  // The runtime is marked running without start(), so admission can be driven directly with no
  // pipeline activity.
  s.state = detail::LifecycleState::running;  // admission only; the pipeline stays idle
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    auto& s = h.state();
    // Two voice turn identities on one stream. The second's admission supersedes the first's.
    const auto first = s.identities->voice_turn("voice-input");
    const auto second = s.identities->voice_turn("voice-input");
    co_await h.runtime->admit_speech(first);
    co_await h.runtime->admit_speech(second);
    // Each accepted final is handed over with the null pointer as its third argument.
    h.runtime->accept_assistant(first, "late", nullptr);
    h.runtime->accept_assistant(second, "   ", nullptr);  // blank: no task
    // The superseded first final still starts one background task, and the blank second final
    // starts none, giving a count of one.
    EXPECT_EQ(s.background.size(), 1u);
    co_await detail::wait_idle(ManagedDialogueRuntimeTestAccess::state(*h.runtime));
    // After the background work, the pending speech admission is still the second identity's.
    EXPECT_TRUE(s.speech_admission && s.speech_admission->scope == second);
    // A text turn clears the pending admission: the second final starts nothing either.
    h.llm->add({Llm::partial("Text."), Llm::final()});
    // The typed text turn is the only one that reaches the LLM, as the final call count confirms.
    co_await h.runtime->submit_text("typed");
    // After the text turn, a final for the second identity starts nothing.
    h.runtime->accept_assistant(second, "now", nullptr);
    co_await detail::wait_idle(ManagedDialogueRuntimeTestAccess::state(*h.runtime));
    co_await h.runtime->stop();
    // After stop, a final starts no background work either.
    h.runtime->accept_assistant(second, "after stop", nullptr);
    EXPECT_TRUE(s.background.empty());
  }(h));
  EXPECT_EQ(h.llm->calls.size(), 1u);
}

// ---- greeting --------------------------------------------------------------------------------------

TEST(ManagedAdmission, StaticGreetingWithoutUserInput) {
  // A static greeting plus agent metadata that must appear on the greeting's reply.final.
  ManagedHarness h({.adjust = [](auto& o) {
    o.greeting = StaticGreeting{.text = "Welcome."};
    o.metadata = {{"agent", "a1"}};
  }});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    co_await h.runtime->start();
    // The greeting has no caller, so its latency event marks its end.
    co_await h.until_event("turn.latency");
    co_await h.runtime->stop();
  }(h));
  EXPECT_EQ(types_on(h, "greeting"),
            (std::vector<std::string>{"reply.started", "reply.partial", "reply.final", "turn.latency"}));
  // events()[2] is the greeting's reply.final, which carries the agent metadata.
  EXPECT_EQ(std::get<ReplyFinalEvent>(h.recorder.events()[2]).metadata.at("agent"), "a1");
  const auto messages = h.runtime->get_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content(), "Welcome.");
  // The greeting appears in get_messages while the history snapshot stays empty.
  EXPECT_TRUE(h.state().history->snapshot().empty());
}

TEST(ManagedAdmission, TextBeforeTheGreetingSuppressesIt) {
  // A static greeting that the text below must prevent.
  ManagedHarness h({.adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Welcome."}; }});
  h.llm->add({Llm::partial("Ok."), Llm::final()});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    // The text is submitted in the loop pass that makes the agent running, before the greeting task's
    // first step: it takes the admission lock first.
    auto start = aio::create_task(h.runtime->start());
    while (h.state().state != detail::LifecycleState::running) co_await aio::sleep(0);
    // The greeting task is already queued when the text is submitted.
    EXPECT_FALSE(h.state().background.empty());
    co_await h.runtime->submit_text("hi");
    co_await start;
    // Waits for background work, including the greeting task, before stopping.
    co_await detail::wait_idle(ManagedDialogueRuntimeTestAccess::state(*h.runtime));
    co_await h.runtime->stop();
  }(h));
  // No greeting event at all once text came first.
  EXPECT_TRUE(types_on(h, "greeting").empty());
}

// A text turn admitted after the greeting's admission, while the greeting settles: the greeting's
// admission is stale, so it reports one error on "greeting" and never replies; the text turn answers.
TEST(ManagedAdmission, UserTurnAdmittedWhileTheGreetingSettles) {
  kelmo::testing::LogCapture capture;
  // The greeting reaches admission and the text turn is held behind it.
  ManagedHarness h({.adjust = [](auto& o) { o.greeting = StaticGreeting{.text = "Welcome."}; }});
  h.llm->add({Llm::partial("Ok."), Llm::final()});
  aio::run([](ManagedHarness& h) -> aio::Coro<void> {
    auto& s = h.state();
    auto start = aio::create_task(h.runtime->start());
    while (s.state != detail::LifecycleState::running) co_await aio::sleep(0);
    // Held here, the lock is granted in arrival order: the greeting, which admits and goes on to
    // settle, then the text, which admits while the greeting settles.
    auto guard = co_await s.admission_lock.scoped();
    // One yield lets the greeting queue on the held lock.
    co_await aio::sleep(0);
    SubmitTextOptions options{.turn_id = "t1"};
    auto text = aio::create_task(h.runtime->submit_text("hi", std::move(options)));
    // One more yield queues the text behind the greeting before the lock is released.
    co_await aio::sleep(0);
    guard.release();
    co_await text;
    co_await start;
    co_await detail::wait_idle(ManagedDialogueRuntimeTestAccess::state(*h.runtime));
    co_await h.runtime->stop();
  }(h));
  // The greeting stream publishes only its error.
  EXPECT_EQ(types_on(h, "greeting"), std::vector<std::string>{"error"});
  for (const auto& event : h.recorder.events()) {
    if (const auto* error = std::get_if<ErrorEvent>(&event)) {
      // The error is attributed to the "llm" provider, with the stale admission as its cause.
      EXPECT_EQ(error->error->provider(), "llm");
      EXPECT_EQ(describe(error->error->cause()), "incoming admission is stale");
    }
  }
  // The text turn publishes its full sequence with no interruption, since the greeting never
  // replied.
  EXPECT_EQ(types_on(h, "manual-text"),
            (std::vector<std::string>{"transcript.final", "reply.started", "reply.partial", "reply.final",
                                      "turn.latency"}));
  const auto messages = h.runtime->get_messages();
  ASSERT_EQ(messages.size(), 2u);
  // The user's "hi" and its reply "Ok." are the only messages.
  EXPECT_EQ(messages[1].content(), "Ok.");
}

TEST(ManagedAdmission, SpeechDuringTheGreetingAndStopDuringIt) {
  for (const bool speech : {true, false}) {
    SCOPED_TRACE(speech ? "speech interrupts" : "stop while it plays");
    // A dynamic greeting whose LLM script is held, so the greeting is still replying when speech
    // or stop arrives.
    ManagedHarness h({.media = true, .vad_runs = 0, .adjust = [](auto& o) {
      o.greeting = DynamicGreeting{.prompt = "Greet."};
    }});
    script_utterance(h, "hello");
    auto held = std::make_shared<aio::Event>();
    // The gate is never set in this test, so the greeting can never become final on its own.
    h.llm->add({Llm::partial("Hello and welcome. "), Llm::gate(held)});
    h.llm->add({Llm::partial("Yes?"), Llm::final()});
    h.tts->add({ScriptedTtsStage::final(chunk("g"))});
    h.tts->add({ScriptedTtsStage::final(chunk("y"))});
    aio::run([](ManagedHarness& h, bool speech) -> aio::Coro<void> {
      co_await h.runtime->start();
      // Waits until the greeting has started replying.
      co_await h.until_event("reply.partial");
      if (speech) {
        co_await speak(h);
        // Speech replaces the greeting, and the test waits for the voice turn's latency.
        co_await h.until_event("turn.latency");
      }
      co_await h.runtime->stop();
    }(h, speech));
    const auto greeting = types_on(h, "greeting");
    // Whether replaced or stopped, the greeting publishes no error and no reply.final.
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "error"), 0);
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "reply.final"), 0);
    const auto voice = types_on(h, "voice-input");
    if (speech) {
      ASSERT_FALSE(voice.empty());
      // In the speech case, the voice stream starts with the interruption of the greeting and ends
      // with its turn latency.
      EXPECT_EQ(voice.front(), "interruption");
      EXPECT_EQ(voice.back(), "turn.latency");
    } else {
      // In the stop case, nothing is published on the voice stream.
      EXPECT_TRUE(voice.empty());
    }
  }
}

}  // namespace
}  // namespace kelmo::core::runtime
