/*
 * Tests MediaSwitch, which reads its echo canceller and output sink from a shared MediaTransports
 * record and routes audio between them. Most tests build RecordingEndpoints, whose canceller and
 * sink append to one shared log so the order of calls can be checked, and pass them in through
 * transports_of. The tests cover near-end processing, TTS routing (a far-end push followed by an
 * enqueue), drain and flush, and the StateError raised when an endpoint or the whole record is
 * null. The last test reassigns fields of the record after construction to show that endpoints are
 * looked up at each call.
 */
#include "core/runtime/media_switch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/media/fakes.hpp"
#include "kelmo/aio.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core::runtime {
namespace {

using testing::chunk;
using testing::EndpointFailure;
using testing::RecordingAec;
using testing::RecordingEndpoints;
using testing::text_of;
using Log = std::vector<std::string>;

// Wraps a recording endpoint set in a shared transports record with no input. The record is shared
// so a test can later reassign its fields and the switch sees the change.
std::shared_ptr<MediaTransports> transports_of(const RecordingEndpoints& e) {
  return std::make_shared<MediaTransports>(MediaTransports{.input = nullptr, .output = e.sink, .aec = e.aec});
}

// Each case sets what the recording canceller returns, then checks that process_near_end hands
// back that chunk's very buffer. It also checks that the canceller was called exactly once.
TEST(MediaSwitch, NearEndReturnsTheCancellersChunkWithoutCopying) {
  // The alternative result differs from the mic chunk in every field, so the equality check cannot
  // pass just because the two chunks happen to match.
  const AudioChunk other{.data = Bytes::from_text("clean"), .sample_rate = 48000, .channels = 2, .format = "f32le"};
  struct Case {
    const char* name;
    std::function<AudioChunk(const AudioChunk&)> result;
    AudioChunk expected;
  };
  const AudioChunk mic = chunk("mic");
  const std::vector<Case> cases = {
      {"the chunk it was given", nullptr, mic},
      {"another chunk, other rate, channels and format", [&](const AudioChunk&) { return other; }, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEndpoints e;
    e.aec->near_end_result = c.result;
    MediaSwitch media(transports_of(e));
    const AudioChunk out = media.process_near_end(mic);
    EXPECT_EQ(out, c.expected);
    // Comparing data pointers, not only values, is what shows that the switch forwards the
    // canceller's chunk without building a new buffer.
    EXPECT_EQ(out.data.data(), c.expected.data.data());  // the same bytes, not a copy
    // The recording canceller logs "near:" plus the chunk's text, and one entry means it was
    // called once.
    EXPECT_EQ(*e.log, (Log{"near:mic"}));
  }
}

TEST(MediaSwitch, NearEndFailurePassesUnchanged) {
  RecordingEndpoints e;
  // With fail set, the recording canceller throws EndpointFailure, and the switch must let that
  // exact type escape.
  e.aec->fail = true;
  MediaSwitch media(transports_of(e));
  EXPECT_THROW(media.process_near_end(chunk("mic")), EndpointFailure);
}

// Starts two routes as separate tasks so they can interleave if route_tts ever suspends between
// its two endpoint calls.
aio::Coro<void> route_two_concurrently(MediaSwitch& media, std::shared_ptr<aio::Event> gate) {
  auto a = aio::create_task(media.route_tts(chunk("A")));
  auto b = aio::create_task(media.route_tts(chunk("B")));
  // Yields once so both tasks run up to their gated enqueue before the gate opens.
  co_await aio::sleep(0);
  gate->set();
  co_await a;
  co_await b;
}

TEST(MediaSwitch, RouteTtsPushesFarEndThenEnqueuesWithNoOtherCallBetween) {
  RecordingEndpoints e;
  // Both enqueues stay suspended until the gate opens, so the two routes overlap.
  e.sink->gate = std::make_shared<aio::Event>();
  MediaSwitch media(transports_of(e));
  aio::run(route_two_concurrently(media, e.sink->gate));
  // If route_tts could suspend between the far-end push and the enqueue, B's far-end push would
  // land between A's two entries.
  EXPECT_EQ(*e.log, (Log{"far:A", "enqueue:A", "far:B", "enqueue:B"}));
  // ASSERT stops the test here, so the index below cannot go past the end.
  ASSERT_EQ(e.sink->enqueued.size(), 2U);
  // One buffer travels to both endpoints.
  EXPECT_EQ(e.sink->enqueued[0].data.data(), e.aec->far_end[0].data.data());
}

// Takes the chunk by value so it lives inside the coroutine frame while aio::run drives it.
aio::Coro<void> route(MediaSwitch& media, AudioChunk c) { co_await media.route_tts(std::move(c)); }

TEST(MediaSwitch, RouteTtsFailuresPassUnchanged) {
  // The shared helper runs this callback against endpoints set up to fail and checks that each
  // failure escapes route_tts unchanged.
  testing::expect_route_failures_pass_unchanged([](RecordingEndpoints& e) {
    MediaSwitch media(transports_of(e));
    aio::run(route(media, chunk("A")));
  });
}

// Starts a route whose enqueue blocks on a gate that is never opened. Yields once so the route
// reaches that enqueue, then cancels the task. Returns true only if awaiting the task raises
// aio::Cancelled.
aio::Coro<bool> cancel_inside_enqueue(MediaSwitch& media) {
  auto task = aio::create_task(media.route_tts(chunk("A")));
  co_await aio::sleep(0);
  task.cancel();
  try {
    co_await task;
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

TEST(MediaSwitch, CancelledEnqueueKeepsTheFarEndPush) {
  RecordingEndpoints e;
  e.sink->gate = std::make_shared<aio::Event>();
  MediaSwitch media(transports_of(e));
  EXPECT_TRUE(aio::run(cancel_inside_enqueue(media)));
  // The far-end reference pushed before the enqueue stays, while the cancelled enqueue records
  // nothing.
  EXPECT_EQ(e.aec->far_end.size(), 1U);
  EXPECT_TRUE(e.sink->enqueued.empty());
}

aio::Coro<void> play_then_flush(MediaSwitch& media) {
  co_await media.route_tts(chunk("A"));
  co_await media.drain();
  co_await media.route_tts(chunk("B"));
  co_await media.flush();
}

// Uses the fake output sink instead of the recording one, so played() and pending() show what
// drain and flush did to the queued audio.
TEST(MediaSwitch, DrainAndFlushReachTheSink) {
  auto sink = std::make_shared<media::FakeAudioOutputSink>();
  auto aec = std::make_shared<RecordingAec>();
  MediaSwitch media(std::make_shared<MediaTransports>(MediaTransports{.input = nullptr, .output = sink, .aec = aec}));
  // A is drained and so played; B is enqueued and then flushed away.
  aio::run(play_then_flush(media));
  ASSERT_EQ(sink->played().size(), 1U);
  EXPECT_EQ(text_of(sink->played()[0]), "A");
  // Nothing is left pending after the flush, although B reached the canceller as a far-end
  // reference.
  EXPECT_TRUE(sink->pending().empty());
  EXPECT_EQ(sink->drain_count(), 1);
  EXPECT_EQ(sink->flush_count(), 1);
  EXPECT_EQ(*aec->log, (Log{"far:A", "far:B"}));
}

aio::Coro<void> drain_and_flush(MediaSwitch& media) {
  co_await media.drain();
  co_await media.flush();
}

TEST(MediaSwitch, MissingEndpointFailsOnlyTheCallsThatNeedIt) {
  // One endpoint set serves all three configurations, so its log is cleared between them.
  RecordingEndpoints e;
  {
    SCOPED_TRACE("no echo canceller");
    // Without a canceller, near-end processing and routing raise StateError, while drain and flush
    // still reach the sink.
    MediaSwitch media(std::make_shared<MediaTransports>(MediaTransports{.input = nullptr, .output = e.sink, .aec = nullptr}));
    EXPECT_THROW(media.process_near_end(chunk("mic")), StateError);
    EXPECT_THROW(aio::run(route(media, chunk("A"))), StateError);
    aio::run(drain_and_flush(media));
    EXPECT_EQ(*e.log, (Log{"drain", "flush"}));
  }
  e.log->clear();
  {
    SCOPED_TRACE("no output sink");
    MediaSwitch media(std::make_shared<MediaTransports>(MediaTransports{.input = nullptr, .output = nullptr, .aec = e.aec}));
    // The echo canceller gets no reference for audio that could never play.
    EXPECT_THROW(aio::run(route(media, chunk("A"))), StateError);
    EXPECT_THROW(aio::run(media.drain()), StateError);
    EXPECT_THROW(aio::run(media.flush()), StateError);
    // Without a sink, near-end processing still goes through the canceller and returns its chunk.
    EXPECT_EQ(media.process_near_end(chunk("mic")), chunk("mic"));
    EXPECT_EQ(*e.log, (Log{"near:mic"}));
  }
  {
    SCOPED_TRACE("no record");
    // With a null record, even the calls that use only one endpoint raise StateError.
    MediaSwitch media(nullptr);
    EXPECT_THROW(media.process_near_end(chunk("mic")), StateError);
    EXPECT_THROW(aio::run(media.flush()), StateError);
  }
}

TEST(MediaSwitch, EndpointsAreLookedUpAtEveryCall) {
  RecordingEndpoints first;
  RecordingEndpoints second;
  auto transports = transports_of(first);
  MediaSwitch media(transports);
  media.process_near_end(chunk("1"));
  // Swapping the record's fields after construction sends every later call to the second set and
  // none to the first.
  transports->aec = second.aec;
  transports->output = second.sink;
  media.process_near_end(chunk("2"));
  aio::run(route(media, chunk("A")));
  EXPECT_EQ(*first.log, (Log{"near:1"}));
  EXPECT_EQ(*second.log, (Log{"near:2", "far:A", "enqueue:A"}));
}

}  // namespace
}  // namespace kelmo::core::runtime
