/*
 * Tests the fake output sink and the fake mic input source by running short coroutine scripts to
 * completion with aio::run and comparing what they record against expected tables. Sink cases
 * apply a list of operations and then read the pending and played chunks and the flush, drain and
 * stop counters. Mic tests build string transcripts. A Consumer reads a frames() stream on a task
 * of its own and reports what arrived and whether the stream ended, failed or is still waiting.
 * CountingSignal counts the signal waits that are still open, so a test can check that a stream
 * leaves none behind.
 */
#include "core/media/fakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/error.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core::media {
namespace {

using testing::chunk;
using testing::text_of;
using Texts = std::vector<std::string>;

// Reduces chunks to their texts so that whole sequences compare as plain string vectors.
Texts texts(const std::vector<AudioChunk>& chunks) {
  Texts out;
  for (const auto& c : chunks) out.push_back(text_of(c));
  return out;
}

// ---- FakeAudioOutputSink ----------------------------------------------------------------------

enum class Op { Enqueue1, Enqueue2, Drain, Flush, Stop };

// Awaits each operation before starting the next, so the sink sees the calls strictly in list
// order.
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
  // One scenario: the operations to apply and the pending list, played list and counters expected
  // afterwards.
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
    // A fresh sink for each case, so counters and lists start empty and no case leaks into the
    // next.
    FakeAudioOutputSink sink;
    aio::run(apply(sink, c.ops));
    EXPECT_EQ(texts(sink.pending()), c.pending);
    EXPECT_EQ(texts(sink.played()), c.played);
    EXPECT_EQ(sink.flush_count(), c.flushes);
    EXPECT_EQ(sink.drain_count(), c.drains);
    EXPECT_EQ(sink.stop_count(), c.stops);
  }
}

// ---- FakeMicInputSource -----------------------------------------------------------------------

using Stream = aio::AsyncGenerator<AudioChunk>;
using runtime::CancellationScope;

// Every failure in these tests must be a non-fatal mic-input "operation_failed" error; it is
// reduced to "fails:<operation>" so expected transcripts stay plain strings.
std::string describe(const MediaError& e) {
  EXPECT_EQ(e.role(), "mic-input");
  EXPECT_EQ(e.reason(), "operation_failed");
  EXPECT_FALSE(e.fatal());
  return "fails:" + e.operation();
}

// Takes the stream by shared_ptr, so the stream stays alive for as long as a pending task holding
// it exists; returns nullopt when the stream has ended.
aio::Coro<std::optional<std::string>> next_text(std::shared_ptr<Stream> stream) {
  std::optional<AudioChunk> item = co_await stream->next();
  if (!item) co_return std::nullopt;
  co_return text_of(*item);
}

// Drives one stream from a task of its own, so a test sees where it waits. `read()` tells what the
// stream delivered since the last call, ending in "waits", "end" or "fails:<operation>".
class Consumer {
 public:
  // The stream is held through a shared_ptr so that each next_text task can share it with the
  // consumer.
  explicit Consumer(Stream stream) : stream_(std::make_shared<Stream>(std::move(stream))) {}

  aio::Coro<std::string> read() {
    std::string out;
    for (;;) {
      // A request left open by an earlier read that answered "waits" is reused rather than
      // replaced, so no chunk is lost and two next() calls never overlap.
      if (!pending_) pending_ = aio::create_task(next_text(stream_));
      // Every step of the fake completes within a few loop turns; a read still open after that waits.
      for (int turn = 0; turn < 10 && !pending_.done(); ++turn) co_await aio::sleep(0);
      // pending_ stays set here, so the next read() continues the same request.
      if (!pending_.done()) co_return out + "waits";
      // Clearing pending_ makes the next loop turn start a fresh request.
      const auto task = std::exchange(pending_, {});
      std::optional<std::string> text;
      try {
        // result() rethrows a MediaError raised by the stream, which becomes the "fails:..."
        // ending.
        text = task.result();
      } catch (const MediaError& e) {
        co_return out + describe(e);
      }
      if (!text) co_return out + "end";
      // Each delivered text gets a trailing space, which gives transcripts such as "s1 s2 waits".
      out += *text + " ";
    }
  }

  // Cancels the waiting read; true when the cancellation reached the consumer.
  aio::Coro<bool> cancel_read() {
    // Expects a read to be pending, which means an earlier read() returned "waits".
    const auto task = std::exchange(pending_, {});
    task.cancel();
    // Waits for the task to finish completely, so that cancelled() is final and any signal wait it
    // held has been released before the caller counts waits.
    co_await task.ref().wait_done();
    co_return task.cancelled();
  }

  aio::Coro<void> close() { co_await stream_->aclose(); }

