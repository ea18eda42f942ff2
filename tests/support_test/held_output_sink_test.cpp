#include "support/held_output_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/aio.hpp"

namespace kelmo::testing {
namespace {

AudioChunk chunk_of(std::string_view text) { return AudioChunk{.data = Bytes::from_text(text), .sample_rate = 16000}; }

aio::Coro<void> drain_of(std::shared_ptr<HeldOutputSink> sink) { co_await sink->drain(); }

TEST(HeldOutputSink, AHeldDrainWaitsUntilReleasedOrFlushed) {
  aio::run([]() -> aio::Coro<void> {
    auto sink = std::make_shared<HeldOutputSink>();
    std::vector<std::string> calls;
    sink->on_call = [&calls](std::string_view operation) { calls.emplace_back(operation); };

    // Unheld: a drain commits at once.
    co_await sink->enqueue(chunk_of("a"));
    co_await sink->drain();
    EXPECT_EQ(sink->played_pcm(), Bytes::from_text("a"));

    // Held: the drain waits; a release commits what is pending then.
    sink->hold();
    co_await sink->enqueue(chunk_of("b"));
    auto released = aio::create_task(drain_of(sink), "held-drain");
    co_await sink->drain_waiting->wait();
    co_await sink->enqueue(chunk_of("c"));
    EXPECT_FALSE(released.done());
    sink->release();
    co_await released;
    EXPECT_EQ(sink->played_pcm(), Bytes::from_text("abc"));

    // Held again: a flush discards the pending audio and lets the drain go, with nothing to commit.
    sink->hold();
    EXPECT_FALSE(sink->drain_waiting->is_set());
    co_await sink->enqueue(chunk_of("d"));
    auto flushed = aio::create_task(drain_of(sink), "flushed-drain");
    co_await sink->drain_waiting->wait();
    co_await sink->flush();
    co_await flushed;
    EXPECT_EQ(sink->played_pcm(), Bytes::from_text("abc"));
    EXPECT_TRUE(sink->pending().empty());

    // Still held: the next drain waits for its own release.
    auto later = aio::create_task(drain_of(sink), "later-drain");
    co_await aio::sleep(0);
    EXPECT_FALSE(later.done());
    co_await sink->stop();
    co_await later;
    co_await sink->stop();
    EXPECT_EQ(sink->stop_count(), 2);
    EXPECT_EQ(sink->flush_count(), 2) << "the flush call and the first stop's";
    EXPECT_EQ(sink->drain_count(), 4);
    const std::vector<std::string> expected{"enqueue", "drain", "enqueue", "drain", "enqueue", "enqueue",
                                            "drain",   "flush", "drain",   "stop",  "stop"};
    EXPECT_EQ(calls, expected);
  }());
}

}  // namespace
}  // namespace kelmo::testing
