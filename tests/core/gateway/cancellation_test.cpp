/*
 * Tests await_or_cancel and cancellation_aware_chunks, which race a coroutine or a chunk stream
 * against a CancellationSignal. ProbeSignal lets each test set the signal's state, fire it or make
 * its wait fail, and it counts waits. EndMark flags in Race and SignalProbe record when the work's
 * frame and the wait's frame end, so observe can check both were over before the caller saw an
 * outcome. Scenarios cover a result, a failure, a signal during or tied with the work, and
 * cancellation of the calling task. The last part repeats races the work wins against
 * runtime::CancellationScope and checks that none of them raises and that nothing is left waiting
 * on its event.
 */
#include "core/gateway/cancellation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "support/event_access.hpp"
#include "support/unwind_count.hpp"

namespace kelmo::core::gateway {
namespace {

// Sets a flag when the coroutine frame that holds it ends, however it ends.
struct EndMark {
  // Points into a probe or race object that outlives the frame, since each coroutine holding an
  // EndMark also holds that object's shared_ptr.
  bool* flag;
  ~EndMark() { *flag = true; }
};

struct SignalProbe {
  bool cancelled = false;
  // When true, the wait throws before it suspends, which models a signal whose wait fails.
  bool fail_wait = false;
  int waits = 0;
  // EndMark sets this when the probe_wait frame is destroyed, whether that wait completed, threw
  // or was cancelled.
  bool wait_over = false;
  aio::Event fired;
};

aio::Coro<void> probe_wait(std::shared_ptr<SignalProbe> probe) {
  // Built before the throw, so even a failing wait records that it is over.
  EndMark mark{&probe->wait_over};
  if (probe->fail_wait) throw std::runtime_error("wait failed");
  co_await probe->fired.wait();
}

// A signal whose state and wait the test steers, which records how its waits were used.
class ProbeSignal final : public CancellationSignal {
 public:
  [[nodiscard]] bool cancelled() const override { return probe->cancelled; }
  // Counts each call, so tests can check that a race waits exactly once, or never when the signal
  // is already cancelled.
  aio::Coro<void> wait() override {
    ++probe->waits;
    return probe_wait(probe);
  }
  void fire() {
    // The state is set before waiters are woken, so anything woken already reads cancelled() as
    // true.
    probe->cancelled = true;
    probe->fired.set();
  }