 private:
  std::shared_ptr<Stream> stream_;
  aio::Task<std::optional<std::string>> pending_;
};

// Seed chunks given to the mic at construction; the tests below expect them to be delivered again
// after every start.
std::vector<AudioChunk> seed() { return {chunk("s1"), chunk("s2")}; }

// Returns "ok" when the operation completes, or the describe() form of the MediaError it raised.
aio::Coro<std::string> failure_of(aio::Coro<void> op) {
  try {
    co_await std::move(op);
  } catch (const MediaError& e) {
    co_return describe(e);
  }
  co_return "ok";
}

// Expected transcript: a read on a mic that was never started, feed and finish before start all
// fail as "frames"; stop before start is not counted; a second start fails; a feed after stop
// fails again.
aio::Coro<std::vector<std::string>> misuse() {
  std::vector<std::string> out;
  FakeMicInputSource mic;
  Consumer early(mic.frames());
  // Creating the stream on an unstarted mic does not throw; the failure shows up at its first
  // read.
  out.push_back(co_await early.read());
  out.push_back(co_await failure_of(mic.feed(chunk("f1"))));
  try {
    // finish() is synchronous, so it is caught directly rather than through failure_of.
    mic.finish();
    out.push_back("ok");
  } catch (const MediaError& e) {
    out.push_back(describe(e));
  }
  co_await mic.stop();
  // A stop on a mic that never started leaves stop_count at 0.
  out.push_back(std::to_string(mic.stop_count()));
  co_await mic.start();
  // A second start while already started fails, and start_count stays at 1.
  out.push_back(co_await failure_of(mic.start()));
  out.push_back(std::to_string(mic.start_count()));
  co_await mic.stop();
  out.push_back(co_await failure_of(mic.feed(chunk("f1"))));
  co_return out;
}

TEST(FakeMicInputSource, MisuseRaisesMicInputErrorsAndChangesNothing) {
  const std::vector<std::string> expected = {"fails:frames", "fails:frames", "fails:frames", "0",
                                             "fails:start",  "1",            "fails:frames"};
  EXPECT_EQ(aio::run(misuse()), expected);
}

aio::Coro<std::vector<std::string>> one_generation() {
  std::vector<std::string> out;
  FakeMicInputSource mic(seed());
  // The stream is created before start and still delivers the seed once the mic has started.
  Consumer before_start(mic.frames());  // takes the generation current at its first step
  co_await mic.start();
  out.push_back(co_await before_start.read());
  co_await mic.feed(chunk("f1"));
  out.push_back(co_await before_start.read());
  mic.finish();
  out.push_back(co_await before_start.read());
  co_return out;
}

TEST(FakeMicInputSource, SeedThenFedChunksThenFinishEndsTheStream) {
  const std::vector<std::string> expected = {"s1 s2 waits", "f1 waits", "end"};
  EXPECT_EQ(aio::run(one_generation()), expected);
}

// Two finishes with feeds before and between them queue end markers: each stream ends at one
// marker, and the next stream continues after it.
aio::Coro<std::vector<std::string>> markers() {
  std::vector<std::string> out;
  FakeMicInputSource mic;
  co_await mic.start();
  Consumer empty_seed(mic.frames());
  // An empty seed and no feed yet, so the first read only waits.
  out.push_back(co_await empty_seed.read());
  co_await mic.feed(chunk("a"));
  mic.finish();
  co_await mic.feed(chunk("b"));
  mic.finish();
  co_await mic.feed(chunk("c"));
  out.push_back(co_await empty_seed.read());
  // Later streams of the same generation go on where the last one left the queue.
  Consumer second(mic.frames());
  out.push_back(co_await second.read());
  Consumer third(mic.frames());
  out.push_back(co_await third.read());
  co_return out;
}

TEST(FakeMicInputSource, EachEndOfInputEndsOneStreamAndLaterFeedsWaitBehindIt) {
  const std::vector<std::string> expected = {"waits", "a end", "b end", "c waits"};
  EXPECT_EQ(aio::run(markers()), expected);
}

aio::Coro<std::vector<std::string>> restarts() {
  std::vector<std::string> out;
  FakeMicInputSource mic(seed());
  co_await mic.start();
  Consumer first(mic.frames());
  out.push_back(co_await first.read());
  co_await mic.stop();
  // Stopping the mic ends the open stream, so this read reports "end".
  out.push_back(co_await first.read());
  co_await mic.stop();
  out.push_back(std::to_string(mic.stop_count()));
  co_await mic.start();
  co_await mic.feed(chunk("unread"));
  co_await mic.stop();
  co_await mic.start();
  co_await mic.feed(chunk("g1"));
  // A stream opened after the third start sees the seed again followed by g1; "unread" from the
  // previous start does not appear.
  Consumer second(mic.frames());
  out.push_back(co_await second.read());
  co_await mic.stop();
  out.push_back(std::to_string(mic.start_count()) + "/" + std::to_string(mic.stop_count()));
  co_return out;
}

