/*
 * Tests the continuous intake pipeline over scripted doubles: a microphone, a voice-activity stage
 * that prepares one run per generation (or a plain stage that gets wrapped), a speech recognizer,
 * a sink that records every call, and a playback guard on a fixed clock. Audio flows from the
 * source through near-end processing, which upper-cases the text here so cleaned chunks show, into
 * the voice-activity run. Its started and stopped frames cut queued utterances, each with a
 * lead-in, which a worker hands to recognition before the sink publishes and accepts them.
 * `IntakePipelineTestAccess` opens generations and starts producers directly, so segmentation can
 * be checked on its own. Later tests drive `enable`, `disable` and `stop`, including faults and
 * races at every loop turn.
 */
#include "core/runtime/intake_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/controls/mic_input.hpp"
#include "core/runtime/initial_playback_guard.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/fake_clock.hpp"
#include "support/intake_pipeline_access.hpp"
#include "support/recording_intake_sink.hpp"
#include "support/recording_media.hpp"
#include "support/scripted_stages.hpp"

namespace kelmo::core::runtime {
namespace {

using Access = IntakePipelineTestAccess;
using frames::IdentitySource;
using frames::StreamSequence;
using frames::WorkScope;
using kelmo::testing::chunk;
using kelmo::testing::EndpointFailure;
using kelmo::testing::failure_of;
using kelmo::testing::FakeClock;
using kelmo::testing::RecordingIntakeSink;
using kelmo::testing::AsrScript;
using kelmo::testing::ScriptedAsrStage;
using kelmo::testing::ScriptedMicSource;
using kelmo::testing::ScriptedPreparableVadStage;
using kelmo::testing::ScriptedVadStage;
using kelmo::testing::text_of;
using kelmo::testing::VadScript;
using kelmo::testing::VadStep;
using Vad = ScriptedVadStage;
using Asr = ScriptedAsrStage;
using Texts = std::vector<std::string>;

// Fixes the number of event kinds at four, so adding a kind stops this file compiling until its
// cases account for it.
static_assert(std::variant_size_v<IntakePipelineEvent> == 4);

// A wait that never ends fails the test instead of hanging it.
constexpr double LIMIT = 5.0;
// Script key for steps the scripted stage plays once its input has ended, after the last chunk.
constexpr std::size_t END = Vad::AFTER_INPUT;

// "Kind: message" of a failure or of a finished task's failure, "Cancelled", or "" for none.
std::string outcome_of(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "Cancelled";
  } catch (const StateError& e) {
    return std::string("StateError: ") + e.what();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const EndpointFailure& e) {
    return std::string("EndpointFailure: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// A task still running is reported as such, and a cancelled task reads "Cancelled" before its
// stored exception is examined, so the outcome strings of both overloads agree.
std::string outcome_of(const aio::TaskRef& task) {
  if (!task.done()) return "still running";
  if (task.cancelled()) return "Cancelled";
  return outcome_of(task.exception());
}

Texts texts_of(const std::vector<AudioChunk>& chunks) {
  Texts out;
  for (const auto& c : chunks) out.push_back(text_of(c));
  return out;
}

std::vector<Texts> texts_of(const std::vector<QueuedUtterance>& utterances) {
  std::vector<Texts> out;
  for (const auto& u : utterances) out.push_back(texts_of(u.chunks()));
  return out;
}

// Near-end processing that upper-cases the chunk's text, so the path of cleaned audio shows; the
// chunk "xx" makes it fail.
AudioChunk upper_case(const AudioChunk& raw) {
  auto text = text_of(raw);
  if (text == "xx") throw EndpointFailure("near end failed");
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return chunk(text, raw.sample_rate);
}

// A pipeline over scripted doubles; the voice-activity stage prepares its runs unless `plain_vad`.
struct Rig {
  std::shared_ptr<ScriptedMicSource> mic = std::make_shared<ScriptedMicSource>();
  std::shared_ptr<ScriptedPreparableVadStage> stage = std::make_shared<ScriptedPreparableVadStage>();
  std::shared_ptr<ScriptedVadStage> plain = std::make_shared<ScriptedVadStage>();
  std::shared_ptr<ScriptedAsrStage> asr = std::make_shared<ScriptedAsrStage>();
  std::shared_ptr<RecordingIntakeSink> sink = std::make_shared<RecordingIntakeSink>();
  std::shared_ptr<IdentitySource> identities = kelmo::testing::numbered_turns();
  std::shared_ptr<StreamSequence> sequences = std::make_shared<StreamSequence>();
  // The clock is fixed at 100.0, so a window opened by a playback never ends while a test runs.
  std::shared_ptr<InitialPlaybackGuard> guard = std::make_shared<InitialPlaybackGuard>(
      InitialPlaybackGuard::Options{.duration_ms = 1000, .clock = [] { return 100.0; }});
  // Must be declared before `pipeline`: members are initialized in declaration order, and
  // `pipeline`'s initializer calls `options`, which reads this flag and every shared pointer above
  // it.
  bool plain_vad;
  ContinuousIntakePipeline pipeline;

  explicit Rig(int lead_in_ms = 200, std::int64_t capacity = 8, bool plain_vad = false)
      : plain_vad(plain_vad), pipeline(options(lead_in_ms, capacity)) {}

  // Built from the Rig's current collaborators, so a test can build a second pipeline over the
  // same doubles, or over a swapped guard, by calling this again.
  ContinuousIntakePipeline::Options options(int lead_in_ms, std::int64_t capacity) {
    return {.input_source = mic,
            .process_near_end = upper_case,
            .vad = plain_vad ? std::static_pointer_cast<protocols::VadStage>(plain) : stage,
            .asr = asr,
            .sink = sink,
            .identities = identities,
            .sequences = sequences,
            .voice_stream_id = "voice-input",
            .lead_in_window_ms = lead_in_ms,
            .queue_capacity = capacity,
            .initial_playback_guard = guard};
  }
  // The scripted stage that actually receives `detect` calls: the plain one, or the one behind the
  // preparable stage's runs.
  ScriptedVadStage& vad() { return plain_vad ? *plain : *stage->vad; }

  // Starts the microphone and queues the chunks, then the end of input; `feed_open` leaves the
  // stream open. Plain functions build the list, which g++ 12 cannot do inside a co_await.
  template <class... S>
  aio::Coro<void> feed_all(S... texts) {
    return feed(Texts{texts...}, true);
  }
  template <class... S>
  aio::Coro<void> feed_open(S... texts) {
    return feed(Texts{texts...}, false);
  }
  // Queues chunks on the microphone that `enable` started; the stream stays open.
  template <class... S>
  aio::Coro<void> feed_live(S... texts) {
    return feed_texts(Texts{texts...});
  }
  // Unlike `feed`, this neither starts the microphone nor ends the stream; it expects `enable` to
  // have started the source already.
  aio::Coro<void> feed_texts(Texts chunks) {
    for (const auto& text : chunks) co_await mic->feed(chunk(text));
  }
  aio::Coro<void> feed(Texts chunks, bool finish) {
    // The source is started before any chunk is queued, and `finish` afterwards makes the source's
    // stream end once those chunks have been read.
    co_await mic->start();
    for (const auto& text : chunks) co_await mic->feed(chunk(text));
    if (finish) mic->finish();
  }
};

// Takes the event by shared pointer, so a task created from this coroutine keeps the event alive
// on its own.
aio::Coro<void> wait_event(std::shared_ptr<aio::Event> event) { co_await event->wait(); }

// Waits until `event` is set or `task` has ended; true for the event.
aio::Coro<bool> event_or_end(std::shared_ptr<aio::Event> event, aio::TaskRef task) {
  auto waiter = aio::create_task(wait_event(event));
  std::vector<aio::TaskRef> both{task, waiter};
  co_await aio::wait(both, LIMIT, aio::FIRST_COMPLETED);
  // The waiter is cancelled and awaited to its end, so no helper task outlives the call and
  // touches the event later.
  waiter.cancel();
  co_await waiter.ref().wait_done();
  co_return event->is_set();
}

// Waits at most `LIMIT` without raising the task's failure; the outcome is read afterwards with
// `outcome_of`.
aio::Coro<void> end_of(aio::TaskRef task) {
  std::vector<aio::TaskRef> one{task};
  co_await aio::wait(one, LIMIT);
}

// What the producer left behind once it ended: everything closed, nothing open.
void expect_cleaned_up(Rig& r, const Access::Generation& g) {
  EXPECT_FALSE(g->current_scope || g->current_chunks || g->current_timing) << "open utterance left";
  EXPECT_FALSE(g->pending_chunk);
  EXPECT_TRUE(g->queue.closed());
  if (!r.plain_vad) {
    // Only the preparable stage keeps its runs; each generation here opens one run, which must be
    // closed exactly once.
    EXPECT_EQ(r.stage->runs.at(0)->close_calls, 1);
  }
  // Each `detect` call must have seen its input closed, even when the stage itself stopped reading
  // it.
  for (const auto& call : r.vad().calls) EXPECT_TRUE(call->input_closed);
  // Every stream the source handed out must be both closed and released.
  for (const auto& stream : r.mic->streams) {
    EXPECT_TRUE(stream->closed);
    EXPECT_TRUE(stream->released);
  }
}

// The event is never set, so this ends only when its task is cancelled.
aio::Coro<void> hang_forever() {
  aio::Event never;
  co_await never.wait();
}

// ---- contracts ----

struct FailingVad final : protocols::VadStage {
  int calls = 0;
  aio::AsyncGenerator<protocols::VadStageFrame> detect(aio::AsyncGenerator<AudioChunk>,
                                                       std::shared_ptr<CancellationSignal>) override {
    ++calls;
    throw EndpointFailure("detect failed");
  }
};

// Takes the texts by value: the generator is lazy, so the list has to live in the coroutine frame
// instead of in a temporary at the caller.
aio::AsyncGenerator<AudioChunk> chunks_of(Texts texts) {
  for (auto& text : texts) co_yield chunk(text);
}

// The direct run forwards one `detect` to the plain stage, with the signal it was given, and
// closing it does nothing. It may be closed before `detect` and as often as wanted.
TEST(DirectPreparedVadRun, DelegatesOnceWithItsSignalAndClosesAsANoOp) {
  aio::run([]() -> aio::Coro<void> {
    auto vad = std::make_shared<ScriptedVadStage>();
    vad->add({Vad::at(1, "started")});
    auto signal = std::make_shared<CancellationScope>();
    DirectPreparedVadRun run(vad, signal);
    co_await run.close();  // before detect
    auto frames = run.detect(chunks_of({"aa", "bb"}));
    // Refused at the second call, even though the first stream has not been read yet, so the run
    // is marked used when `detect` is called and not when its stream is consumed.
    EXPECT_EQ(failure_of([&] { (void)run.detect(chunks_of({})); }), "StateError: Prepared VAD run is already used");
    auto frame = co_await frames.next();
    EXPECT_TRUE(frame && frame->state == "started");
    auto end = co_await frames.next();
    EXPECT_FALSE(end);
    EXPECT_EQ(vad->calls.size(), 1u);
    EXPECT_EQ(vad->calls[0]->signal, signal);
    EXPECT_EQ(texts_of(vad->calls[0]->chunks), (Texts{"aa", "bb"}));
    co_await run.close();
    co_await run.close();

    // A stage whose detect fails at once: the failure passes, and the run is used all the same.
    auto failing = std::make_shared<FailingVad>();
    DirectPreparedVadRun used(failing, signal);
    EXPECT_THROW((void)used.detect(chunks_of({})), EndpointFailure);
    // The delegate's throw still left the run used, and the stage was called only once.
    EXPECT_EQ(failure_of([&] { (void)used.detect(chunks_of({})); }), "StateError: Prepared VAD run is already used");
    EXPECT_EQ(failing->calls, 1);
  }());
}

// `open_generation` prepares a run with the generation's own cancellation scope when the stage can
// prepare, and otherwise wraps the plain stage in a direct run.
TEST(ContinuousIntakePipeline, ChoosesTheRunOfANewGeneration) {
  aio::run([]() -> aio::Coro<void> {
    // A preparable stage prepares with the generation's scope.
    Rig prepared;
    auto g1 = co_await Access::open_generation(prepared.pipeline);
    EXPECT_EQ(prepared.stage->prepare_signals.size(), 1u);
    EXPECT_EQ(prepared.stage->prepare_signals.at(0), g1->cancellation);
    EXPECT_EQ(g1->prepared_vad, prepared.stage->runs.at(0));

    // A plain stage is wrapped: its detect gets the cleaned audio and the generation's scope.
    Rig plain(200, 8, true);
    auto g2 = co_await Access::open_generation(plain.pipeline);
    EXPECT_NE(std::dynamic_pointer_cast<DirectPreparedVadRun>(g2->prepared_vad), nullptr);
    // The plain stage takes one script per `detect` call; this one has no steps.
    plain.plain->add({});
    co_await plain.feed_all("aa", "bb");
    auto producer = Access::start_producer(plain.pipeline, g2);
    co_await end_of(producer);
    EXPECT_EQ(outcome_of(producer), "");
    EXPECT_EQ(plain.plain->calls.at(0)->signal, g2->cancellation);
    // The plain stage received "AA" and "BB", so near-end processing ran before voice activity
    // detection.
    EXPECT_EQ(texts_of(plain.plain->calls.at(0)->chunks), (Texts{"AA", "BB"}));
    expect_cleaned_up(plain, g2);
  }());
}

// ---- construction, records and failure state ----

struct ConstructionCase {
  const char* name;
  std::function<void(ContinuousIntakePipeline::Options&)> change;
  std::string expected;
};

// Several broken fields in one row show which check runs first. The rows pin these orders: near
// end before identities and the stream id; stream id before sink and capacity; sink before window;
// window before capacity; capacity before source; source before vad. Only an empty stream id is
// refused, since "  " passes, and a window of 0 with capacity 1 are the smallest accepted values.
TEST(ContinuousIntakePipeline, ConstructionChecksInOrder) {
  using O = ContinuousIntakePipeline::Options;
  const ConstructionCase cases[] = {
      {"valid", [](O&) {}, ""},
      {"no window and the default capacity", [](O& o) { o.lead_in_window_ms = 0; o.queue_capacity = 1; }, ""},
      {"a blank voice stream id is accepted", [](O& o) { o.voice_stream_id = "  "; }, ""},
      {"near end", [](O& o) { o.process_near_end = nullptr; }, "TypeError: process_near_end must be callable"},
      {"identities", [](O& o) { o.identities = nullptr; }, "TypeError: identities must be an IdentitySource"},
      {"sequences", [](O& o) { o.sequences = nullptr; }, "TypeError: sequences must be a StreamSequence"},
      {"voice stream id", [](O& o) { o.voice_stream_id = ""; }, "ValueError: voice_stream_id must not be empty"},
      {"sink", [](O& o) { o.sink = nullptr; }, "TypeError: sink has an incomplete intake pipeline contract"},
      {"window", [](O& o) { o.lead_in_window_ms = -1; }, "ValueError: window_ms must be a non-negative integer"},
      {"capacity", [](O& o) { o.queue_capacity = 0; }, "ValueError: capacity must be a positive integer"},
      {"source", [](O& o) { o.input_source = nullptr; }, "TypeError: input_source must be a MicInputSource"},
      {"vad", [](O& o) { o.vad = nullptr; }, "TypeError: vad must be a VadStage"},
      {"asr", [](O& o) { o.asr = nullptr; }, "TypeError: asr must be an AsrStage"},
      {"near end before everything",
       [](O& o) {
         o.process_near_end = nullptr;
         o.identities = nullptr;
         o.voice_stream_id = "";
       },
       "TypeError: process_near_end must be callable"},
      {"voice stream id before sink and capacity",
       [](O& o) {
         o.voice_stream_id = "";
         o.sink = nullptr;
         o.queue_capacity = 0;
       },
       "ValueError: voice_stream_id must not be empty"},
      {"sink before window", [](O& o) { o.sink = nullptr; o.lead_in_window_ms = -1; },
       "TypeError: sink has an incomplete intake pipeline contract"},
      {"window before capacity", [](O& o) { o.lead_in_window_ms = -1; o.queue_capacity = 0; },
       "ValueError: window_ms must be a non-negative integer"},
      {"the checks of the text before the missing collaborators",
       [](O& o) {
         o.input_source = nullptr;
         o.vad = nullptr;
         o.queue_capacity = 0;
       },
       "ValueError: capacity must be a positive integer"},
      {"source before vad", [](O& o) { o.input_source = nullptr; o.vad = nullptr; },
       "TypeError: input_source must be a MicInputSource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;  // built outside a loop: construction needs none
    // Capacity 1, the smallest accepted value, so the "valid" row also covers the lower bound.
    auto options = r.options(200, 1);
    c.change(options);
    EXPECT_EQ(failure_of([&] { ContinuousIntakePipeline pipeline(options); }), c.expected);
    // Construction touches none of the collaborators.
    EXPECT_TRUE(r.mic->log->empty());
    EXPECT_TRUE(r.sink->log.empty());
    EXPECT_TRUE(r.stage->prepare_signals.empty());
    EXPECT_EQ(r.identities->input_generation(), 0);
  }
}

// Takes a raw pointer so it can run as a task; the pipeline must outlive that task.
aio::Coro<std::exception_ptr> wait_failure_of(ContinuousIntakePipeline* pipeline) {
  co_return co_await pipeline->wait_failure();
}

// Covers the state queries before any generation, the acceptance checks that decide whether a
// generation or turn scope is still current, and the rule that only the first recorded failure
// counts.
TEST(ContinuousIntakePipeline, PropertiesAndFailureState) {
  aio::run([]() -> aio::Coro<void> {
    FakeClock clock(100.0);
    Rig r;
    // The guard is replaced before the pipeline below is built from `r.options`, so that pipeline,
    // unlike `r.pipeline`, uses this guard with a settable clock.
    r.guard = std::make_shared<InitialPlaybackGuard>(InitialPlaybackGuard::Options{.duration_ms = 1000, .clock = clock.function()});
    ContinuousIntakePipeline pipeline(r.options(200, 1));
    EXPECT_FALSE(pipeline.enabled());
    EXPECT_EQ(pipeline.input_generation(), std::nullopt);
    EXPECT_FALSE(pipeline.stopped());
    EXPECT_FALSE(pipeline.faulted());

    // Opening a generation uses the next number and arms the guard for it.
    auto generation = co_await Access::open_generation(pipeline);
    EXPECT_TRUE(pipeline.enabled());
    EXPECT_EQ(pipeline.input_generation(), 1);
    EXPECT_TRUE(Access::accept_generation(pipeline, generation));
    r.guard->playback_started();
    EXPECT_TRUE(r.guard->guarded());
    // Clearing generation 1, the one the pipeline armed, closes the open window.
    r.guard->clear_generation(1);
    EXPECT_FALSE(r.guard->guarded());

    // Staleness: another record, or a cancelled scope, is no longer accepted.
    const auto scope = r.identities->voice_turn("voice-input");
    EXPECT_FALSE(Access::accept_scope(pipeline, generation, scope));
    generation->latest_scope = scope;
    EXPECT_TRUE(Access::accept_scope(pipeline, generation, scope));
    // A detached generation is stale: neither it nor its scopes are accepted any more, and the
    // pipeline reports itself disabled.
    Access::detach(pipeline, generation);
    EXPECT_FALSE(Access::accept_generation(pipeline, generation));
    EXPECT_FALSE(Access::accept_scope(pipeline, generation, scope));
    EXPECT_FALSE(pipeline.enabled());

    // wait_failure stays pending until the first failure, then gives every caller that very object.
    auto early1 = aio::create_task(wait_failure_of(&pipeline));
    auto early2 = aio::create_task(wait_failure_of(&pipeline));
    // Two loop turns let both waiters start and block before any failure exists.
    co_await aio::sleep(0);
    co_await aio::sleep(0);
    EXPECT_FALSE(early1.done());
    Access::raise_if_faulted(pipeline);  // nothing recorded: does nothing
    auto first = std::make_exception_ptr(EndpointFailure("first"));
    Access::record_failure(pipeline, first);
    // The second failure is ignored, and every waiter, early or late, gets the first
    // `exception_ptr` itself.
    Access::record_failure(pipeline, std::make_exception_ptr(EndpointFailure("second")));
    EXPECT_EQ(co_await early1, first);
    EXPECT_EQ(co_await early2, first);
    EXPECT_EQ(co_await pipeline.wait_failure(), first);
    EXPECT_TRUE(pipeline.faulted());
    // Once faulted, the check raises a `StateError` whose cause is the first recorded failure.
    try {
      Access::raise_if_faulted(pipeline);
      ADD_FAILURE() << "a faulted pipeline raised nothing";
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "intake pipeline is faulted");
      EXPECT_EQ(error.cause(), first);
    }
  }());
}

// ---- audio path and speech segmentation ----

aio::Coro<void> read_one(aio::AsyncGenerator<AudioChunk> audio) {
  auto item = co_await audio.next();
  ADD_FAILURE() << "a chunk arrived: " << (item ? text_of(*item) : "end");
}

// Checks how a cleaned-audio stream ends in three ways: dropped while a chunk is pending,
// cancelled while waiting at the source, and ended by its generation turning stale. In each case
// no pending chunk may be left behind.
TEST(ContinuousIntakePipeline, CleanedAudioEndsWithoutAPendingChunk) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    auto generation = co_await Access::open_generation(r.pipeline);
    co_await r.feed_open("c0", "c1");
    {
      // Dropped without aclose while a chunk is pending.
      auto audio = Access::clean_audio(r.pipeline, generation);
      EXPECT_TRUE(r.mic->streams.empty());  // the source is read at the first request only
      auto first = co_await audio.next();
      EXPECT_EQ(text_of(first.value()), "C0");
      // The chunk just yielded is kept as the generation's pending chunk and is not yet claimed by
      // an utterance.
      EXPECT_EQ(text_of(generation->pending_chunk.value()), "C0");
      EXPECT_FALSE(generation->pending_chunk_claimed);
    }
    // Dropping the generator cleared the pending chunk and released the source's stream without
    // closing it.
    EXPECT_FALSE(generation->pending_chunk);
    EXPECT_TRUE(r.mic->streams.at(0)->released);
    EXPECT_FALSE(r.mic->streams.at(0)->closed);

    // Cancelled while it waits at the source: the source's stream is closed.
    auto second = Access::clean_audio(r.pipeline, generation);
    auto chunk1 = co_await second.next();
    EXPECT_EQ(text_of(chunk1.value()), "C1");
    auto reader = aio::create_task(read_one(std::move(second)));
    // Two loop turns let the reader reach its wait at the source, which has nothing more because
    // the stream was left open.
    co_await aio::sleep(0);
    co_await aio::sleep(0);
    EXPECT_FALSE(reader.done());
    reader.cancel();
    co_await end_of(reader);
    EXPECT_TRUE(reader.cancelled());
    EXPECT_FALSE(generation->pending_chunk);
    EXPECT_TRUE(r.mic->streams.at(1)->closed);

    // A stale generation ends the stream at the next raw chunk, which is not processed.
    co_await r.mic->feed(chunk("c2"));
    co_await r.mic->feed(chunk("c3"));
    auto third = Access::clean_audio(r.pipeline, generation);
    auto chunk2 = co_await third.next();
    EXPECT_EQ(text_of(chunk2.value()), "C2");
    Access::detach(r.pipeline, generation);
    auto end = co_await third.next();
    EXPECT_FALSE(end);
    EXPECT_FALSE(generation->pending_chunk);
    EXPECT_TRUE(r.mic->streams.at(2)->closed);
  }());
}

struct SegmentationRun {
  std::string outcome;
  Texts events;
  std::vector<Texts> utterances;  // what was queued, read at the end of the script
};

// Feeds `chunks` (then the end of input) through a producer playing `script`. A gate after each
// "stopped" frame and one at the end hold the producer while the queued utterances are taken, as a
// worker would take them (a later speech start would discard them); a producer that fails before a
// gate is simply awaited.
aio::Coro<SegmentationRun> run_segmentation(Rig& r, Texts chunks, VadScript script) {
  auto generation = co_await Access::open_generation(r.pipeline);
  co_await r.feed(std::move(chunks), true);
  struct Gate {
    std::shared_ptr<aio::Event> release = std::make_shared<aio::Event>();
    std::shared_ptr<aio::Event> reached = std::make_shared<aio::Event>();
  };
  std::vector<Gate> gates;
  VadScript gated;
  for (auto& keyed : script) {
    // Only frame steps have a state; gates, failures and other steps do not end an utterance.
    const bool stop = keyed.step.frame && keyed.step.frame->state == "stopped";
    const auto after_chunk = keyed.after_chunk;
    gated.push_back(std::move(keyed));
    if (!stop) continue;
    gates.emplace_back();
    gated.push_back(Vad::at(after_chunk, VadStep::gate_on(gates.back().release, gates.back().reached)));
  }
  gates.emplace_back();
  gated.push_back(Vad::at(END, VadStep::gate_on(gates.back().release, gates.back().reached)));
  r.vad().add(std::move(gated));
  auto producer = Access::start_producer(r.pipeline, generation);
  SegmentationRun result;
  for (const auto& gate : gates) {
    const bool at_gate = co_await event_or_end(gate.reached, producer);
    if (!at_gate) break;
    // `qsize` is checked first, so the drain never blocks on an empty queue while the producer is
    // held.
    while (generation->queue.qsize() > 0) {
      auto utterance = co_await generation->queue.get();
      result.utterances.push_back(texts_of(utterance->chunks()));
    }
    gate.release->set();
  }
  co_await end_of(producer);
  result.outcome = outcome_of(producer);
  result.events = r.sink->lines();
  // The clean-up checks run inside, so every row also proves the producer left nothing open.
  expect_cleaned_up(r, generation);
  co_return result;
}

struct SegmentationCase {
  const char* name;
  int lead_in_ms;
  Texts chunks;
  VadScript script;
  Texts events;
  std::vector<Texts> utterances;
  // Empty means the producer ended normally.
  std::string outcome = "";
};

// A frame keyed at chunk n decides while chunk n is pending. In the first row, with a 200 ms
// window, a start at chunk 2 queues lead-in "C0", "C1", then the pending "C2", then "C3" and "C4"
// up to the stop at 4. A pending chunk that ends an utterance is not reused: with a stop and a
// start both at 2, the second utterance is only "C3". On a contract breach, events already
// published stay, but the open utterance is never queued.
TEST(ContinuousIntakePipeline, SegmentsSpeech) {
  const Texts four = {"c0", "c1", "c2", "c3"};
  const SegmentationCase cases[] = {
      {"lead-in oldest first, then the pending chunk, then the chunks while open",
       200,
       {"c0", "c1", "c2", "c3", "c4"},
       {Vad::at(2, "started"), Vad::at(4, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"},
       {{"C0", "C1", "C2", "C3", "C4"}}},
      {"no lead-in window: the utterance starts with the pending chunk",
       0,
       {"c0", "c1", "c2", "c3", "c4"},
       {Vad::at(2, "started"), Vad::at(3, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"},
       {{"C2", "C3"}}},
      {"start and stop on one pending chunk: it is placed once, the next goes to the lead-in",
       200,
       four,
       {Vad::at(1, "started"), Vad::at(1, "stopped"), Vad::at(3, "started"), Vad::at(3, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1", "speech.started voice-input/t2#2",
        "speech.stopped voice-input/t2#3"},
       {{"C0", "C1"}, {"C2", "C3"}}},
      {"stop and the next start on one pending chunk: it ends the first utterance",
       200,
       four,
       {Vad::at(0, "started"), Vad::at(2, "stopped"), Vad::at(2, "started"), Vad::at(3, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1", "speech.started voice-input/t2#2",
        "speech.stopped voice-input/t2#3"},
       {{"C0", "C1", "C2"}, {"C3"}}},
      {"an utterance without audio publishes both events and queues nothing",
       0,
       {"c0"},
       {Vad::at(END, "started"), Vad::at(END, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"},
       {}},
      {"speaking and quiet change nothing",
       200,
       four,
       {Vad::at(0, "quiet"), Vad::at(1, "started"), Vad::at(2, "speaking"), Vad::at(2, "stopped"),
        Vad::at(3, "quiet")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"},
       {{"C0", "C1", "C2"}}},
      {"started twice: the open utterance is dropped",
       200,
       four,
       {Vad::at(0, "started"), Vad::at(1, "started")},
       {"speech.started voice-input/t1#0"},
       {},
       "TypeError: VAD emitted speech started before speech stopped"},
      {"stopped first",
       200,
       four,
       {Vad::at(0, "stopped")},
       {},
       {},
       "TypeError: VAD emitted speech stopped without speech started"},
      {"a frame of another kind",
       200,
       four,
       {Vad::at(0, VadStep::yield(Vad::vad_frame("started", "asr")))},
       {},
       {},
       "TypeError: VAD stage must emit vad frames"},
      {"an unknown state", 200, four, {Vad::at(0, "talking")}, {}, {}, "TypeError: VAD stage emitted an unknown state"},
      {"the kind is checked before the state",
       200,
       four,
       {Vad::at(0, VadStep::yield(Vad::vad_frame("talking", "asr")))},
       {},
       {},
       "TypeError: VAD stage must emit vad frames"},
      {"the run fails mid-stream during speech",
       200,
       four,
       {Vad::at(0, "started"), Vad::at(2, VadStep::fail(EndpointFailure("vad broke")))},
       {"speech.started voice-input/t1#0"},
       {},
       "EndpointFailure: vad broke"},
      {"near-end processing fails: the source's stream is closed",
       200,
       {"c0", "xx", "c2"},
       {Vad::at(0, "started")},
       {"speech.started voice-input/t1#0"},
       {},
       "EndpointFailure: near end failed"},
      {"the source ends during speech: the run's last frames still count",
       200,
       {"c0", "c1"},
       {Vad::at(0, "started"), Vad::at(END, "stopped")},
       {"speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"},
       {{"C0", "C1"}}},
  };
  // Each row gets its own Rig with its own lead-in window and its own event loop from `aio::run`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.lead_in_ms);
    const auto result = aio::run(run_segmentation(r, c.chunks, c.script));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.events, c.events);
    EXPECT_EQ(result.utterances, c.utterances);
  }
}

// Speech events draw numbers from the shared per-stream sequence, so with two numbers already
// taken the first event here is #2. The sink's admission is held open to look at the generation
// before anything is published.
TEST(ContinuousIntakePipeline, SpeechEventsFollowTheAdmissionInOrder) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    // Events draw from the shared sequence, which another user has advanced.
    r.sequences->next("voice-input");
    r.sequences->next("voice-input");
    auto generation = co_await Access::open_generation(r.pipeline);
    co_await r.feed_all("c0", "c1", "c2", "c3");
    r.sink->admit_reached = std::make_shared<aio::Event>();
    r.sink->admit_gate = std::make_shared<aio::Event>();
    // Start confidences of 0.75 and 0.25, which reappear in the started events' metadata.
    r.vad().add({Vad::started(0, 0.75), Vad::at(1, "stopped"), Vad::started(2, 0.25), Vad::at(3, "stopped")});
    auto producer = Access::start_producer(r.pipeline, generation);

    co_await wait_event(r.sink->admit_reached);
    // Admission is asked with both markers taken, and before any event.
    EXPECT_TRUE(r.sink->events.empty());
    EXPECT_TRUE(generation->current_timing && generation->current_timing->snapshot().stages.vad_ms.has_value());
    EXPECT_EQ(generation->current_scope, r.sink->admitted.at(0));
    r.sink->admit_gate->set();
    co_await end_of(producer);
    EXPECT_EQ(outcome_of(producer), "");

    EXPECT_EQ(r.sink->log, (Texts{"admit t1", "speech.started voice-input/t1#2 metadata={\"confidence\":7.5E-1}",
                                  "speech.stopped voice-input/t1#3", "admit t2",
                                  "speech.started voice-input/t2#4 metadata={\"confidence\":2.5E-1}",
                                  "speech.stopped voice-input/t2#5"}));
    const auto& started = std::get<SpeechStartedEvent>(r.sink->events.at(0));
    // The started event's metadata is the voice-activity frame's metadata as it came, and the
    // stopped event carries none.
    EXPECT_EQ(started.metadata, r.vad().calls.at(0)->script.at(0).step.frame->envelope.metadata());
    EXPECT_TRUE(std::get<SpeechStoppedEvent>(r.sink->events.at(1)).metadata.empty());
    for (const auto& scope : r.sink->admitted) {
      EXPECT_EQ(scope.input_generation(), 1);
      EXPECT_EQ(scope.stream_id(), "voice-input");
    }
  }());
}

// A recognition running in the worker, whose task waits until cancelled.
std::shared_ptr<detail::Recognition> running_recognition(const WorkScope& scope, bool committed) {
  auto recognition = std::make_shared<detail::Recognition>(
      detail::Recognition{.scope = scope, .cancellation = std::make_shared<CancellationScope>()});
  recognition->task = aio::create_task(hang_forever());
  recognition->committed = committed;
  return recognition;
}

// An older turn's scope is the latest, it has a recognition running and an utterance waiting in
// the queue. A new start must drop that utterance without an event and make its own scope the
// latest. An uncommitted recognition is invalidated and cancelled, while a committed one stays
// valid and keeps running.
TEST(ContinuousIntakePipeline, ASpeechStartSupersedesOlderWork) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed recognition" : "uncommitted recognition");
    aio::run([](bool committed) -> aio::Coro<void> {
      Rig r;
      auto generation = co_await Access::open_generation(r.pipeline);
      // Drawn before the producer starts, this takes turn t1, so the new speech's events show t2.
      const auto older = r.identities->voice_turn("voice-input");
      generation->latest_scope = older;
      auto recognition = running_recognition(older, committed);
      generation->recognition = recognition;
      QueuedUtterance queued({.scope = older, .chunks = {chunk("q0")}});
      co_await generation->queue.put(std::move(queued));

      co_await r.feed_all("c0", "c1");
      auto release = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      r.vad().add({Vad::at(0, "started"), Vad::at(1, "stopped"), Vad::at(END, VadStep::gate_on(release, reached))});
      auto producer = Access::start_producer(r.pipeline, generation);
      co_await wait_event(reached);

      // The older queued utterance was dropped without an event; only the new one is queued.
      auto left = co_await generation->queue.close();
      EXPECT_EQ(texts_of(left), (std::vector<Texts>{{"C0", "C1"}}));
      EXPECT_EQ(r.sink->lines(), (Texts{"speech.started voice-input/t2#0", "speech.stopped voice-input/t2#1"}));
      EXPECT_EQ(generation->latest_scope, r.sink->admitted.at(0));
      EXPECT_EQ(recognition->valid, committed);
      EXPECT_EQ(recognition->cancellation->cancelled(), !committed);
      co_await aio::sleep(0);
      EXPECT_EQ(recognition->task.done(), !committed);
      if (!committed) {
        EXPECT_TRUE(recognition->task.cancelled());
      }
      // The committed recognition is still running, so the test ends it itself before the loop
      // closes.
      recognition->task.cancel();
      co_await recognition->task.ref().wait_done();
      release->set();
      co_await end_of(producer);
      EXPECT_EQ(outcome_of(producer), "");
    }(committed));
  }
}

// Opens a generation over an open microphone stream of three chunks, with speech from chunk 0 to
// chunk 1 and the owner's admission gated; returns once the admission is asked.
aio::Coro<aio::Task<void>> start_gated_admission(Rig& r, Access::Generation generation) {
  co_await r.feed_open("c0", "c1", "c2");
  r.sink->admit_reached = std::make_shared<aio::Event>();
  r.sink->admit_gate = std::make_shared<aio::Event>();
  r.vad().add({Vad::at(0, "started"), Vad::at(1, "stopped")});
  auto producer = Access::start_producer(r.pipeline, generation);
  co_await wait_event(r.sink->admit_reached);
  co_return producer;
}

// Detaching while admission is held makes the answer stale: nothing is published after "admit t1",
// and the producer still ends normally.
TEST(ContinuousIntakePipeline, AGenerationTurningStaleDuringAdmissionPublishesNothing) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    auto generation = co_await Access::open_generation(r.pipeline);
    auto producer = co_await start_gated_admission(r, generation);
    Access::detach(r.pipeline, generation);
    r.sink->admit_gate->set();
    co_await end_of(producer);
    // The producer ends normally at the next frame, or when the source's stream ends on the scope.
    EXPECT_EQ(outcome_of(producer), "");
    EXPECT_EQ(r.sink->log, (Texts{"admit t1"}));
    expect_cleaned_up(r, generation);
  }());
}