  std::shared_ptr<SignalProbe> probe = std::make_shared<SignalProbe>();
};

// A separate type lets the tests tell the work's own failure apart from any other ValueError.
class WorkFailure : public ValueError {
 public:
  using ValueError::ValueError;
};

struct Race {
  std::shared_ptr<ProbeSignal> signal = std::make_shared<ProbeSignal>();
  bool work_started = false;
  bool work_over = false;
  bool winding_down = false;
};

enum class Outcome { RESULT, GATEWAY_CANCELLED, WORK_FAILURE, CANCELLED };

struct Observed {
  Outcome outcome;
  bool work_over_before_outcome = false;
  bool signal_wait_over_before_outcome = false;
};

// Runs one race and classifies how it ended. The two flags are read right after await_or_cancel
// returns or throws, so they show what had already finished when the caller got the outcome.
aio::Coro<Observed> observe(aio::Coro<int> work, std::shared_ptr<Race> race) {
  Observed seen{};
  try {
    const int value = co_await await_or_cancel(std::move(work), race->signal);
    EXPECT_EQ(value, 42);
    seen.outcome = Outcome::RESULT;
  } catch (const GatewayCancelled& error) {
    // GatewayCancelled has an empty message and no cause, even in the cases where the work failed
    // or the signal's wait threw.
    EXPECT_STREQ(error.what(), "");
    EXPECT_EQ(error.cause(), nullptr);
    seen.outcome = Outcome::GATEWAY_CANCELLED;
  } catch (const WorkFailure& error) {
    EXPECT_STREQ(error.what(), "work failed");
    seen.outcome = Outcome::WORK_FAILURE;
  } catch (const aio::Cancelled&) {
    seen.outcome = Outcome::CANCELLED;
  }
  seen.work_over_before_outcome = race->work_over;
  // A race that never waited has no wait to finish, so it counts as over.
  seen.signal_wait_over_before_outcome = race->signal->probe->waits == 0 || race->signal->probe->wait_over;
  co_return seen;
}

aio::Coro<int> returns_at_once(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->work_started = true;
  co_return 42;
}

aio::Coro<int> fails_at_once(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->work_started = true;
  // Yielding before the throw makes the failure arrive after the race is already waiting on the
  // signal.
  co_await aio::yield_now();
  throw WorkFailure("work failed");
}

aio::Coro<int> waits_forever(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->work_started = true;
  aio::Event never;
  co_await never.wait();
  co_return 0;
}

// The signal fires and the work returns in the same step, which makes a tie that the signal is
// expected to win.
aio::Coro<int> fires_then_returns(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->signal->fire();
  co_return 42;
}

aio::Coro<int> fires_then_fails(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->signal->fire();
  throw WorkFailure("work failed");
  co_return 0;
}

// The signal turns cancelled without waking its waiters: only the check after the result sees it.
aio::Coro<int> marks_cancelled_then_returns(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->signal->probe->cancelled = true;
  co_return 42;
}

aio::Coro<void> fire_soon(std::shared_ptr<Race> race) {
  while (!race->work_started) co_await aio::yield_now();
  race->signal->fire();
}

aio::Coro<Observed> with_signal_firing_meanwhile(std::shared_ptr<Race> race) {
  aio::Task<void> firing = aio::create_task(fire_soon(race));
  Observed seen = co_await observe(waits_forever(race), race);
  // Awaiting the firing task keeps it from outliving the scenario.
  co_await firing;
  co_return seen;
}

TEST(AwaitOrCancel, OutcomeOfEachRace) {
  using Scenario = aio::Coro<Observed> (*)(std::shared_ptr<Race>);
  const struct {
    const char* name;
    Scenario scenario;
    bool fail_wait;
    Outcome expected;
  } cases[] = {
      {"result", [](auto race) { return observe(returns_at_once(race), race); }, false, Outcome::RESULT},
      {"work fails first", [](auto race) { return observe(fails_at_once(race), race); }, false,
       Outcome::WORK_FAILURE},
      {"signal fires while the work runs", with_signal_firing_meanwhile, false, Outcome::GATEWAY_CANCELLED},
      {"tie with a result", [](auto race) { return observe(fires_then_returns(race), race); }, false,
       Outcome::GATEWAY_CANCELLED},
      {"tie with a failure", [](auto race) { return observe(fires_then_fails(race), race); }, false,
       Outcome::GATEWAY_CANCELLED},
      {"cancelled after the result",
       [](auto race) { return observe(marks_cancelled_then_returns(race), race); }, false,
       Outcome::GATEWAY_CANCELLED},
      {"signal wait fails", [](auto race) { return observe(waits_forever(race), race); }, true,
       Outcome::GATEWAY_CANCELLED},
  };
  for (const auto& c : cases) {
    auto race = std::make_shared<Race>();
    race->signal->probe->fail_wait = c.fail_wait;
    // Each case gets a fresh Race, so flags and counts cannot carry over from one case to the
    // next.
    const Observed seen = aio::run(c.scenario(race));
    EXPECT_EQ(seen.outcome, c.expected) << c.name;
    EXPECT_TRUE(seen.work_over_before_outcome) << c.name;
    EXPECT_TRUE(seen.signal_wait_over_before_outcome) << c.name;
    // Every race that actually runs waits on the signal exactly once, including the case whose
    // wait fails.
    EXPECT_EQ(race->signal->probe->waits, 1) << c.name;
  }
}

TEST(AwaitOrCancel, AlreadyCancelledSignalNeitherRunsTheWorkNorWaits) {
  auto race = std::make_shared<Race>();
  // A signal that is already cancelled is checked up front, so the work is never started and
  // wait() is never called.
  race->signal->probe->cancelled = true;
  const Observed seen = aio::run(observe(returns_at_once(race), race));
  EXPECT_EQ(seen.outcome, Outcome::GATEWAY_CANCELLED);
  EXPECT_FALSE(race->work_started);
  EXPECT_EQ(race->signal->probe->waits, 0);
}

aio::Coro<std::unique_ptr<int>> boxed(int value) {
  co_await aio::yield_now();
  co_return std::make_unique<int>(value);
}

aio::Coro<void> nothing() { co_await aio::yield_now(); }

aio::Coro<int> move_only_and_void_results() {
  // A runtime CancellationScope, held by shared_ptr, can stand in as the signal.
  auto scope = std::make_shared<runtime::CancellationScope>();
  co_await await_or_cancel(nothing(), scope);
  const std::unique_ptr<int> box = co_await await_or_cancel(boxed(7), scope);
  co_return *box;
}

TEST(AwaitOrCancel, CarriesMoveOnlyAndVoidResults) { EXPECT_EQ(aio::run(move_only_and_void_results()), 7); }

// Takes a moment to wind down once cancelled.
aio::Coro<int> winds_down_slowly(std::shared_ptr<Race> race) {
  EndMark mark{&race->work_over};
  race->work_started = true;
  // The work catches its own cancellation and carries on, so the race's clean-up must sit through
  // the 0.02 s sleep before the work frame ends.
  try {
    aio::Event never;
    co_await never.wait();
  } catch (const aio::Cancelled&) {
    race->winding_down = true;
  }
  co_await aio::sleep(0.02);
  co_return 0;
}

// Cancels the calling task while the race runs, or once the signal has won and the clean-up waits
// for the work to wind down.
aio::Coro<Observed> cancel_caller(std::shared_ptr<Race> race, bool during_cleanup) {
  // The race runs in its own task so this coroutine can cancel it from outside.
  aio::Task<Observed> caller = aio::create_task(observe(winds_down_slowly(race), race));
  while (!race->work_started) co_await aio::yield_now();
  // In the clean-up case the signal wins first, so the caller's cancellation arrives while
  // await_or_cancel is waiting for the work to wind down.
  if (during_cleanup) {
    race->signal->fire();
    while (!race->winding_down) co_await aio::yield_now();
  }
  caller.cancel();
  co_return co_await caller;
}

TEST(AwaitOrCancel, CallerCancellationPropagatesAfterTheCleanUpUnlessItArrivesDuringIt) {
  for (const bool during_cleanup : {false, true}) {
    auto race = std::make_shared<Race>();
    const Observed seen = aio::run(cancel_caller(race, during_cleanup));
    // Cancelling before the signal fires surfaces as aio::Cancelled, but cancelling during the
    // clean-up leaves the outcome GatewayCancelled; either way the work and the wait end first.
    EXPECT_EQ(seen.outcome, during_cleanup ? Outcome::GATEWAY_CANCELLED : Outcome::CANCELLED);
    EXPECT_TRUE(seen.work_over_before_outcome) << during_cleanup;
    EXPECT_TRUE(seen.signal_wait_over_before_outcome) << during_cleanup;
  }
}

// ---- cancellation_aware_chunks ---------------------------------------------------------------------

struct Source {
  std::vector<Bytes> chunks;
  std::size_t pulls = 0;
  bool fails_at_end = false;   // throws WorkFailure after the last chunk
  bool blocks_at_end = false;  // waits forever after the last chunk
  // Set when the generator reaches its endless wait, which cancel_once_blocked polls for.
  bool blocked = false;
  // Records that the blocked step saw aio::Cancelled, and the rethrow still ends the generator as
  // cancelled.
  bool step_cancelled = false;
};

aio::AsyncGenerator<Bytes> source_chunks(std::shared_ptr<Source> source) {
  for (const Bytes& chunk : source->chunks) {
    // pulls counts the chunks handed out so far, so tests can tell whether the wrapper read ahead.
    ++source->pulls;
    co_yield chunk;
  }
  if (source->fails_at_end) throw WorkFailure("work failed");
  if (source->blocks_at_end) {
    try {
      source->blocked = true;
      aio::Event never;
      co_await never.wait();
    } catch (const aio::Cancelled&) {
      source->step_cancelled = true;
      throw;
    }
  }
}

std::shared_ptr<Source> source_of(const std::vector<std::string>& texts) {
  auto source = std::make_shared<Source>();
  for (const auto& text : texts) source->chunks.push_back(Bytes::from_text(text));
  return source;
}

struct Drained {
  std::vector<Bytes> items;
  std::size_t pulls_before_first_ask = 0;
  bool ended = false;
  bool gateway_cancelled = false;
  bool work_failure = false;
  std::optional<Bytes> source_next;  // what the source itself yields afterwards
};

// Cancels the scope only once the source blocks, so the signal lands during a pending step, and in
// sources that never block the canceller is stopped without firing.
aio::Coro<void> cancel_once_blocked(std::shared_ptr<Source> source,
                                    std::shared_ptr<runtime::CancellationScope> scope) {
  while (!source->blocked) co_await aio::yield_now();
  scope->cancel();
}

// Reads at most `limit` items, cancelling the signal once `cancel_after` items are out (when given),
// closes the stream and then asks the source itself for its next chunk.
aio::Coro<Drained> drain(std::shared_ptr<Source> source, std::size_t limit,
                         std::optional<std::size_t> cancel_after = std::nullopt) {
  Drained out;
  auto scope = std::make_shared<runtime::CancellationScope>();
  aio::Task<void> canceller = aio::create_task(cancel_once_blocked(source, scope));
  aio::AsyncGenerator<Bytes> chunks = source_chunks(source);
  aio::AsyncGenerator<Bytes> aware = cancellation_aware_chunks(chunks, scope);
  // One yield before reading lets pulls_before_first_ask show whether building the wrapper pulled
  // anything early.
  co_await aio::yield_now();
  out.pulls_before_first_ask = source->pulls;
  try {
    while (out.items.size() < limit) {
      // Cancelling just before asking for the next item tests that an already-cancelled signal
      // holds that item back.
      if (cancel_after && out.items.size() == *cancel_after) scope->cancel();
      std::optional<Bytes> item = co_await aware.next();
      if (!item) {
        out.ended = true;
        break;
      }
      out.items.push_back(std::move(*item));
    }
  } catch (const GatewayCancelled&) {
    out.gateway_cancelled = true;
  } catch (const WorkFailure&) {
    out.work_failure = true;
  }
  // Closing the wrapper and then reading the inner generator directly checks that the wrapper left
  // it open and positioned at its next chunk.
  co_await aware.aclose();
  canceller.cancel();
  // The finished() check avoids asking a generator that has already ended or failed.
  if (!chunks.finished()) out.source_next = co_await chunks.next();
  co_return out;
}

TEST(CancellationAwareChunks, PassesEveryChunkUnchangedThenEnds) {
  const auto source = source_of({"ab", "", "cde"});
  const Drained out = aio::run(drain(source, 10));
  // No pulls before the first next() means the wrapper reads nothing until asked.
  EXPECT_EQ(out.pulls_before_first_ask, 0u);
  ASSERT_EQ(out.items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.items[i], source->chunks[i]);
    // Equal data pointers show each chunk passes through without its bytes being copied.
    EXPECT_EQ(out.items[i].data(), source->chunks[i].data()) << "chunk " << i << " was copied";
  }
  EXPECT_TRUE(out.ended);

