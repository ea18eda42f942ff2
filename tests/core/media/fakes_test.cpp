#include "core/media/fakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core::media {
namespace {

using testing::chunk;
using testing::text_of;
using Texts = std::vector<std::string>;

Texts texts(const std::vector<AudioChunk>& chunks) {
  Texts out;
  for (const auto& c : chunks) out.push_back(text_of(c));
  return out;
}

// ---- FakeAudioOutputSink ----------------------------------------------------------------------

enum class Op { Enqueue1, Enqueue2, Drain, Flush, Stop };

aio::Coro<void> apply(FakeAudioOutputSink& sink, std::vector<Op> ops) {
  for (Op op : ops) {
    switch (op) {
      case Op::Enqueue1:
        co_await sink.enqueue(chunk("a1"));
        break;
      case Op::Enqueue2:
        co_await sink.enqueue(chunk("a2"));
        break;
      case Op::Drain:
        co_await sink.drain();
        break;
      case Op::Flush:
        co_await sink.flush();
        break;
      case Op::Stop:
        co_await sink.stop();
        break;
    }
  }
}

TEST(FakeAudioOutputSink, RecordsWhatWasPlayedDiscardedAndCounted) {
  using enum Op;
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Texts pending;
    Texts played;
    int flushes;
    int drains;
    int stops;
  };
  const std::vector<Case> cases = {
      {"new sink", {}, {}, {}, 0, 0, 0},
      {"enqueue keeps order until drained", {Enqueue1, Enqueue2}, {"a1", "a2"}, {}, 0, 0, 0},
      {"drain plays in enqueue order", {Enqueue1, Enqueue2, Drain}, {}, {"a1", "a2"}, 0, 1, 0},
      {"flush discards", {Enqueue1, Flush, Drain}, {}, {}, 1, 1, 0},
      {"empty drain still counts", {Drain, Drain}, {}, {}, 0, 2, 0},
      {"drains append", {Enqueue1, Drain, Enqueue2, Drain}, {}, {"a1", "a2"}, 0, 2, 0},
      {"stop flushes once; a second stop does nothing", {Enqueue1, Stop, Stop}, {}, {}, 1, 0, 1},
      {"stop on a new sink", {Stop}, {}, {}, 1, 0, 1},
      {"enqueue reopens a stopped sink", {Stop, Enqueue1, Stop}, {}, {}, 2, 0, 2},
      {"drain and flush count on a stopped sink", {Stop, Drain, Flush}, {}, {}, 2, 1, 1},
      {"played survives stops", {Enqueue1, Drain, Stop, Enqueue2, Drain}, {}, {"a1", "a2"}, 1, 2, 1},
      {"a chunk enqueued twice is listed twice", {Enqueue1, Enqueue1}, {"a1", "a1"}, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioOutputSink sink;
    aio::run(apply(sink, c.ops));
    EXPECT_EQ(texts(sink.pending()), c.pending);
    EXPECT_EQ(texts(sink.played()), c.played);
    EXPECT_EQ(sink.flush_count(), c.flushes);
    EXPECT_EQ(sink.drain_count(), c.drains);
    EXPECT_EQ(sink.stop_count(), c.stops);
  }
}

}  // namespace
}  // namespace kelmo::core::media