// With capacity 1 and a filler queued, the producer's put at the stop has to wait. Closing the
// backlog then refuses that put. A stale generation loses the utterance quietly, while a current
// one fails the producer.
TEST(ContinuousIntakePipeline, APutRefusedByAClosedBacklog) {
  struct Case {
    const char* name;
    bool stale;
    std::string outcome;
  };
  const Case cases[] = {
      {"after the generation turned stale: lost quietly", true, ""},
      {"while the generation is current: the producer fails", false, "StateError: utterance backlog is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([](Case c) -> aio::Coro<void> {
      Rig r(200, 1);
      auto generation = co_await Access::open_generation(r.pipeline);
      auto producer = co_await start_gated_admission(r, generation);
      // Fill the backlog with an utterance of the open turn, so the put at the stop waits.
      QueuedUtterance filler({.scope = r.sink->admitted.at(0), .chunks = {chunk("f0")}});
      co_await generation->queue.put(std::move(filler));
      r.sink->admit_gate->set();
      // Both speech events are out, so the producer is blocked in its put on the full backlog.
      co_await r.sink->wait_events(2);
      EXPECT_FALSE(producer.done());
      if (c.stale) Access::detach(r.pipeline, generation);
      auto dropped = co_await generation->queue.close();
      co_await end_of(producer);
      EXPECT_EQ(outcome_of(producer), c.outcome);
      EXPECT_EQ(texts_of(dropped), (std::vector<Texts>{{"f0"}}));
      expect_cleaned_up(r, generation);
      // Run only after the clean-up checks, so the generation was still current while the refused
      // put happened.
      if (!c.stale) Access::detach(r.pipeline, generation);
    }(c));
  }
}

