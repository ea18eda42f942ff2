/*
 * Exercises AsyncGenerator, a coroutine type whose body produces items one at a time through
 * next() and is shut down with aclose(). Producer bodies push strings into a shared Log, so a test
 * checks both the items returned and the order in which body code ran, including clean-up that
 * runs only after a close or a cancellation. The tests cover laziness, close rules, shared
 * handles, body failure, consumer cancellation, nested generators, freeing a dropped frame, and
 * move-only items.
 */
#include <gtest/gtest.h>

#include <kelmo/aio.hpp>
#include <memory>
#include <string>
#include <vector>

namespace kelmo::aio {
namespace {

using Log = std::vector<std::string>;

// Logs each point where the body resumes, so the test can see that resuming happens only on the
// following next(): with n = 2 the full log is start, resumed 0, resumed 1, end.
AsyncGenerator<int> count(int n, Log* log) {
  log->push_back("start");
  for (int i = 0; i < n; ++i) {
    co_yield i;
    log->push_back("resumed " + std::to_string(i));
  }
  log->push_back("end");
}

TEST(AsyncGenerator, LazyNoReadAheadAndEnd) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto gen = count(2, log);
    // Gives the loop a turn, so a body that had started eagerly would already have logged by now.
    co_await yield_now();
    EXPECT_TRUE(log->empty()) << "nothing runs before the first next()";
    EXPECT_EQ(co_await gen.next(), 0);
    EXPECT_EQ(*log, Log{"start"}) << "suspended right after the yield";
    EXPECT_EQ(co_await gen.next(), 1);
    // Once the body has ended, next() keeps returning nullopt rather than failing.
    EXPECT_EQ(co_await gen.next(), std::nullopt);
    EXPECT_EQ(co_await gen.next(), std::nullopt);
    // Closing a generator that has already run to its end is expected to complete without error.
    co_await gen.aclose();
  }(&log));
  EXPECT_EQ(log, (Log{"start", "resumed 0", "resumed 1", "end"}));
}

// Catches whatever is thrown at a yield, including the close signal from aclose(), awaits during
// clean-up, then rethrows it. The log entry records whether the body left through an exception.
// With yield_again true the body yields after being told to close.
AsyncGenerator<int> with_cleanup(Log* log, bool yield_again) {
  std::exception_ptr failure;
  try {
    co_yield 1;
    co_yield 2;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await sleep(0.001);  // clean-up that awaits
  log->push_back(failure ? "cleanup after exit" : "cleanup");
  if (yield_again) co_yield 3;
  if (failure) std::rethrow_exception(failure);
}

TEST(AsyncGenerator, AcloseRaisesGeneratorExitAtTheYieldAndLetsCleanupAwait) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto gen = with_cleanup(log, false);
    EXPECT_EQ(co_await gen.next(), 1);
    // Closing after the first item throws into the body at its first yield, so clean-up logs
    // "cleanup after exit" and the second yield is never reached.
    co_await gen.aclose();
    EXPECT_TRUE(gen.finished());
    co_await gen.aclose();  // again: nothing

    auto stubborn = with_cleanup(log, true);
    EXPECT_EQ(co_await stubborn.next(), 1);
    // stubborn yields 3 from its clean-up, and aclose() reports that as StateError.
    EXPECT_THROW(co_await stubborn.aclose(), StateError);

    auto unstarted = with_cleanup(log, false);
    // A generator closed before it started runs none of its body, so it adds nothing to the log
    // and the expected log has only two entries.
    co_await unstarted.aclose();
    EXPECT_EQ(co_await unstarted.next(), std::nullopt);
  }(&log));
  EXPECT_EQ(log, (Log{"cleanup after exit", "cleanup after exit"}));
}