TEST(FakeMicInputSource, StopEndsTheStreamAndEveryStartReplaysTheSeedOnly) {
  // "unread" was fed but not read before its generation stopped: it is never delivered.
  const std::vector<std::string> expected = {"s1 s2 waits", "end", "1", "s1 s2 g1 waits", "3/3"};
  EXPECT_EQ(aio::run(restarts()), expected);
}

enum class Release { Advance, Close, Drop };

// Checks that while one stream stays open, every other frames() stream fails, even across a
// restart, until the open stream is advanced to its end, closed or destroyed.
aio::Coro<std::vector<std::string>> stale_stream(Release release) {
  std::vector<std::string> out;
  FakeMicInputSource mic({chunk("s1")});
  co_await mic.start();
  // Held directly rather than in a Consumer, so the test decides exactly when it is advanced,
  // closed or dropped.
  auto old_stream = std::make_shared<Stream>(mic.frames());
  out.push_back((co_await next_text(old_stream)).value_or("end"));  // suspended after s1
  Consumer rival(mic.frames());
  // Fails because old_stream is still open.
  out.push_back(co_await rival.read());
  co_await mic.stop();
  co_await mic.start();
  Consumer blocked(mic.frames());
  // Still fails after stop and start, because the stream from the earlier start has not been
  // released.
  out.push_back(co_await blocked.read());
  switch (release) {
    case Release::Advance:
      // The stopped generation makes the old stream end here, which adds "end" to the transcript.
      out.push_back((co_await next_text(old_stream)).value_or("end"));
      break;
    case Release::Close:
      co_await old_stream->aclose();
      break;
    case Release::Drop:
      old_stream.reset();
      break;
  }
  Consumer next(mic.frames());
  out.push_back(co_await next.read());
  co_return out;
}

TEST(FakeMicInputSource, OneStreamAtATimeUntilTheOpenOneEndsOrIsClosed) {
  const std::vector<std::string> blocked = {"s1", "fails:frames", "fails:frames"};
  // Puts the three steps shared by every release mode in front of the mode-specific tail.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = blocked;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(aio::run(stale_stream(Release::Advance)), with({"end", "s1 waits"}));
  EXPECT_EQ(aio::run(stale_stream(Release::Close)), with({"s1 waits"}));
  EXPECT_EQ(aio::run(stale_stream(Release::Drop)), with({"s1 waits"}));
}

// A signal that counts its pending waits, so a test sees whether a stream leaves one behind. With
// `early_returns` (`early_failures`), its first waits return (fail) before it is cancelled.
class CountingSignal final : public CancellationSignal {
 public:
  // Cancellation is reported from the inner scope, which only cancel() changes.
  [[nodiscard]] bool cancelled() const override { return scope_.cancelled(); }
  aio::Coro<void> wait() override {
    // Pending raises the wait count for as long as this wait runs and lowers it again on every
    // exit path: a return, a throw or the destruction of a cancelled frame.
    const Pending pending(waiting_);
    if (early_returns > 0) {
      --early_returns;
      co_return;
    }
    if (early_failures > 0) {
      --early_failures;
      throw StateError("signal wait failed");
    }
    // Without early outcomes configured, the wait lasts until cancel() is called.
    co_await scope_.wait();
  }
  void cancel() { scope_.cancel(); }
  [[nodiscard]] int waiting() const { return *waiting_; }

  int early_returns = 0;
  int early_failures = 0;