struct ProducerOutcomeCase {
  const char* name;
  bool vad_fails;
  bool cancel;            // cancel the producer while the run waits at its first chunk
  bool cancel_in_close;   // cancel the producer while it closes the run (after a normal end)
  bool close_fails;
  std::string outcome;
};

// Fixes the precedence of outcomes. A body failure beats a clean-up failure, a clean-up failure
// replaces a normal end, and a clean-up failure also replaces a cancellation. A cancellation
// arriving during clean-up is kept like a clean-up failure. In every case the clean-up itself
// still ran in full.
TEST(ContinuousIntakePipeline, ProducerOutcome) {
  const ProducerOutcomeCase cases[] = {
      {"normal end", false, false, false, false, ""},
      {"a body failure", true, false, false, false, "EndpointFailure: vad broke"},
      {"a body failure wins over a cleanup failure", true, false, false, true, "EndpointFailure: vad broke"},
      {"a cleanup failure ends a normal end", false, false, false, true, "EndpointFailure: close failed"},
      {"cancelled", false, true, false, false, "Cancelled"},
      {"cancelled, and closing the run fails: the run's failure", false, true, false, true,
       "EndpointFailure: close failed"},
      {"a cancellation during the clean-up is held like a clean-up failure", false, false, true, false, "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run([](ProducerOutcomeCase c) -> aio::Coro<void> {
      Rig r;
      if (c.close_fails) r.stage->close_failure = std::make_exception_ptr(EndpointFailure("close failed"));
      if (c.cancel_in_close) {
        r.stage->close_reached = std::make_shared<aio::Event>();
        r.stage->close_gate = std::make_shared<aio::Event>();
      }
      auto generation = co_await Access::open_generation(r.pipeline);
      co_await r.feed_all("c0", "c1");
      auto reached = std::make_shared<aio::Event>();
      VadScript script;
      if (c.vad_fails) script.push_back(Vad::at(0, VadStep::fail(EndpointFailure("vad broke"))));
      // The gate's release event is never set, so the run waits at chunk 0 until the producer is
      // cancelled.
      if (c.cancel) script.push_back(Vad::at(0, VadStep::gate_on(std::make_shared<aio::Event>(), reached)));
      r.vad().add(std::move(script));
      auto producer = Access::start_producer(r.pipeline, generation);
      if (c.cancel) {
        co_await wait_event(reached);
        producer.cancel();
      }
      if (c.cancel_in_close) {
        // The stage reports reaching `close`, and the producer is cancelled while held there.
        co_await wait_event(r.stage->close_reached);
        producer.cancel();
      }
      co_await end_of(producer);
      EXPECT_EQ(outcome_of(producer), c.outcome);
      expect_cleaned_up(r, generation);
      Access::detach(r.pipeline, generation);
    }(c));
  }
}