  const Drained empty = aio::run(drain(source_of({}), 10));
  EXPECT_TRUE(empty.ended);
  EXPECT_TRUE(empty.items.empty());
}

TEST(CancellationAwareChunks, SignalAfterTheSecondChunkWithholdsTheThird) {
  const Drained out = aio::run(drain(source_of({"1", "2", "3"}), 10, 2));
  EXPECT_EQ(out.items.size(), 2u);
  EXPECT_TRUE(out.gateway_cancelled);
  EXPECT_EQ(out.source_next, Bytes::from_text("3")) << "the source must stay open and unread";
}

TEST(CancellationAwareChunks, StoppingEarlyLeavesTheSourceOpen) {
  const Drained out = aio::run(drain(source_of({"1", "2"}), 1));
  EXPECT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.source_next, Bytes::from_text("2"));
}

TEST(CancellationAwareChunks, SourceFailurePassesUnchanged) {
  auto source = source_of({"1"});
  source->fails_at_end = true;
  const Drained out = aio::run(drain(source, 10));
  EXPECT_EQ(out.items.size(), 1u);
  EXPECT_TRUE(out.work_failure);
}

TEST(CancellationAwareChunks, SignalDuringAPendingStepCancelsThatStep) {
  // The source blocks after its single chunk, and the canceller then fires, so that pending step
  // must be cancelled and surface as GatewayCancelled.
  auto source = source_of({"1"});
  source->blocks_at_end = true;
  const Drained out = aio::run(drain(source, 10));
  EXPECT_EQ(out.items.size(), 1u);
  EXPECT_TRUE(out.gateway_cancelled);
  EXPECT_TRUE(source->step_cancelled);
}