 private:
  struct Pending {
    // Keeps its own reference to the counter, so the decrement in its destructor does not depend
    // on the signal object still existing.
    explicit Pending(std::shared_ptr<int> n) : n_(std::move(n)) { ++*n_; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { --*n_; }
    std::shared_ptr<int> n_;
  };
  CancellationScope scope_;
  std::shared_ptr<int> waiting_ = std::make_shared<int>(0);
};

// The signal is cancelled right after f1 is fed; the expected transcript shows f1 is delivered
// before the stream ends and the open wait count goes from 1 to 0.
aio::Coro<std::vector<std::string>> signalled(int early_returns) {
  std::vector<std::string> out;
  auto signal = std::make_shared<CountingSignal>();
  signal->early_returns = early_returns;
  FakeMicInputSource mic(seed());
  co_await mic.start();
  Consumer consumer(mic.frames(signal));
  out.push_back(co_await consumer.read());
  out.push_back("waits on signal: " + std::to_string(signal->waiting()));
  // A chunk and the cancellation in the same pass: the chunk wins, the next read ends.
  co_await mic.feed(chunk("f1"));
  signal->cancel();
  out.push_back(co_await consumer.read());
  out.push_back("waits on signal: " + std::to_string(signal->waiting()));
  co_return out;
}

TEST(FakeMicInputSource, CancelledSignalEndsTheStreamAfterAChunkAlreadyThere) {
  const std::vector<std::string> expected = {"s1 s2 waits", "waits on signal: 1", "f1 end", "waits on signal: 0"};
  EXPECT_EQ(aio::run(signalled(0)), expected);
  // Waits that return before the signal is cancelled are waited again, not taken for a cancellation.
  const std::vector<std::string> early = aio::run(signalled(3));
  EXPECT_EQ(early[0], expected[0]);
  EXPECT_EQ(early[2], expected[2]);
  EXPECT_EQ(early[3], expected[3]);
}

// A cancellation while the stream waits for a chunk ends it, also after signal waits that ended
// early, by returning or by failing.
aio::Coro<std::vector<std::string>> cancelled_while_waiting(int early_returns, int early_failures) {
  // Here nothing is queued when the signal is cancelled, so the read goes straight from "waits" to
  // "end".
  std::vector<std::string> out;
  auto signal = std::make_shared<CountingSignal>();
  signal->early_returns = early_returns;
  signal->early_failures = early_failures;
  FakeMicInputSource mic;
  co_await mic.start();
  Consumer consumer(mic.frames(signal));
  out.push_back(co_await consumer.read());
  signal->cancel();
  out.push_back(co_await consumer.read());
  out.push_back("waits on signal: " + std::to_string(signal->waiting()));
  co_return out;
}

TEST(FakeMicInputSource, CancelledSignalEndsAWaitingStreamWhateverEndedEarlierSignalWaits) {
  const std::vector<std::string> expected = {"waits", "end", "waits on signal: 0"};
  // Each pair is the number of early returns and early failures before the real wait.
  for (const auto& [returns, failures] : std::vector<std::pair<int, int>>{{0, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 1}}) {
    EXPECT_EQ(aio::run(cancelled_while_waiting(returns, failures)), expected) << returns << " returns, " << failures << " failures";
  }
}

aio::Coro<std::vector<std::string>> cancelled_before_reading() {
  std::vector<std::string> out;
  auto scope = std::make_shared<CancellationScope>();
  // The scope is cancelled before the stream exists.
  scope->cancel();
  FakeMicInputSource mic(seed());
  co_await mic.start();
  Consumer cancelled(mic.frames(scope->signal()));
  out.push_back(co_await cancelled.read());
  // The later stream still gets both seed chunks, which shows the cancelled stream consumed
  // nothing.
  Consumer later(mic.frames());
  out.push_back(co_await later.read());
  co_return out;
}

TEST(FakeMicInputSource, SignalCancelledBeforeTheFirstReadDeliversNothingAndLosesNothing) {
  const std::vector<std::string> expected = {"end", "s1 s2 waits"};
  EXPECT_EQ(aio::run(cancelled_before_reading()), expected);
}

// Cancels the consumer task itself, with the signal never cancelled; f1 is fed either just before
// the cancellation or after it.
aio::Coro<std::vector<std::string>> consumer_cancelled(bool chunk_in_same_step) {
  std::vector<std::string> out;
  auto signal = std::make_shared<CountingSignal>();
  FakeMicInputSource mic;
  co_await mic.start();
  Consumer consumer(mic.frames(signal));
  out.push_back(co_await consumer.read());
  // Fed in the very step that cancels the waiting consumer: the chunk must stay queued.
  if (chunk_in_same_step) co_await mic.feed(chunk("f1"));
  // True when the consumer task ended as cancelled rather than with a value.
  out.push_back(co_await consumer.cancel_read() ? "cancelled" : "not cancelled");
  out.push_back("waits on signal: " + std::to_string(signal->waiting()));
  if (!chunk_in_same_step) co_await mic.feed(chunk("f1"));
  // The same signal is reused, so the count of 0 above proves that the cancelled stream released
  // its wait.
  Consumer next(mic.frames(signal));
  out.push_back(co_await next.read());
  co_return out;
}

TEST(FakeMicInputSource, CancelledConsumerTakesNoChunkAndLeavesNoSignalWait) {
  const std::vector<std::string> expected = {"waits", "cancelled", "waits on signal: 0", "f1 waits"};
  EXPECT_EQ(aio::run(consumer_cancelled(false)), expected);
  EXPECT_EQ(aio::run(consumer_cancelled(true)), expected);
}

}  // namespace
}  // namespace kelmo::core::media