// Breaks the stage contract one way: its stream takes one chunk, reports "speaking" and ends
// without closing its input.
struct InputLeftOpenVad final : protocols::VadStage {
  aio::AsyncGenerator<protocols::VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                                       std::shared_ptr<CancellationSignal>) override {
    return take_one(std::move(audio));
  }
  static aio::AsyncGenerator<protocols::VadStageFrame> take_one(aio::AsyncGenerator<AudioChunk> audio) {
    const auto chunk = co_await audio.next();
    // An empty input ends the stream with no frames.
    if (!chunk) co_return;
    auto frame = Vad::vad_frame("speaking");
    co_yield std::move(frame);
  }
};

// The stage left its input open, so the producer has to close the cleaned audio, and with it the
// single source stream, itself.
TEST(ContinuousIntakePipeline, TheProducerClosesTheCleanedAudioAStageLeftOpen) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    auto options = r.options(200, 8);
    options.vad = std::make_shared<InputLeftOpenVad>();
    ContinuousIntakePipeline pipeline(std::move(options));
    auto generation = co_await Access::open_generation(pipeline);
    co_await r.feed_open("c0", "c1");
    auto producer = Access::start_producer(pipeline, generation);
    co_await end_of(producer);
    EXPECT_EQ(outcome_of(producer), "");
    EXPECT_EQ(r.mic->streams.size(), 1u);
    for (const auto& stream : r.mic->streams) EXPECT_TRUE(stream->closed) << "the source's stream was dropped";
    EXPECT_FALSE(generation->pending_chunk);
    Access::detach(pipeline, generation);
  }());
}

// Without a prepared run, the producer fails before opening the source or the queue, so its
// clean-up has nothing to close.
TEST(ContinuousIntakePipeline, ProducerWithoutAPreparedRun) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    auto generation = co_await Access::open_generation(r.pipeline);
    generation->prepared_vad = nullptr;
    auto producer = Access::start_producer(r.pipeline, generation);
    co_await end_of(producer);
    EXPECT_EQ(outcome_of(producer), "StateError: prepared VAD run is unavailable");
    // Nothing was opened, so nothing was cleaned up.
    EXPECT_TRUE(r.mic->streams.empty());
    EXPECT_FALSE(generation->queue.closed());
    EXPECT_EQ(r.stage->runs.at(0)->close_calls, 0);
  }());
}