// ---- the library's own signal -----------------------------------------------------------------------

aio::Coro<int> cancels_then_returns(std::shared_ptr<runtime::CancellationScope> scope) {
  scope->cancel();
  co_return 42;
}

// Against a scope, races the work wins (one result at a time, or a stream's every step) raise
// nothing and leave nothing on the scope's event; the scope still wins a tie with a result.
aio::Coro<void> scope_races() {
  auto scope = std::make_shared<runtime::CancellationScope>();
  // The unwinds() count must not move across the won races below, and the difference is checked
  // after the stream.
  const std::uint64_t before = testing::unwinds();
  for (int i = 0; i < 100; ++i) {
    const std::unique_ptr<int> box = co_await await_or_cancel(boxed(i), scope);
    EXPECT_EQ(*box, i);
  }
  aio::AsyncGenerator<Bytes> chunks = source_chunks(source_of({"1", "2", "3"}));
  aio::AsyncGenerator<Bytes> aware = cancellation_aware_chunks(chunks, scope);
  std::size_t passed = 0;
  while (auto item = co_await aware.next()) {
    ++passed;
  }
  EXPECT_EQ(passed, 3u);
  EXPECT_EQ(testing::unwinds() - before, 0u);
  // No waiter may stay on the scope's event after races the work won, so repeated races do not
  // pile up waiters.
  EXPECT_FALSE(aio::EventTestAccess::has_waiters(*runtime::signal_event(*scope)));

  bool gateway_cancelled = false;
  try {
    // The work cancels its own scope and then returns, which is a tie that the scope still wins.
    co_await await_or_cancel(cancels_then_returns(scope), scope);
  } catch (const GatewayCancelled&) {
    gateway_cancelled = true;
  }
  EXPECT_TRUE(gateway_cancelled);
}

TEST(AwaitOrCancel, AgainstTheLibrarysScopeAWonRaceRaisesNothing) { aio::run(scope_races()); }

}  // namespace
}  // namespace kelmo::core::gateway