TEST(AsyncGenerator, SharedHandlesReadAndCloseOneStream) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto gen = with_cleanup(log, false);
    // share() returns a second handle onto the same stream, so items and the close are shared
    // between both handles.
    auto consumer = gen.share();
    EXPECT_EQ(co_await consumer.next(), 1);
    EXPECT_EQ(co_await gen.next(), 2) << "one stream, whichever handle reads";
    { auto dropped = std::move(consumer); }
    EXPECT_TRUE(log->empty()) << "a handle dropped unclosed leaves the stream to the other";
    co_await gen.aclose();
    EXPECT_EQ(*log, Log{"cleanup after exit"});

    auto closed_by_consumer = with_cleanup(log, false);
    auto second = closed_by_consumer.share();
    EXPECT_EQ(co_await second.next(), 1);
    // Closing through the shared handle finishes the stream for the original handle as well.
    co_await second.aclose();
    EXPECT_TRUE(closed_by_consumer.finished());
    EXPECT_EQ(co_await closed_by_consumer.next(), std::nullopt);
    co_await closed_by_consumer.aclose();  // closed already: nothing
  }(&log));
  // One entry for each stream: clean-up runs once, whichever handle closed it.
  EXPECT_EQ(log, (Log{"cleanup after exit", "cleanup after exit"}));
}

// Fails right after its first item, so the second next() carries the body's exception out to the
// caller and leaves the generator finished.
AsyncGenerator<int> failing() {
  co_yield 1;
  throw std::runtime_error("body failed");
}

// Parks in an await that never completes; cancelling the consuming task is expected to reach this
// await as Cancelled, which the body logs and rethrows.
AsyncGenerator<int> awaiting_forever(Event* never, Log* log) {
  try {
    co_await never->wait();
  } catch (const Cancelled&) {
    log->push_back("producer cancelled");
    throw;
  }
  co_yield 1;
}

// Takes the generator by value, so the task owns it; items stays 0 because the producer is
// cancelled before it yields.
Coro<void> consume(AsyncGenerator<int> gen) {
  int items = 0;
  while (auto item = co_await gen.next()) ++items;  // a body that counts: g++ 12 miscompiles an empty one
  EXPECT_EQ(items, 0);
}

TEST(AsyncGenerator, BodyFailureAndConsumerCancellationReachTheBody) {
  Log log;
  run([](Log* log) -> Coro<void> {
    auto gen = failing();
    EXPECT_EQ(co_await gen.next(), 1);
    EXPECT_THROW(co_await gen.next(), std::runtime_error);
    EXPECT_TRUE(gen.finished());

    Event never;
    auto consumer = create_task(consume(awaiting_forever(&never, log)));
    // The yield lets the consumer enter next() and the producer's await before the cancellation is
    // requested.
    co_await yield_now();
    consumer.cancel();
    co_await consumer.ref().wait_done();
    EXPECT_TRUE(consumer.cancelled());
  }(&log));
  EXPECT_EQ(log, Log{"producer cancelled"});
}