// ---- recognition, supervision, teardown and control ----

static_assert(std::is_base_of_v<controls::MicInputLifecycle, ContinuousIntakePipeline>);

// Awaits `coro` at most LIMIT seconds.
aio::Coro<void> within(aio::Coro<void> coro) { co_await aio::wait_for(std::move(coro), LIMIT); }

// Wrap member calls as coroutines so they can run as tasks; the pipeline must outlive those tasks.
aio::Coro<void> run_enable(ContinuousIntakePipeline* pipeline) { co_await pipeline->enable(); }
aio::Coro<void> run_disable(ContinuousIntakePipeline* pipeline) { co_await pipeline->disable(); }

// A few loop turns, for work that should not happen to show that it did not.
aio::Coro<void> turns(int n) {
  for (int i = 0; i < n; ++i) co_await aio::sleep(0);
}

std::size_t count_of(const Texts& log, const std::string& line) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

// How many source starts the log holds from line `from` on.
std::size_t starts_since(const Texts& log, std::size_t from) {
  return count_of(Texts(log.begin() + static_cast<long>(from), log.end()), "mic:start");
}

// Every task of a generation (and of its last recognition) has ended.
void expect_generation_ended(const Access::Generation& g) {
  for (const auto* task : {&g->worker_task, &g->producer_task, &g->supervisor_task}) {
    if (*task) {
      EXPECT_TRUE(task->done());
    }
  }
  EXPECT_EQ(g->recognition, nullptr);
}

// Frames at chunks 1/2 and 4/5. With the 200 ms window, the first utterance is "C0" of lead-in,
// then "C1" to "C2". After the second stop, "c3" lies outside the window, and the second utterance
// is "C3" to "C5". Five events close turn one: started, stopped, two partials and final. The final
// text " hello " is published and accepted as it came, untrimmed. The second final gets a
// transcript event but no accept line.
TEST(ContinuousIntakePipeline, TurnsArePublishedInOrder) {
  aio::run([]() -> aio::Coro<void> {
    Rig r;
    r.vad().add({Vad::at(1, "started"), Vad::at(2, "stopped"), Vad::at(4, "started"), Vad::at(5, "stopped")});
    r.asr->add({Asr::partial("he"), Asr::partial("hello"), Asr::final(" hello ")});
    r.asr->add({Asr::final("\xe3\x80\x80 ")});
    controls::MicInputLifecycle& lifecycle = r.pipeline;
    co_await lifecycle.enable();
    EXPECT_TRUE(lifecycle.enabled());
    const auto g = Access::active(r.pipeline);
    co_await r.feed_live("c0", "c1", "c2");
    co_await within(r.sink->wait_events(5));
    co_await r.feed_live("c3", "c4", "c5");
    co_await within(r.sink->wait_events(8));
    // A few turns, so an accept for the second turn would have shown if one were made.
    co_await turns(3);
    EXPECT_EQ(r.sink->log, (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                                  "transcript.partial voice-input/t1#2 text=he",
                                  "transcript.partial voice-input/t1#3 text=hello",
                                  "transcript.final voice-input/t1#4 text= hello  source=speech", "accept t1  hello ",
                                  "admit t2", "speech.started voice-input/t2#5", "speech.stopped voice-input/t2#6",
                                  "transcript.final voice-input/t2#7 text=\xe3\x80\x80  source=speech"}));
    // Each recognition got its utterance, lead-in first, under a scope of its own.
    EXPECT_EQ(texts_of(r.asr->calls.at(0)->chunks), (Texts{"C0", "C1", "C2"}));
    EXPECT_EQ(texts_of(r.asr->calls.at(1)->chunks), (Texts{"C3", "C4", "C5"}));
    // Recognition runs under a scope of its own, and that scope is left uncancelled after a normal
    // final.
    EXPECT_NE(r.asr->calls.at(0)->signal, g->cancellation);
    EXPECT_FALSE(r.asr->calls.at(0)->signal->cancelled());
    EXPECT_TRUE(r.sink->accepted.at(0).timing->snapshot().stages.asr_ms.has_value());
    EXPECT_EQ(r.sink->accepted.at(0).scope, r.sink->admitted.at(0));

    co_await lifecycle.disable();
    EXPECT_FALSE(lifecycle.enabled());
    // One source start and one stop for the whole session.
    EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop"}));
    expect_generation_ended(g);
    EXPECT_FALSE(r.pipeline.faulted());
  }());
}


// Waits until the sink's log holds `line`.
aio::Coro<void> until_logged(RecordingIntakeSink* sink, std::string line) {
  while (count_of(sink->log, line) == 0) co_await aio::sleep(0);
}

// Lines of the log after the first `from`.
Texts lines_after(const Texts& log, const std::string& from) {
  auto at = std::find(log.begin(), log.end(), from);
  return at == log.end() ? Texts{} : Texts(at + 1, log.end());
}

// A line belongs to `turn` when its id appears as "/t1#" in an event, or when it is an accept line
// that starts with "accept t1 ".
bool mentions(const std::string& line, const std::string& turn) {
  return line.find("/" + turn + "#") != std::string::npos || line.rfind("accept " + turn + " ", 0) == 0;
}

// ---- late results are inert; the latest speech wins ----

struct Gated {
  std::shared_ptr<aio::Event> gate = std::make_shared<aio::Event>();
  std::shared_ptr<aio::Event> reached = std::make_shared<aio::Event>();
};

// Speech over chunks 1-2 and 4-5; the first utterance is fed, then `between` runs, then the second.
aio::Coro<void> two_turns(Rig& r, Access::Generation* g) {
  r.vad().add({Vad::at(1, "started"), Vad::at(2, "stopped"), Vad::at(4, "started"), Vad::at(5, "stopped")});
  co_await r.pipeline.enable();
  *g = Access::active(r.pipeline);
  co_await r.feed_live("c0", "c1", "c2");
}

// Runs the first of two turns until its recognition reaches `held`'s gate (the ASR scripts are queued).
aio::Coro<Access::Generation> held_in_first_turn(Rig& r, const Gated& held) {
  Access::Generation g;
  co_await two_turns(r, &g);
  co_await within(wait_event(held.reached));
  co_return g;
}

using Scenario = aio::Coro<void> (*)(Rig&);
struct ScenarioCase {
  const char* name;
  Scenario run;
};

// Each scenario gets a fresh Rig and its own event loop.
void run_scenarios(const std::vector<ScenarioCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    aio::run(c.run(r));
  }
}

