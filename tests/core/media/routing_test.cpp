/*
 * Tests tee_output_chunk, which pushes a chunk to the echo canceller's far end and then enqueues
 * the same chunk bytes on the output sink. RecordingEndpoints logs each call in order. The checks
 * cover the order of the two calls, that the buffer is shared rather than copied, that overlapping
 * calls stay paired, that endpoint failures pass through unchanged, and that null endpoints are
 * refused.
 */
#include "core/media/routing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core::media {
namespace {

using testing::chunk;
using testing::RecordingEndpoints;
using Log = std::vector<std::string>;

// Wraps the call in a Coro so it can be passed to aio::run or create_task.
aio::Coro<void> tee(AudioChunk c, std::shared_ptr<AudioOutputSink> output, std::shared_ptr<AecProcessor> aec) {
  co_await tee_output_chunk(std::move(c), std::move(output), std::move(aec));
}

TEST(TeeOutputChunk, FarEndFirstThenEnqueueOfTheSameBytes) {
  RecordingEndpoints e;
  const AudioChunk a = chunk("A");
  aio::run(tee(a, e.sink, e.aec));
  EXPECT_EQ(*e.log, (Log{"far:A", "enqueue:A"}));
  ASSERT_EQ(e.sink->enqueued.size(), 1U);
  // The data pointers are the same, so both endpoints got the caller's buffer rather than a copy.
  EXPECT_EQ(e.sink->enqueued[0].data.data(), a.data.data());
  EXPECT_EQ(e.aec->far_end[0].data.data(), a.data.data());
}

aio::Coro<void> tee_two_concurrently(const RecordingEndpoints& e) {
  auto a = aio::create_task(tee(chunk("A"), e.sink, e.aec));
  auto b = aio::create_task(tee(chunk("B"), e.sink, e.aec));
  // Lets both tasks begin while the sink's gate is still unset; the expected log shows that B's
  // far-end push waits until A's enqueue has finished.
  co_await aio::sleep(0);
  e.sink->gate->set();
  co_await a;
  co_await b;
}

TEST(TeeOutputChunk, OverlappingCallsNeverSplitPushAndEnqueue) {
  RecordingEndpoints e;
  e.sink->gate = std::make_shared<aio::Event>();
  aio::run(tee_two_concurrently(e));
  EXPECT_EQ(*e.log, (Log{"far:A", "enqueue:A", "far:B", "enqueue:B"}));
}

TEST(TeeOutputChunk, EndpointFailuresPassUnchanged) {
  testing::expect_route_failures_pass_unchanged(
      [](RecordingEndpoints& e) { aio::run(tee(chunk("A"), e.sink, e.aec)); });
}

// A missing collaborator is a TypeError; the echo canceller, used first, is checked first.
TEST(TeeOutputChunk, NullEndpointIsRefusedBeforeAnyCall) {
  RecordingEndpoints e;
  const std::string no_aec = "tee_output_chunk needs an echo canceller";
  const std::string no_sink = "tee_output_chunk needs an output sink";
  const std::vector<std::tuple<std::shared_ptr<AudioOutputSink>, std::shared_ptr<AecProcessor>, std::string>> cases =
      {{nullptr, e.aec, no_sink}, {e.sink, nullptr, no_aec}, {nullptr, nullptr, no_aec}};
  for (const auto& [sink, aec, message] : cases) {
    std::string failure;
    try {
      aio::run(tee(chunk("A"), sink, aec));
    } catch (const TypeError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, message);
  }
  // No case reached either endpoint.
  EXPECT_TRUE(e.log->empty());
}

}  // namespace
}  // namespace kelmo::core::media