// Wraps another generator and doubles each item. A close from outside is caught at the yield, the
// inner generator is closed with an await, and the exception is rethrown. Each layer logs once.
AsyncGenerator<int> doubled(AsyncGenerator<int> inner, Log* log) {
  std::exception_ptr failure;
  try {
    while (auto item = co_await inner.next()) co_yield *item * 2;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await inner.aclose();
  log->push_back("layer closed");
  if (failure) std::rethrow_exception(failure);
}

AsyncGenerator<int> numbers(int n) {
  for (int i = 1; i <= n; ++i) co_yield i;
}

TEST(AsyncGenerator, NestedGeneratorsClosedFromOutside) {
  Log log;
  run([](Log* log) -> Coro<void> {
    // Four doublings multiply each number by 16: 1 gives 16 and 2 gives 32.
    auto gen = doubled(doubled(doubled(doubled(numbers(100), log), log), log), log);
    EXPECT_EQ(co_await gen.next(), 16);
    EXPECT_EQ(co_await gen.next(), 32);
    // Closing the outermost layer cascades, with each layer closing the one it wraps before it
    // logs, so four entries appear.
    co_await gen.aclose();
  }(&log));
  EXPECT_EQ(log.size(), 4u);
}

// Sets the flag it points to when destroyed, so a test can see when the generator frame holding it
// as a local is freed.
struct Flag {
  bool* dropped;
  ~Flag() { *dropped = true; }
};

AsyncGenerator<int> guarded(bool* dropped) {
  Flag flag{dropped};
  co_yield 1;
  co_yield 2;
}

AsyncGenerator<long> many(long n) {
  for (long i = 0; i < n; ++i) co_yield i;
}

// Reads a million items one next() at a time; the values 0 to 999'999 sum to 999'999 * 1'000'000 /
// 2 = 499'999'500'000.
Coro<long> sum_all(long n) {
  auto gen = many(n);
  long sum = 0;
  while (auto item = co_await gen.next()) sum += *item;
  co_return sum;
}

TEST(AsyncGenerator, DroppedWithoutCloseFreesItsFrameAndLongStreamsUseConstantStack) {
  bool dropped = false;
  run([](bool* dropped) -> Coro<void> {
    auto gen = guarded(dropped);
    // gen is destroyed at the end of the lambda while suspended at its first yield and never
    // closed; dropped becomes true only if that frees the frame.
    EXPECT_EQ(co_await gen.next(), 1);
  }(&dropped));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(run(sum_all(1'000'000)), 499'999'500'000L);
}

// Goes on after a cancellation at its pending await, awaiting again before it yields.
AsyncGenerator<int> resumes_after_cancel(Event* never, bool* dropped, Log* log) {
  Flag flag{dropped};
  try {
    co_await never->wait();
  } catch (const Cancelled&) {
    // The cancellation is caught and the body carries on to another await and a yield.
    log->push_back("body cancelled");
  }
  co_await yield_now();
  // The item goes to the helper's next(); the body is not resumed again, so "not reached" is never
  // logged.
  co_yield 2;
  log->push_back("not reached");
}

// Holds only a raw pointer, so the handle can be destroyed while this task is suspended inside the
// body.
Coro<std::optional<int>> next_of(AsyncGenerator<int>* gen) {
  auto item = co_await gen->next();
  co_return item;
}

TEST(AsyncGenerator, DroppedWhileACancelledHelperTaskIsInsideItsBody) {
  Log log;
  bool dropped = false;
  run([](Log* log, bool* dropped) -> Coro<void> {
    Event never;
    auto gen = std::make_unique<AsyncGenerator<int>>(resumes_after_cancel(&never, dropped, log));
    auto helper = create_task(next_of(gen.get()));
    co_await yield_now();  // the helper parks inside the body
    helper.cancel();
    // Destroys the only handle while the helper is still inside the body, past its cancelled
    // await.
    gen.reset();
    EXPECT_FALSE(*dropped) << "the body's frame lives while a task is inside it";
    auto item = co_await helper;
    EXPECT_EQ(item, 2) << "the step inside the body ends normally";
    EXPECT_TRUE(*dropped) << "freed once the helper let go";
  }(&log, &dropped));
  EXPECT_EQ(log, Log{"body cancelled"});
}

// Owns the generator through its parameter and parks for good, so the frame can go only when this
// task's frame goes.
Coro<void> own_and_park([[maybe_unused]] std::unique_ptr<AsyncGenerator<int>> gen, Event* never) {
  co_await never->wait();
}

// The owner task is created before or after the task inside the body, so either frame may go first.
Coro<void> park_inside_and_own(Event* never, bool* dropped, Log* log, bool owner_first) {
  auto gen = std::make_unique<AsyncGenerator<int>>(resumes_after_cancel(never, dropped, log));
  auto* body = gen.get();
  // The task handles are discarded while both tasks keep running on the loop.
  if (owner_first) create_task(own_and_park(std::move(gen), never));
  create_task(next_of(body));
  if (!owner_first) create_task(own_and_park(std::move(gen), never));
  // Three turns let both tasks start and park before this coroutine returns and run_until_complete
  // ends.
  for (int i = 0; i < 3; ++i) co_await yield_now();
}

TEST(AsyncGenerator, ALoopTornDownWithATaskInsideABodyOwnedByAnotherTask) {
  for (bool owner_first : {true, false}) {
    Log log;
    bool dropped = false;
    Event never;  // outlives the loop: both tasks stay parked on it
    {
      EventLoop loop;
      loop.run_until_complete(park_inside_and_own(&never, &dropped, &log, owner_first));
      EXPECT_FALSE(dropped);
    }  // drops both tasks' frames without running them
    // Tearing down the loop frees the frame in either creation order, and no body code runs, so
    // nothing is logged.
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(log.empty());
  }
}

// Yields a move-only item, so next() has to hand items over by move.
AsyncGenerator<std::unique_ptr<int>> move_only() {
  auto p = std::make_unique<int>(5);
  co_yield std::move(p);
}

TEST(AsyncGenerator, MoveOnlyItems) {
  EXPECT_EQ(run([]() -> Coro<int> {
              auto gen = move_only();
              auto item = co_await gen.next();
              co_return **item;
            }()),
            5);
}

}  // namespace
}  // namespace kelmo::aio