// A recognition is committed from its final frame on. Before that, a new start or a `disable`
// cancels it and nothing more of it is published. After that, a new start lets it finish,
// `disable` waits for it, and only `stop` cancels it. Frames arriving later are never published.
TEST(ContinuousIntakePipeline, LateResultsAreInert) {
  run_scenarios({
      {"a start while the first recognition waits for its final cancels it",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         // Held after a partial, before its final: uncommitted, so the second start cancels it,
         // and "one" never appears.
         r.asr->add({Asr::partial("a"), Asr::gate(held.gate, held.reached), Asr::final("one")});
         r.asr->add({Asr::final("two")});
         auto g = co_await held_in_first_turn(r, held);
         co_await r.feed_live("c3", "c4", "c5");
         co_await within(until_logged(r.sink.get(), "accept t2 two"));
         EXPECT_EQ(r.sink->log,
                   (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                          "transcript.partial voice-input/t1#2 text=a", "admit t2", "speech.started voice-input/t2#3",
                          "speech.stopped voice-input/t2#4", "transcript.final voice-input/t2#5 text=two source=speech",
                          "accept t2 two"}));
         EXPECT_TRUE(r.asr->calls.at(0)->ended);
         EXPECT_TRUE(r.asr->calls.at(0)->signal->cancelled());
         co_await r.pipeline.disable();
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
      {"a start after the first final lets it finish; its late frame ends it quietly",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         // The final comes before the gate, so the recognition is committed and the second start
         // must not cancel it. Its later partial closes the stream early and is never published.
         r.asr->add({Asr::final("one"), Asr::gate(held.gate, held.reached), Asr::partial("late")});
         r.asr->add({Asr::final("two")});
         auto g = co_await held_in_first_turn(r, held);
         co_await r.feed_live("c3", "c4", "c5");
         co_await within(r.sink->wait_events(5));
         co_await turns(3);
         EXPECT_FALSE(r.asr->calls.at(0)->signal->cancelled());
         held.gate->set();
         co_await within(until_logged(r.sink.get(), "accept t2 two"));
         EXPECT_EQ(r.sink->log,
                   (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1",
                          "transcript.final voice-input/t1#2 text=one source=speech", "accept t1 one", "admit t2",
                          "speech.started voice-input/t2#3", "speech.stopped voice-input/t2#4",
                          "transcript.final voice-input/t2#5 text=two source=speech", "accept t2 two"}));
         EXPECT_TRUE(r.asr->calls.at(0)->closed_early);
         co_await r.pipeline.disable();
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
      {"a stream that ignores its cancellation and keeps yielding publishes nothing more",
       [](Rig& r) -> aio::Coro<void> {
         // The stream keeps yielding after its cancellation. After "admit t2" nothing mentions t1,
         // and the pipeline stopped reading before the double's repeat cap.
         r.asr->add({Asr::partial("a"), Asr::repeat(Asr::asr_frame("again", true, false))});
         r.asr->add({Asr::final("two")});
         Access::Generation g;
         co_await two_turns(r, &g);
         co_await within(r.sink->wait_events(3));
         co_await r.feed_live("c3", "c4", "c5");
         co_await within(until_logged(r.sink.get(), "accept t2 two"));
         for (const auto& line : lines_after(r.sink->log, "admit t2")) EXPECT_FALSE(mentions(line, "t1")) << line;
         EXPECT_TRUE(r.asr->calls.at(0)->closed_early);
         EXPECT_LT(r.asr->calls.at(0)->yielded, kelmo::testing::REPEAT_LIMIT);
         co_await r.pipeline.disable();
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
      {"an utterance taken after its turn was superseded is dropped unmarked",
       [](Rig& r) -> aio::Coro<void> {
         // The utterance's scope is new but not the generation's latest, so the worker takes it
         // and drops it. There is no recognition and no sink call, and its timing clock is never
         // read, so the turn is not even marked.
         r.vad().add({});
         co_await r.pipeline.enable();
         auto g = Access::active(r.pipeline);
         auto reads = std::make_shared<int>(0);
         // The comma expression counts the read, then returns 1.0.
         telemetry::TurnTimingOptions options{.turn_id = "old", .clock = [reads] { return ++*reads, 1.0; }};
         QueuedUtterance stale({.scope = r.identities->voice_turn("voice-input"),
                                .chunks = {chunk("q0")},
                                .timing = std::make_shared<telemetry::TurnTiming>(std::move(options))});
         co_await g->queue.put(std::move(stale));
         co_await turns(5);
         EXPECT_EQ(g->queue.qsize(), 0u);
         EXPECT_EQ(*reads, 0);
         EXPECT_TRUE(r.asr->calls.empty());
         EXPECT_TRUE(r.sink->log.empty());
         co_await r.pipeline.disable();
         expect_generation_ended(g);
       }},
      {"disable cancels an uncommitted recognition",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         r.asr->add({Asr::gate(held.gate, held.reached), Asr::final("one")});
         auto g = co_await held_in_first_turn(r, held);
         co_await r.pipeline.disable();
         EXPECT_EQ(r.sink->log,
                   (Texts{"admit t1", "speech.started voice-input/t1#0", "speech.stopped voice-input/t1#1"}));
         EXPECT_TRUE(r.asr->calls.at(0)->ended);
         EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop"}));
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
      {"disable waits for a committed recognition, which publishes nothing more",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         // Held after the final: `disable` must wait for it without cancelling. After release, the
         // late partial publishes nothing, so the log still ends with the accept.
         r.asr->add({Asr::final("one"), Asr::gate(held.gate, held.reached), Asr::partial("late")});
         auto g = co_await held_in_first_turn(r, held);
         auto disabling = aio::create_task(run_disable(&r.pipeline));
         co_await turns(5);
         EXPECT_FALSE(disabling.done());
         EXPECT_FALSE(r.asr->calls.at(0)->signal->cancelled());
         held.gate->set();
         co_await end_of(disabling);
         EXPECT_EQ(outcome_of(disabling), "");
         EXPECT_EQ(r.sink->log.back(), "accept t1 one");
         EXPECT_TRUE(r.asr->calls.at(0)->ended);
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
      {"stop cancels a committed recognition",
       [](Rig& r) -> aio::Coro<void> {
         // Unlike `disable`, `stop` cancels even a committed recognition.
         Gated held;
         r.asr->add({Asr::final("one"), Asr::gate(held.gate, held.reached), Asr::partial("late")});
         auto g = co_await held_in_first_turn(r, held);
         co_await within(r.pipeline.stop());
         EXPECT_EQ(r.sink->log.back(), "accept t1 one");
         EXPECT_TRUE(r.asr->calls.at(0)->ended);
         EXPECT_TRUE(r.asr->calls.at(0)->signal->cancelled());
         EXPECT_TRUE(r.pipeline.stopped());
         EXPECT_FALSE(r.pipeline.faulted());
         expect_generation_ended(g);
       }},
  });
}

// ---- a fault ends voice input for good ----

struct FaultCase {
  const char* name;
  void (*setup)(Rig&, std::exception_ptr injected);
  Texts feed;
  std::string failure;
  // When true, the recorded failure must be the injected object itself, not a wrapper or copy.
  bool is_injected = false;  // the recorded failure is the injected object itself
  bool by_disable = false;   // the fault surfaces in a disable's teardown
  bool finish = false;       // the microphone stream ends after the chunks
};

// Speech from chunk 0 to chunk 1, so the two chunks fed make one utterance.
void speech(Rig& r) { r.vad().add({Vad::at(0, "started"), Vad::at(1, "stopped")}); }
void speech_then(Rig& r, AsrScript script) {
  speech(r);
  r.asr->add(std::move(script));
}

// The early waiter is created before `enable`, so the very first failure recorded is the one
// checked. Once faulted, `enable` and `disable` are refused with the failure as cause, and nothing
// more is published. The source has been stopped. A source stop that failed stays owed until
// `stop` makes it.
aio::Coro<void> run_fault(Rig& r, const FaultCase& c) {
  const auto injected = std::make_exception_ptr(EndpointFailure("injected"));
  c.setup(r, injected);
  auto early = aio::create_task(wait_failure_of(&r.pipeline));
  co_await r.pipeline.enable();
  const auto g = Access::active(r.pipeline);
  co_await r.feed_texts(c.feed);
  if (c.finish) r.mic->finish();
  std::exception_ptr raised;
  if (c.by_disable) {
    try {
      co_await r.pipeline.disable();
    } catch (...) {
      raised = std::current_exception();
    }
  }
  // Bounded by `LIMIT`, so a fault that never arrives fails the case instead of hanging it.
  const auto failure = co_await aio::wait_for(early, LIMIT);
  const auto events_then = r.sink->events.size();
  EXPECT_EQ(outcome_of(failure), c.failure);
  if (c.is_injected) {
    EXPECT_EQ(failure, injected);
  }
  if (c.by_disable) {
    EXPECT_EQ(raised, failure);
  }
  EXPECT_EQ(co_await r.pipeline.wait_failure(), failure);
  EXPECT_FALSE(r.pipeline.enabled());
  EXPECT_TRUE(r.pipeline.faulted());
  EXPECT_EQ(r.mic->log->back(), "mic:stop");
  for (const bool enable : {true, false}) {
    try {
      if (enable) {
        co_await r.pipeline.enable();
      } else {
        co_await r.pipeline.disable();
      }
      ADD_FAILURE() << "a faulted pipeline was switched";
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "intake pipeline is faulted");
      EXPECT_EQ(error.cause(), failure);
    }
  }
  // Gives any stray task time to publish, which must not happen after the fault.
  co_await turns(5);
  EXPECT_EQ(r.sink->events.size(), events_then);
  // A failed source stop stays owed, and `stop` makes it.
  const bool stop_owed = r.mic->fail_stop;
  r.mic->fail_stop = false;
  co_await r.pipeline.stop();
  EXPECT_TRUE(r.pipeline.stopped());
  // A failed stop is logged too, so an owed stop shows as a second "mic:stop".
  EXPECT_EQ(count_of(*r.mic->log, "mic:stop"), stop_owed ? 2u : 1u);
  expect_generation_ended(g);
  for (const auto& call : r.asr->calls) EXPECT_TRUE(call->ended);
}

// Each row injects a failure at one place: voice activity, near end, admission, publishing,
// recognizer contract, recognizer stream, acceptance, or a `disable`'s teardown. When an ASR frame
// breaks a rule after the final, the rule's message wins over the after-final message. Input that
// simply ends while enabled is itself a fault.
TEST(ContinuousIntakePipeline, AFaultEndsVoiceInputForGood) {
  using E = std::exception_ptr;
  const Texts two = {"c0", "c1"};
  const FaultCase cases[] = {
      {"the voice-activity run fails",
       [](Rig& r, E e) { r.vad().add({Vad::at(0, VadStep::fail_with(e))}); }, two, "EndpointFailure: injected", true},
      {"near-end processing throws", [](Rig& r, E) { r.vad().add({}); }, {"c0", "xx"},
       "EndpointFailure: near end failed"},
      {"the admission throws",
       [](Rig& r, E e) {
         speech(r);
         r.sink->admit_failure = e;
       },
       two, "EndpointFailure: injected", true},
      {"publishing throws",
       [](Rig& r, E e) {
         speech(r);
         r.sink->publish_failure = e;
       },
       two, "EndpointFailure: injected", true},
      {"an ASR frame of another kind",
       [](Rig& r, E) { speech_then(r, {Asr::frame(Asr::asr_frame("x", false, true, "llm"))}); }, two,
       "TypeError: ASR stage must emit asr frames"},
      {"an ASR frame with both flags",
       [](Rig& r, E) { speech_then(r, {Asr::frame(Asr::asr_frame("x", true, true))}); }, two,
       "TypeError: ASR frame must be exactly partial or final"},
      {"an ASR frame with neither flag",
       [](Rig& r, E) { speech_then(r, {Asr::frame(Asr::asr_frame("x", false, false))}); }, two,
       "TypeError: ASR frame must be exactly partial or final"},
      {"a frame after the final", [](Rig& r, E) { speech_then(r, {Asr::final("a"), Asr::partial("b")}); }, two,
       "TypeError: ASR stage emitted a frame after final"},
      {"a frame after the final that breaks a rule: the rule's message",
       [](Rig& r, E) { speech_then(r, {Asr::final("a"), Asr::frame(Asr::asr_frame("b", true, false, "llm"))}); },
       two, "TypeError: ASR stage must emit asr frames"},
      {"an ASR stream without a final", [](Rig& r, E) { speech_then(r, {Asr::partial("a")}); }, two,
       "TypeError: ASR stage ended without a final frame"},
      {"the ASR stream fails", [](Rig& r, E e) { speech_then(r, {Asr::partial("a"), kelmo::testing::AsrStep::fail_with(e)}); }, two,
       "EndpointFailure: injected", true},
      {"accept_assistant throws",
       [](Rig& r, E e) {
         speech_then(r, {Asr::final("hi")});
         r.sink->accept_failure = e;
       },
       two, "EndpointFailure: injected", true},
      {"both tasks end normally", [](Rig& r, E) { r.vad().add({}); }, two,
       "StateError: input generation ended unexpectedly", false, false, true},
      {"disable: closing the run fails",
       [](Rig& r, E e) {
         r.vad().add({});
         r.stage->close_failure = e;
       },
       {}, "EndpointFailure: injected", true, true},
      {"disable: stopping the source fails",
       [](Rig& r, E) {
         r.vad().add({});
         r.mic->fail_stop = true;
       },
       {}, "EndpointFailure: mic stop failed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    try {
      aio::run(run_fault(r, c));
    } catch (const aio::Cancelled&) {
      ADD_FAILURE() << "cancelled";
    }
  }
}

// ---- control ----

void expect_refused(const std::exception_ptr& failure, const std::string& message) {
  EXPECT_EQ(outcome_of(failure), "StateError: " + message);
}

// Returns the call's exception, or null when it completed.
aio::Coro<std::exception_ptr> failure_of_call(aio::Coro<void> call) {
  try {
    co_await std::move(call);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Covers `disable`, `stop` and caller cancellation while the run is being prepared, concurrent
// `enable` calls, failing preparation and source start with an owed stop, and repeated `stop`. A
// preparation or source start that fails leaves the pipeline idle and unfaulted, while a failing
// stop at `stop` faults it.
TEST(ContinuousIntakePipeline, Control) {
  run_scenarios({
      {"disable while the run is prepared: the preparation ends normally",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         r.stage->prepare_gate = held.gate;
         r.stage->prepare_reached = held.reached;
         auto enabling = aio::create_task(run_enable(&r.pipeline));
         co_await wait_event(held.reached);
         auto disabling = aio::create_task(run_disable(&r.pipeline));
         co_await turns(1);
         // One loop turn is enough for the `disable` to cancel the preparation's signal.
         EXPECT_TRUE(r.stage->prepare_signals.at(0)->cancelled());
         held.gate->set();
         co_await end_of(enabling);
         co_await end_of(disabling);
         EXPECT_EQ(outcome_of(enabling), "");
         EXPECT_EQ(outcome_of(disabling), "");
         EXPECT_TRUE(r.mic->log->empty());
         EXPECT_EQ(r.stage->runs.at(0)->close_calls, 1);
         EXPECT_FALSE(r.pipeline.enabled());
         EXPECT_FALSE(r.pipeline.faulted());
         // No window opens, so the guard was left disarmed for the abandoned generation.
         r.guard->playback_started();
         EXPECT_FALSE(r.guard->guarded());
       }},
      {"disable while the run is prepared: the preparation ends cancelled",
       [](Rig& r) -> aio::Coro<void> {
         r.stage->prepare_until_signal = true;
         auto enabling = aio::create_task(run_enable(&r.pipeline));
         co_await turns(2);
         co_await within(r.pipeline.disable());
         co_await end_of(enabling);
         EXPECT_EQ(outcome_of(enabling), "");
         EXPECT_TRUE(r.mic->log->empty());
         EXPECT_TRUE(r.stage->runs.empty());
         EXPECT_FALSE(r.pipeline.enabled());
         EXPECT_FALSE(r.pipeline.faulted());
       }},
      {"stop while the run is prepared",
       [](Rig& r) -> aio::Coro<void> {
         r.stage->prepare_until_signal = true;
         auto enabling = aio::create_task(run_enable(&r.pipeline));
         co_await turns(2);
         co_await within(r.pipeline.stop());
         co_await end_of(enabling);
         EXPECT_EQ(outcome_of(enabling), "");
         EXPECT_TRUE(r.mic->log->empty());
         EXPECT_TRUE(r.pipeline.stopped());
         expect_refused(co_await failure_of_call(r.pipeline.enable()), "stopped intake pipeline cannot be enabled");
         expect_refused(co_await failure_of_call(r.pipeline.disable()), "stopped intake pipeline cannot be disabled");
       }},
      {"the caller of enable is cancelled while the run is prepared",
       [](Rig& r) -> aio::Coro<void> {
         r.stage->hang_prepare = true;
         auto enabling = aio::create_task(run_enable(&r.pipeline));
         co_await turns(2);
         enabling.cancel();
         co_await end_of(enabling);
         EXPECT_EQ(outcome_of(enabling), "Cancelled");
         EXPECT_FALSE(r.pipeline.enabled());
         EXPECT_FALSE(r.pipeline.faulted());
         EXPECT_TRUE(r.stage->prepare_signals.at(0)->cancelled());
         r.stage->hang_prepare = false;
         r.vad().add({});
         co_await r.pipeline.enable();
         // The cancelled opening had already drawn number 1, so the next one is 2.
         EXPECT_EQ(r.pipeline.input_generation(), 2);
         co_await r.pipeline.disable();
       }},
      {"the caller of enable is cancelled as a disable cancels the opening: the cancellation is raised",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         r.stage->prepare_gate = held.gate;
         r.stage->prepare_reached = held.reached;
         auto enabling = aio::create_task(run_enable(&r.pipeline));
         co_await wait_event(held.reached);
         auto disabling = aio::create_task(run_disable(&r.pipeline));
         enabling.cancel();
         co_await end_of(enabling);
         co_await end_of(disabling);
         EXPECT_EQ(outcome_of(enabling), "Cancelled");
         EXPECT_EQ(outcome_of(disabling), "");
         EXPECT_TRUE(r.mic->log->empty());
         EXPECT_FALSE(r.pipeline.enabled());
         EXPECT_FALSE(r.pipeline.faulted());
       }},
      {"two enables at once: the second does nothing",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         r.stage->prepare_gate = held.gate;
         r.stage->prepare_reached = held.reached;
         r.vad().add({});
         auto first = aio::create_task(run_enable(&r.pipeline));
         auto second = aio::create_task(run_enable(&r.pipeline));
         co_await wait_event(held.reached);
         held.gate->set();
         co_await end_of(first);
         co_await end_of(second);
         // The second call finds an opening under way and returns without drawing a generation or
         // preparing again.
         EXPECT_EQ(outcome_of(second), "");
         EXPECT_EQ(r.pipeline.input_generation(), 1);
         EXPECT_EQ(r.identities->input_generation(), 1);
         EXPECT_EQ(r.stage->prepare_signals.size(), 1u);
         co_await r.pipeline.disable();
       }},
      {"two enables at once: the first fails, the second opens the next generation",
       [](Rig& r) -> aio::Coro<void> {
         Gated held;
         r.stage->prepare_gate = held.gate;
         r.stage->prepare_reached = held.reached;
         r.stage->prepare_failures = {std::make_exception_ptr(EndpointFailure("prepare failed")), nullptr};
         r.vad().add({});
         auto first = aio::create_task(run_enable(&r.pipeline));
         auto second = aio::create_task(run_enable(&r.pipeline));
         co_await wait_event(held.reached);
         held.gate->set();
         co_await end_of(first);
         co_await end_of(second);
         EXPECT_EQ(outcome_of(first), "EndpointFailure: prepare failed");
         EXPECT_EQ(outcome_of(second), "");
         // The failed opening used number 1; the second call then opened generation 2 and started
         // the source once.
         EXPECT_EQ(r.pipeline.input_generation(), 2);
         EXPECT_EQ(*r.mic->log, (Texts{"mic:start"}));
         co_await r.pipeline.disable();
       }},
      {"a failing preparation leaves the pipeline idle and unfaulted",
       [](Rig& r) -> aio::Coro<void> {
         const auto injected = std::make_exception_ptr(EndpointFailure("prepare failed"));
         r.stage->prepare_failures = {injected};
         EXPECT_EQ(co_await failure_of_call(r.pipeline.enable()), injected);
         EXPECT_FALSE(r.pipeline.enabled());
         EXPECT_FALSE(r.pipeline.faulted());
         EXPECT_TRUE(r.mic->log->empty());
         r.guard->playback_started();
         EXPECT_FALSE(r.guard->guarded());
         r.vad().add({});
         co_await r.pipeline.enable();
         EXPECT_EQ(r.pipeline.input_generation(), 2);
         co_await r.pipeline.disable();
       }},
      {"a failing source start is stopped; a failing stop after it stays owed",
       [](Rig& r) -> aio::Coro<void> {
         r.mic->fail_start = true;
         EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.enable())), "EndpointFailure: mic start failed");
         EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop"}));
         EXPECT_EQ(r.stage->runs.at(0)->close_calls, 1);
         EXPECT_FALSE(r.pipeline.faulted());
         r.mic->fail_stop = true;
         // This time the clean-up stop fails as well, so a stop is now owed, though the pipeline
         // is still not faulted.
         EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.enable())), "EndpointFailure: mic start failed");
         EXPECT_FALSE(r.pipeline.faulted());
         r.mic->fail_start = false;
         r.mic->fail_stop = false;
         co_await r.pipeline.disable();  // nothing active: the owed stop is left
         EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop", "mic:start", "mic:stop"}));
         r.vad().add({});
         co_await r.pipeline.enable();
         EXPECT_EQ(r.pipeline.input_generation(), 3);
         // The owed stop is made first, then the source starts for generation 3, which follows the
         // two failed openings.
         EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop", "mic:start", "mic:stop", "mic:stop", "mic:start"}));
         co_await r.pipeline.enable();  // already enabled: nothing
         EXPECT_EQ(r.identities->input_generation(), 3);
         co_await r.pipeline.disable();
       }},
      {"stop: repeated, and again while its source stop is owed",
       [](Rig& r) -> aio::Coro<void> {
         r.vad().add({});
         co_await r.pipeline.enable();
         r.mic->fail_stop = true;
         EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.stop())), "EndpointFailure: mic stop failed");
         EXPECT_TRUE(r.pipeline.stopped());
         EXPECT_TRUE(r.pipeline.faulted());
         EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.stop())), "EndpointFailure: mic stop failed");
         r.mic->fail_stop = false;
         co_await r.pipeline.stop();
         co_await r.pipeline.stop();
         // Two failed stops plus one that succeeded; the last `stop` had nothing left to do.
         EXPECT_EQ(count_of(*r.mic->log, "mic:stop"), 3u);
         // Stopped comes before faulted.
         expect_refused(co_await failure_of_call(r.pipeline.enable()), "stopped intake pipeline cannot be enabled");
         expect_refused(co_await failure_of_call(r.pipeline.disable()), "stopped intake pipeline cannot be disabled");
       }},
  });
}

