/*
 * Tests for UtteranceBacklog, a bounded first-in-first-out queue of QueuedUtterance whose put
 * waits for room and whose get waits for an item. The tests check construction rules,
 * back-pressure, close, discard_superseded, cancellation and loop teardown. Each async scenario is
 * a coroutine driven by aio::run. settle lets parked tasks reach their waits, and aio::wait_for
 * with LIMIT bounds each expected wake-up. UtteranceBacklogTestAccess reads the backlog's private
 * condition_ so the tests can check that no interrupted waiter leaves its lock held.
 */
#include "core/runtime/utterance_backlog.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core::runtime {
namespace {

using frames::WorkScope;
using kelmo::testing::chunk;
using kelmo::testing::failure_of;
using kelmo::testing::text_of;
using Texts = std::vector<std::string>;

// The capacity constructor must accept an int but not a bool or a double, so accidental
// conversions fail at compile time.
static_assert(!std::is_constructible_v<UtteranceBacklog, bool>);
static_assert(!std::is_constructible_v<UtteranceBacklog, double>);
static_assert(std::is_constructible_v<UtteranceBacklog, int>);
// The closed error derives from StateError, so a handler for StateError also catches a refused
// put.
static_assert(std::is_base_of_v<StateError, UtteranceBacklogClosedError>);

// Every field is fixed except turn_id, so two calls with the same turn_id build equal but separate
// scopes. The discard cases depend on this.
WorkScope scope(const std::string& turn_id) {
  return WorkScope({.session_id = "s", .input_generation = 1, .stream_id = "mic", .turn_id = turn_id});
}

// An utterance of one chunk whose text names it.
QueuedUtterance utterance(const std::string& text, const std::string& turn_id = "t1") {
  return QueuedUtterance({.scope = scope(turn_id), .chunks = {chunk(text)}});
}

// Reads only the first chunk of each item, which is enough here because every utterance in these
// tests has one chunk.
Texts texts(const std::vector<QueuedUtterance>& items) {
  Texts out;
  for (const auto& item : items) out.push_back(text_of(item.chunks().front()));
  return out;
}

// A wake-up that never comes fails the test (TimeoutError) instead of hanging it.
constexpr double LIMIT = 5.0;

// Lets every woken task run; each step of the backlog settles within a couple of loop turns.
aio::Coro<void> settle() {
  for (int i = 0; i < 5; ++i) co_await aio::yield_now();
}

// get yields an empty optional once the backlog is closed, and "absent" stands for that result in
// the expectations.
aio::Coro<std::string> get_text(UtteranceBacklog* backlog) {
  auto item = co_await backlog->get();
  co_return item ? text_of(item->chunks().front()) : "absent";
}

TEST(QueuedUtterance, ChecksChunksAndComparesTimingByIdentity) {
  EXPECT_EQ(failure_of([] { QueuedUtterance({.scope = scope("t1"), .chunks = {}}); }),
            "ValueError: utterance chunks must be a non-empty tuple");
  // An utterance built without timing reports a null pointer.
  EXPECT_EQ(utterance("a").timing(), nullptr);

  auto timing = std::make_shared<telemetry::TurnTiming>(telemetry::TurnTimingOptions{.turn_id = "t1"});
  auto other = std::make_shared<telemetry::TurnTiming>(telemetry::TurnTimingOptions{.turn_id = "t1"});
  QueuedUtterance with_timing({.scope = scope("t1"), .chunks = {chunk("a")}, .timing = timing});
  EXPECT_EQ(with_timing.timing(), timing);
  // Timing compares by pointer identity. other has the same options as timing, yet the two
  // utterances built from them are unequal.
  EXPECT_EQ(with_timing, QueuedUtterance({.scope = scope("t1"), .chunks = {chunk("a")}, .timing = timing}));
  EXPECT_NE(with_timing, QueuedUtterance({.scope = scope("t1"), .chunks = {chunk("a")}, .timing = other}));
  EXPECT_NE(with_timing, utterance("a"));

  std::ostringstream text;
  text << with_timing;
  EXPECT_NE(text.str().find("QueuedUtterance(scope=WorkScope("), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("timing=TurnTiming)"), std::string::npos) << text.str();
}

TEST(UtteranceBacklog, CapacityMustBePositive) {
  struct Case {
    std::int64_t capacity;
    std::string failure;
  };
  // An empty failure string means construction succeeds, so 1 is the smallest accepted capacity.
  const std::vector<Case> cases = {
      {0, "ValueError: capacity must be a positive integer"},
      {-1, "ValueError: capacity must be a positive integer"},
      {1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(failure_of([&] { UtteranceBacklog backlog(c.capacity); }), c.failure);
  }
  // Construction needs no event loop, so a backlog can be made before aio::run starts one.
  UtteranceBacklog backlog(1);  // built without a running loop
  EXPECT_EQ(backlog.capacity(), 1);
  EXPECT_EQ(backlog.qsize(), 0U);
  EXPECT_FALSE(backlog.closed());
}

aio::Coro<void> fifo_with_back_pressure() {
  UtteranceBacklog backlog(1);
  co_await backlog.put(utterance("a"));
  EXPECT_EQ(backlog.qsize(), 1U);
  // With capacity 1 and "a" queued, this put must park until a get frees the slot.
  auto second = aio::create_task(backlog.put(utterance("b")));
  co_await settle();
  EXPECT_FALSE(second.done()) << "a full backlog makes the producer wait";
  EXPECT_EQ(co_await get_text(&backlog), "a");
  // Once "a" is taken, the parked put completes and "b" fills the slot again.
  co_await aio::wait_for(second, LIMIT);
  EXPECT_EQ(backlog.qsize(), 1U);
  EXPECT_EQ(co_await get_text(&backlog), "b");

  // A waiting consumer gets the next utterance put.
  auto consumer = aio::create_task(get_text(&backlog));
  co_await settle();
  EXPECT_FALSE(consumer.done());
  co_await backlog.put(utterance("c"));
  EXPECT_EQ(co_await aio::wait_for(consumer, LIMIT), "c");
  EXPECT_EQ(backlog.qsize(), 0U);
}

TEST(UtteranceBacklog, FirstInFirstOutWithBackPressure) { aio::run(fifo_with_back_pressure()); }

aio::Coro<void> close_settles_waiters() {
  UtteranceBacklog backlog(1);
  auto consumer = aio::create_task(get_text(&backlog));
  co_await settle();
  // With nothing queued, close returns an empty list, and the parked consumer wakes with no item.
  EXPECT_TRUE((co_await backlog.close()).empty());
  EXPECT_EQ(co_await aio::wait_for(consumer, LIMIT), "absent");

  UtteranceBacklog full(1);
  co_await full.put(utterance("queued"));
  auto producer = aio::create_task(full.put(utterance("waiting")));
  co_await settle();
  // close hands back only what was queued. The parked producer's "waiting" was never enqueued, so
  // it is refused instead.
  const Texts closed_with = texts(co_await full.close());
  EXPECT_EQ(closed_with, Texts{"queued"}) << "the waiting producer's utterance is not returned";
  bool refused = false;
  try {
    co_await aio::wait_for(producer, LIMIT);
  } catch (const UtteranceBacklogClosedError& e) {
    refused = std::string(e.what()) == "utterance backlog is closed";
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(full.closed());
  EXPECT_EQ(full.qsize(), 0U);

  // After the close: put refuses at once, get and the others find nothing.
  refused = false;
  try {
    // A put after close throws at once rather than parking.
    co_await full.put(utterance("late"));
  } catch (const UtteranceBacklogClosedError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(full.qsize(), 0U);
  EXPECT_EQ(co_await get_text(&full), "absent");
  // A second close and a later discard both find an empty backlog and return nothing.
  EXPECT_TRUE((co_await full.close()).empty());
  EXPECT_TRUE((co_await full.discard_superseded(scope("t2"))).empty());
}

TEST(UtteranceBacklog, CloseSettlesEveryWaiterAndRefusesLaterPuts) { aio::run(close_settles_waiters()); }

// dropped and kept list texts in queue order, and current is the scope that survives.
struct DiscardCase {
  const char* name;
  WorkScope current;
  Texts dropped;
  Texts kept;
};

// Capacity 3 holds all three puts, so none of them waits. For example, with current set to t2, a
// and c are dropped and only b is kept.
aio::Coro<void> discard_case(DiscardCase c) {
  UtteranceBacklog backlog(3);
  co_await backlog.put(utterance("a", "t1"));
  co_await backlog.put(utterance("b", "t2"));
  co_await backlog.put(utterance("c", "t1"));
  EXPECT_EQ(texts(co_await backlog.discard_superseded(c.current)), c.dropped);
  Texts kept;
  while (backlog.qsize() > 0) kept.push_back(co_await get_text(&backlog));
  EXPECT_EQ(kept, c.kept);
}

TEST(UtteranceBacklog, DiscardSupersededKeepsOnlyTheCurrentScopeInOrder) {
  const std::vector<DiscardCase> cases = {
      {"an equal scope built anew keeps its utterances", scope("t1"), {"b"}, {"a", "c"}},
      {"a scope differing only in turn id drops", scope("t3"), {"a", "b", "c"}, {}},
      {"the other turn", scope("t2"), {"a", "c"}, {"b"}},
      {"another input generation",
       WorkScope({.session_id = "s", .input_generation = 2, .stream_id = "mic", .turn_id = "t1"}),
       {"a", "b", "c"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on a fresh loop with its own backlog.
    aio::run(discard_case(c));
  }
}

aio::Coro<void> discard_wakes_only_when_dropping() {
  UtteranceBacklog backlog(1);
  co_await backlog.put(utterance("old", "t1"));
  auto producer = aio::create_task(backlog.put(utterance("new", "t2")));
  co_await settle();
  // Every queued item matches t1, so nothing is dropped and no room opens for the producer.
  EXPECT_TRUE((co_await backlog.discard_superseded(scope("t1"))).empty());
  co_await settle();
  EXPECT_FALSE(producer.done()) << "nothing dropped, so the producer keeps waiting";
  // Dropping "old" frees the only slot, which lets the parked put of "new" finish.
  const Texts dropped = texts(co_await backlog.discard_superseded(scope("t2")));
  EXPECT_EQ(dropped, Texts{"old"});
  co_await aio::wait_for(producer, LIMIT);
  EXPECT_EQ(co_await get_text(&backlog), "new");
}

TEST(UtteranceBacklog, DiscardMakesRoomForAWaitingProducer) { aio::run(discard_wakes_only_when_dropping()); }

}  // namespace

// Lets the tests observe whether the backlog's condition lock is still held after a waiter is
// interrupted.
struct UtteranceBacklogTestAccess {
  static bool locked(const UtteranceBacklog& backlog) { return backlog.condition_.locked(); }
};

namespace {

aio::Coro<void> cancelled_waiters_change_nothing() {
  UtteranceBacklog backlog(1);

  // A consumer cancelled while it waits on the empty backlog.
  auto consumer = aio::create_task(get_text(&backlog));
  co_await settle();
  // The consumer is cancelled while parked on the empty backlog, so it must release the lock
  // without taking anything.
  consumer.cancel();
  co_await consumer.ref().wait_done();
  EXPECT_TRUE(consumer.cancelled());
  EXPECT_FALSE(UtteranceBacklogTestAccess::locked(backlog));

  // A producer cancelled while it waits for room: its utterance is not queued.
  co_await backlog.put(utterance("a"));
  auto producer = aio::create_task(backlog.put(utterance("b")));
  co_await settle();
  producer.cancel();
  co_await producer.ref().wait_done();
  EXPECT_TRUE(producer.cancelled());
  EXPECT_FALSE(UtteranceBacklogTestAccess::locked(backlog));
  // The cancelled producer's "b" is never queued, so only "a" remains.
  EXPECT_EQ(backlog.qsize(), 1U);
  EXPECT_EQ(co_await get_text(&backlog), "a");

  // A consumer woken by a put but cancelled before it runs leaves the utterance queued.
  auto woken = aio::create_task(get_text(&backlog));
  co_await settle();
  // The put wakes the parked consumer, but the cancel lands before that consumer runs. "c" must
  // stay queued for the next get.
  co_await backlog.put(utterance("c"));
  woken.cancel();
  co_await woken.ref().wait_done();
  EXPECT_TRUE(woken.cancelled());
  EXPECT_EQ(backlog.qsize(), 1U);
  EXPECT_EQ(co_await get_text(&backlog), "c");
}

TEST(UtteranceBacklog, CancelledWaitersLoseNothingAndFreeTheLock) { aio::run(cancelled_waiters_change_nothing()); }

// Leaves one getter parked on empty and one putter parked on full. Neither task is awaited.
aio::Coro<void> park_getter_and_putter(UtteranceBacklog* empty, UtteranceBacklog* full) {
  co_await full->put(utterance("a"));
  aio::create_task(get_text(empty));
  aio::create_task(full->put(utterance("b")));
  co_await settle();
}

TEST(UtteranceBacklog, ALoopTornDownWithWaitersInsideLeavesTheBacklogsUsable) {
  UtteranceBacklog empty(1);
  UtteranceBacklog full(1);
  {
    aio::EventLoop loop;
    loop.run_until_complete(park_getter_and_putter(&empty, &full));
  }  // drops both waiters' frames without running them
  EXPECT_FALSE(UtteranceBacklogTestAccess::locked(empty));
  EXPECT_FALSE(UtteranceBacklogTestAccess::locked(full));
  // Only "a" is left, because the dropped putter's "b" was never queued.
  EXPECT_EQ(full.qsize(), 1U);
}

}  // namespace
}  // namespace kelmo::core::runtime