// The first step of a stop (`begin_stop`) at every pass of an `enable`, with a source whose start
// completes at once and one whose start waits until cancelled: from then on the source is never
// started, the `enable` is refused or ends without a generation, `disable` is refused, and the
// `stop` that follows stops the source exactly when its start was called.
TEST(ContinuousIntakePipeline, AStopsFirstStepAtEveryPassOfAnEnable) {
  for (const bool held_start : {false, true}) {
    // A held start never completes: its passes are swept up to well past the start's call.
    bool enabled_before = false;
    const int last = held_start ? 8 : 40;
    for (int k = 0; k <= last && !enabled_before; ++k) {
      SCOPED_TRACE(std::string(held_start ? "held" : "instant") + " start, stop at pass " + std::to_string(k));
      Rig r;
      if (held_start) r.mic->start_gate = std::make_shared<aio::Event>();
      aio::run([](Rig& r, int k, bool& enabled_before) -> aio::Coro<void> {
        r.vad().add({});
        auto enabling = aio::create_task(run_enable(&r.pipeline));
        co_await turns(k);
        // Enabled counts only once the producer task exists, meaning the opening got all the way
        // through.
        enabled_before = r.pipeline.enabled() && Access::active(r.pipeline)->producer_task;
        r.pipeline.begin_stop();
        const auto at_stop = r.mic->log->size();
        co_await end_of(enabling);
        const auto enabled = outcome_of(enabling);
        EXPECT_TRUE(enabled.empty() || enabled == "StateError: stopped intake pipeline cannot be enabled") << enabled;
        expect_refused(co_await failure_of_call(r.pipeline.disable()), "stopped intake pipeline cannot be disabled");
        co_await within(r.pipeline.stop());
        EXPECT_EQ(starts_since(*r.mic->log, at_stop), 0u) << "the source was started after the stop began";
        // Either the source was never started, or it was started once and stopped once.
        const Texts expected = r.mic->log->empty() ? Texts{} : Texts{"mic:start", "mic:stop"};
        EXPECT_EQ(*r.mic->log, expected);
        EXPECT_FALSE(r.pipeline.enabled());
        EXPECT_FALSE(r.pipeline.faulted());
        // Every run prepared by the sweep is closed, whatever pass the stop hit.
        for (const auto& run : r.stage->runs) EXPECT_GE(run->close_calls, 1);
      }(r, k, enabled_before));
    }
    EXPECT_NE(enabled_before, held_start) << "an instant enable completes before the last pass, a held one never";
  }
}

// The first step of a switch-off (`begin_disable`) at every pass of an `enable` asked for before it,
// with a source whose start completes at once, one whose start waits until cancelled, and one that
// on cancellation first releases what it half-opened: from then on the source is never started, a
// running start is cancelled once (its release is not interrupted), and the `enable` either
// completed first or raises the cancellation. The ended generation is torn down by the `disable`
// that follows, or by the next `enable`, stopping the source exactly when its start was called; the
// pipeline then opens anew.
TEST(ContinuousIntakePipeline, ASwitchOffsFirstStepEndsAnEnableAskedForBeforeIt) {
  enum class Start { instant, held, releasing };
  for (const auto start : {Start::instant, Start::held, Start::releasing}) {
    for (const bool torn_down_by_enable : {false, true}) {
      bool enabled_before = false;
      const int last = start == Start::instant ? 40 : 15;
      for (int k = 0; k <= last && !enabled_before; ++k) {
        SCOPED_TRACE(std::to_string(static_cast<int>(start)) + " start, switch-off at pass " + std::to_string(k) +
                     (torn_down_by_enable ? ", torn down by enable" : ", torn down by disable"));
        Rig r;
        if (start != Start::instant) r.mic->start_gate = std::make_shared<aio::Event>();
        if (start == Start::releasing) r.mic->release_seconds = 0.02;
        aio::run([](Rig& r, int k, bool by_enable, bool releasing, bool& enabled_before) -> aio::Coro<void> {
          // One script per generation: the one ended here and the one opened anew.
          r.vad().add({});
          r.vad().add({});
          auto enabling = aio::create_task(r.pipeline.enable());
          co_await turns(k);
          enabled_before = r.pipeline.enabled() && Access::active(r.pipeline)->producer_task;
          r.pipeline.begin_disable();
          const auto at_switch_off = r.mic->log->size();
          co_await end_of(enabling);
          const auto enabled = outcome_of(enabling);
          EXPECT_EQ(enabled, enabled_before ? "" : "Cancelled");
          EXPECT_EQ(starts_since(*r.mic->log, at_switch_off), 0u) << "the source was started after the switch-off";
          // Opening the gate lets the next generation's start complete.
          if (r.mic->start_gate) r.mic->start_gate->set();
          if (!by_enable) {
            co_await within(r.pipeline.disable());
            EXPECT_FALSE(r.pipeline.enabled());
            co_await within(r.pipeline.enable());
          } else if (!enabled_before) {
            co_await within(r.pipeline.enable());
          }
          EXPECT_TRUE(r.pipeline.enabled());
          EXPECT_FALSE(r.pipeline.faulted());
          // The first start, when it was called: released when cancelled, stopped unless it opened the
          // generation still running; then the start of the generation opened anew.
          const bool kept = enabled_before && by_enable;
          Texts expected;
          if (at_switch_off > 0) {
            expected.push_back("mic:start");
            if (releasing) expected.push_back("mic:released");
            if (!kept) expected.push_back("mic:stop");
          }
          if (!kept) expected.push_back("mic:start");
          EXPECT_EQ(*r.mic->log, expected);
          EXPECT_EQ(count_of(*r.mic->log, "mic:release interrupted"), 0u) << "a start was cancelled twice";
          co_await within(r.pipeline.stop());
        }(r, k, torn_down_by_enable, start == Start::releasing, enabled_before));
      }
      EXPECT_NE(enabled_before, start != Start::instant) << "an instant enable completes before the last pass";
    }
  }
}

// An `enable` that owes the source a stop (an earlier open's clean-up stop failed) and is switched off
// while that stop runs opens nothing: it raises the cancellation, and the next `enable`, with no
// `disable` between, opens the source.
TEST(ContinuousIntakePipeline, ASwitchOffDuringAnOwedStopEndsTheEnableBeforeItOpens) {
  Rig r;
  aio::run([](Rig& r) -> aio::Coro<void> {
    r.mic->fail_start = true;
    EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.enable())), "EndpointFailure: mic start failed");
    r.mic->fail_stop = true;
    EXPECT_EQ(outcome_of(co_await failure_of_call(r.pipeline.enable())), "EndpointFailure: mic start failed");
    r.mic->fail_start = false;
    r.mic->fail_stop = false;
    r.mic->stop_gate = std::make_shared<aio::Event>();
    const auto before = r.mic->log->size();
    auto enabling = aio::create_task(r.pipeline.enable());
    while (r.mic->log->size() == before) co_await aio::sleep(0);
    // The owed stop is the first thing the new `enable` does.
    EXPECT_EQ(r.mic->log->back(), "mic:stop") << "the owed stop is made first";
    r.pipeline.begin_disable();
    r.mic->stop_gate->set();
    co_await end_of(enabling);
    EXPECT_EQ(outcome_of(enabling), "Cancelled");
    EXPECT_FALSE(r.pipeline.enabled());
    EXPECT_EQ(starts_since(*r.mic->log, before), 0u) << "the source was started after the switch-off";
    r.vad().add({});
    co_await within(r.pipeline.enable());
    EXPECT_TRUE(r.pipeline.enabled());
    // The `enable` after it opens the source exactly once.
    EXPECT_EQ(starts_since(*r.mic->log, before), 1u);
    co_await within(r.pipeline.stop());
  }(r));
}

// Cancels `task` in its own first step, one loop turn after it was created.
aio::Coro<void> cancel_at_first_step(aio::TaskRef task) {
  task.cancel();
  co_return;
}

// Polls until the run has been closed, for a second at most.
aio::Coro<bool> closed_soon(std::shared_ptr<kelmo::testing::ScriptedPreparedVadRun> run) {
  const double deadline = aio::get_running_loop().time() + 1.0;
  while (run->close_calls == 0 && aio::get_running_loop().time() < deadline) co_await aio::sleep(0.001);
  co_return run->close_calls > 0;
}

// The caller of stop or disable is cancelled before the generation's tasks have had a first step, so
// the producer never runs to close the run: the teardown's own close still does, after the
// cancelled call has returned.
TEST(ContinuousIntakePipeline, ACallerCancelledRightAfterEnableStillClosesTheRun) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "disable");
    Rig r;
    aio::run([](Rig& r, bool stop) -> aio::Coro<void> {
      r.vad().add({});
      co_await r.pipeline.enable();
      // The task running this coroutine, which the helper cancels from its first step.
      const aio::TaskRef caller = *aio::current_task();
      aio::create_task(cancel_at_first_step(caller));
      aio::Coro<void> call = stop ? r.pipeline.stop() : r.pipeline.disable();
      EXPECT_EQ(outcome_of(co_await failure_of_call(std::move(call))), "Cancelled");
      // Takes back the cancellation request, so this coroutine can go on awaiting.
      caller.uncancel();
      const bool closed = co_await closed_soon(r.stage->runs.at(0));
      EXPECT_TRUE(closed);
      // Closed exactly once, by the teardown's own close; the producer never ran to close it as
      // well.
      EXPECT_EQ(r.stage->runs.at(0)->close_calls, 1);
      EXPECT_FALSE(r.pipeline.faulted());
      // The source's stop stays owed and the next stop makes it.
      co_await within(r.pipeline.stop());
      EXPECT_EQ(*r.mic->log, (Texts{"mic:start", "mic:stop"}));
    }(r, stop));
  }
}

// ---- a disable at every loop turn of a session ----

struct SweepResult {
  bool gen1_complete = false;
};

// Runs a two-turn session and disables after k loop turns. Whatever turn the disable hits, nothing
// is published after it, each turn is accepted at most once and only right after its final, and
// the pipeline opens generation 2 and runs normally.
aio::Coro<SweepResult> disable_at_turn(Rig& r, int k) {
  r.vad().add({Vad::at(1, "started"), Vad::at(2, "stopped"), Vad::at(4, "started"), Vad::at(5, "stopped")});
  r.asr->add({Asr::partial("o"), Asr::final("one")});
  r.asr->add({Asr::partial("t"), Asr::final("two")});
  co_await r.pipeline.enable();
  const auto g1 = Access::active(r.pipeline);
  co_await r.feed_live("c0", "c1", "c2", "c3", "c4", "c5");
  co_await turns(k);
  co_await r.pipeline.disable();
  const auto after_disable = r.sink->log;
  co_await turns(5);
  EXPECT_EQ(r.sink->log, after_disable) << "published after disable";
  // accept_assistant at most once per turn, and only after its final event.
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < r.sink->log.size(); ++i) {
    const auto& line = r.sink->log[i];
    if (line.rfind("accept ", 0) != 0) continue;
    // "accept " is seven characters, so the turn id runs from index 7 to the next space.
    const auto turn = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), turn), 0) << line;
    accepted.push_back(turn);
    EXPECT_TRUE(i > 0 && r.sink->log[i - 1].rfind("transcript.final voice-input/" + turn + "#", 0) == 0) << line;
  }
  EXPECT_EQ(r.mic->log->back(), "mic:stop");
  expect_generation_ended(g1);
  for (const auto& call : r.asr->calls) EXPECT_TRUE(call->ended);
  EXPECT_FALSE(r.pipeline.faulted());
  // Complete once the second turn's transcript reached the owner (the first may have been superseded).
  SweepResult result{.gen1_complete = r.sink->admitted.size() == 2 &&
                                      count_of(accepted, r.sink->admitted[1].turn_id()) == 1};

  // Generation 2 runs normally.
  r.vad().scripts.clear();
  r.asr->scripts.clear();
  r.vad().add({Vad::at(0, "started"), Vad::at(1, "stopped")});
  r.asr->add({Asr::final("again")});
  co_await r.pipeline.enable();
  EXPECT_EQ(r.pipeline.input_generation(), 2);
  const auto g2 = Access::active(r.pipeline);
  const auto events_before = r.sink->events.size();
  co_await r.feed_live("d0", "d1");
  // Started, stopped and final make three events; the following turns give the accept time to
  // arrive.
  co_await within(r.sink->wait_events(events_before + 3));
  co_await turns(2);
  EXPECT_EQ(r.sink->accepted.back().text, "again");
  EXPECT_EQ(r.sink->accepted.back().scope.input_generation(), 2);
  co_await r.pipeline.disable();
  expect_generation_ended(g2);
  EXPECT_FALSE(r.pipeline.faulted());
  co_return result;
}

// Moves the disable one loop turn later each pass, up to 500 passes, until the session has
// completed three times in a row, after which later disables only land on a finished session.
TEST(ContinuousIntakePipeline, DisableAtEveryTurnOfASession) {
  int complete_in_a_row = 0;
  int k = 0;
  for (; k < 500 && complete_in_a_row < 3; ++k) {
    SCOPED_TRACE("disable at turn " + std::to_string(k));
    Rig r;
    const auto result = aio::run(disable_at_turn(r, k));
    complete_in_a_row = result.gen1_complete ? complete_in_a_row + 1 : 0;
  }
  EXPECT_EQ(complete_in_a_row, 3) << "the session never completed before the disable";
  // With three complete passes needed in a row, more than five passes means at least one earlier
  // disable cut the first generation short.
  EXPECT_GT(k, 5);
}

}  // namespace
}  // namespace kelmo::core::runtime
