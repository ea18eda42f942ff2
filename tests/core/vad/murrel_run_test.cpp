// Prepared runs of the neural stage on fake sessions: the lane, background settlement, detection
// around the hysteresis, the stage's entry points, and cancellation at every loop turn.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/vad/murrel.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/error.hpp"
#include "support/audio_samples.hpp"
#include "support/fake_inference_session.hpp"
#include "support/murrel_access.hpp"

namespace kelmo::core::vad {
namespace {

using Access = MurrelVadStageTestAccess;
using Scope = runtime::CancellationScope;
using testing::FakeInferenceSessions;
using testing::probability_blocks;
using testing::scored;
using testing::SessionCall;

struct Guards {
  bool playback = false;
  bool initial = false;
  bool fail = false;
};

// A stage over fake sessions: thresholds 0.5 / 0.35, two quiet blocks stop speech.
struct Env {
  std::shared_ptr<FakeInferenceSessions> fakes = FakeInferenceSessions::make();
  std::shared_ptr<Guards> guards = std::make_shared<Guards>();
  std::shared_ptr<MurrelVadStage> stage;
  std::shared_ptr<Scope> scope = std::make_shared<Scope>();

  Env() {
    stage = std::make_shared<MurrelVadStage>(MurrelVadStage::Options{
        .sensitivity = 0.5,
        .silence_threshold_ms = 64,
        .session_factory = fakes->factory(),
        .playback_guard =
            [g = guards] {
              if (g->fail) throw ValueError("guard broke");
              return g->playback;
            },
        .initial_playback_guard = [g = guards] { return g->initial; },
    });
  }
};

std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "ok";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const MurrelDiagnostic& e) {
    return "diagnostic: " + e.message();
  } catch (const StateError& e) {
    return std::string("StateError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

aio::Coro<std::exception_ptr> failure_of(aio::Coro<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

aio::Coro<std::string> outcome_of(aio::Coro<void> work) { co_return describe(co_await failure_of(std::move(work))); }

aio::Coro<void> prepare_and_close(std::shared_ptr<MurrelVadStage> stage, std::shared_ptr<CancellationSignal> signal) {
  const auto run = co_await stage->prepare_run(std::move(signal));
  co_await run->close();
}

// Releases every gate, waits until nothing is left in the background, and checks what every path
// keeps: one lane release per acquisition, every session closed exactly once and never during an
// inference, no session call on the loop thread.
aio::Coro<void> expect_settled(Env& env) {
  env.fakes->release_all();
  std::function<bool()> quiet = [&env] {
    return Access::background(*env.stage) == 0 && !Access::lane_locked(*env.stage) && env.fakes->open_sessions() == 0;
  };
  const bool settled = co_await FakeInferenceSessions::until(std::move(quiet));
  EXPECT_TRUE(settled);
  EXPECT_EQ(Access::acquisitions(*env.stage), Access::releases(*env.stage));
  EXPECT_EQ(env.fakes->violations(), std::vector<std::string>{});
}

// ---- the cancellable waits ----------------------------------------------------------------------------

struct InputLog {
  int reads = 0;
  bool finished = false;
  bool cancelled_inside = false;
};

struct FinishMark {
  std::shared_ptr<InputLog> log;
  ~FinishMark() { log->finished = true; }
};

// Yields the chunks, one loop turn apart; then waits (when `wait_after`) or fails (when `failure`).
aio::AsyncGenerator<AudioChunk> input_of(std::vector<AudioChunk> chunks, std::shared_ptr<InputLog> log,
                                         bool wait_after = false, std::exception_ptr failure = nullptr) {
  const FinishMark mark{log};
  try {
    for (const AudioChunk& chunk : chunks) {
      co_await aio::sleep(0);
      ++log->reads;
      co_yield chunk;
    }
    if (wait_after) co_await aio::sleep(30);
  } catch (const aio::Cancelled&) {
    log->cancelled_inside = true;
    throw;
  }
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> waits_case() {
  auto scope = std::make_shared<Scope>();
  auto log = std::make_shared<InputLog>();
  std::vector<AudioChunk> one{probability_blocks({0.25})};
  auto input = input_of(one, log, true);
  const std::optional<AudioChunk> first = co_await next_or_cancel(input, scope);
  EXPECT_TRUE(first.has_value());
  // The signal fires while the read waits: the read is cancelled inside the input and has ended.
  auto wait = aio::create_task(next_or_cancel(input, scope));
  co_await aio::sleep(0.01);
  scope->cancel();
  const std::optional<AudioChunk> second = co_await wait;
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(log->cancelled_inside);
  EXPECT_TRUE(log->finished);
  // An already cancelled signal: nothing read, nothing started.
  auto log2 = std::make_shared<InputLog>();
  auto untouched = input_of(one, log2);
  const std::optional<AudioChunk> none = co_await next_or_cancel(untouched, scope);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(log2->reads, 0);

  // wait_operation: true for a finished operation and a live signal; false once the signal is cancelled.
  auto live = std::make_shared<Scope>();
  auto call = [] { return 1; };
  const aio::ThreadFuture<int> future = aio::submit_to_thread(std::move(call));
  const bool finished = co_await wait_operation(future, live);
  EXPECT_TRUE(finished);
  const bool after_cancel = co_await wait_operation(future, scope);
  EXPECT_FALSE(after_cancel);
}

TEST(MurrelWaits, SignalWinsAndNothingOutlivesTheWait) { aio::run(waits_case()); }

// ---- run closing, settlement and the lane ---------------------------------------------------------------

struct Expected {
  std::string outcome;   // of the caller
  std::string recorded;  // the stage's cleanup failure, "ok" for none
  std::string next;      // of a later prepare_run and close
};

using Path = aio::Coro<std::string> (*)(Env&);

aio::Coro<std::string> never_detected(Env& env) {
  co_return co_await outcome_of(prepare_and_close(env.stage, env.scope));
}

aio::Coro<std::string> two_closes_at_once(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto first = aio::create_task(failure_of(run->close()));
  auto second = aio::create_task(failure_of(run->close()));
  co_await env.fakes->until_held(SessionCall::close);
  env.fakes->release(SessionCall::close);
  const std::exception_ptr a = co_await first;
  const std::exception_ptr b = co_await second;
  EXPECT_EQ(a, b);  // the same object, or both none
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 1);
  co_return describe(a);
}

aio::Coro<std::string> close_with_cancelled_signal(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  env.scope->cancel();
  const std::string outcome = co_await outcome_of(run->close());  // at once, the close still held
  co_await env.fakes->until_held(SessionCall::close);
  EXPECT_TRUE(Access::lane_locked(*env.stage));
  co_return outcome;
}

aio::Coro<std::string> caller_cancelled_in_foreground_close(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto closing = aio::create_task(run->close());
  co_await env.fakes->until_held(SessionCall::close);
  closing.cancel();
  co_return co_await outcome_of(aio::as_coro(closing));
}

aio::Coro<std::string> signal_fires_in_foreground_close(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::close);
  auto closing = aio::create_task(run->close());
  co_await env.fakes->until_held(SessionCall::close);
  env.scope->cancel();
  co_return co_await outcome_of(aio::as_coro(closing));
}

aio::Coro<std::string> signal_cancelled_during_create(Env& env) {
  env.fakes->hold(SessionCall::create);
  auto preparing = aio::create_task(prepare_and_close(env.stage, env.scope));
  co_await env.fakes->until_held(SessionCall::create);
  env.scope->cancel();
  co_return co_await outcome_of(aio::as_coro(preparing));  // without waiting for the factory
}

aio::Coro<std::string> caller_cancelled_during_create(Env& env) {
  env.fakes->hold(SessionCall::create);
  auto preparing = aio::create_task(prepare_and_close(env.stage, env.scope));
  co_await env.fakes->until_held(SessionCall::create);
  preparing.cancel();
  co_return co_await outcome_of(aio::as_coro(preparing));
}

aio::Coro<std::string> abandoned_create_fails(Env& env) {
  env.fakes->fail(SessionCall::create, std::make_exception_ptr(std::runtime_error("no model")));
  const std::string outcome = co_await signal_cancelled_during_create(env);
  co_await expect_settled(env);
  env.fakes->fail(SessionCall::create, nullptr);
  co_return outcome;
}

aio::Coro<std::string> create_fails(Env& env) {
  env.fakes->fail(SessionCall::create, std::make_exception_ptr(std::runtime_error("no model")));
  const std::string outcome = co_await outcome_of(prepare_and_close(env.stage, env.scope));
  env.fakes->fail(SessionCall::create, nullptr);
  co_return outcome;
}

aio::Coro<std::string> signal_cancelled_before(Env& env) {
  env.scope->cancel();
  const std::string outcome = co_await outcome_of(prepare_and_close(env.stage, env.scope));
  EXPECT_EQ(env.fakes->calls(SessionCall::create), 0);
  EXPECT_EQ(Access::acquisitions(*env.stage), 0u);
  co_return outcome;
}

aio::Coro<std::string> close_fails(Env& env, std::exception_ptr failure) {
  env.fakes->fail(SessionCall::close, std::move(failure));
  const std::string outcome = co_await two_closes_at_once(env);
  env.fakes->fail(SessionCall::close, nullptr);
  co_return outcome;
}

aio::Coro<std::string> close_fails_plainly(Env& env) {
  co_return co_await close_fails(env, std::make_exception_ptr(std::runtime_error("handle lost")));
}

aio::Coro<std::string> close_fails_with_diagnostic(Env& env) {
  co_return co_await close_fails(env, std::make_exception_ptr(vad_error(INFERENCE_ERROR_MESSAGE)));
}

aio::Coro<void> frame_of(aio::Task<std::optional<protocols::VadStageFrame>> next) { co_await next; }

aio::Coro<std::string> close_during_inference(Env& env) {
  const auto run = co_await env.stage->prepare_run(env.scope);
  env.fakes->hold(SessionCall::infer);
  auto log = std::make_shared<InputLog>();
  std::vector<AudioChunk> chunks{probability_blocks({0.75, 0.75})};
  auto frames = run->detect(input_of(chunks, log));
  auto first = aio::create_task(aio::as_coro(frames.next()));
  co_await env.fakes->until_held(SessionCall::infer);
  const std::string outcome = co_await outcome_of(run->close());  // at once: the inference is held
  EXPECT_EQ(env.fakes->calls(SessionCall::close), 0);
  env.fakes->release(SessionCall::infer);
  // The held block still counts; the next one finds no session and fails the detection.
  const std::optional<protocols::VadStageFrame> started = co_await first;
  EXPECT_TRUE(started.has_value());
  auto second = aio::create_task(aio::as_coro(frames.next()));
  const std::string detection = co_await outcome_of(frame_of(second));
  EXPECT_EQ(detection, "StateError: Murrel inference session is unavailable");
  EXPECT_TRUE(log->finished);
  co_return outcome;
}

aio::Coro<std::string> refused_after_recorded_failure(Env& env) {
  Access::record_cleanup_failure(*env.stage, std::make_exception_ptr(std::runtime_error("earlier")));
  const std::exception_ptr first = co_await failure_of(prepare_and_close(env.stage, env.scope));
  const std::exception_ptr second = co_await failure_of(prepare_and_close(env.stage, env.scope));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(Access::lane_locked(*env.stage));
  co_return describe(first);
}

aio::Coro<void> lifecycle_case(Path path, Expected expected) {
  Env env;
  const std::string outcome = co_await path(env);
  EXPECT_EQ(outcome, expected.outcome);
  co_await expect_settled(env);
  EXPECT_EQ(describe(Access::cleanup_failure(*env.stage)), expected.recorded);
  auto fresh = std::make_shared<Scope>();
  const std::string next = co_await outcome_of(prepare_and_close(env.stage, fresh));
  EXPECT_EQ(next, expected.next);
  co_await expect_settled(env);
}

TEST(MurrelRunLifecycle, EveryPathReleasesTheLaneOnceAndClosesEachSessionOnce) {
  const std::string release = "diagnostic: " + std::string(RELEASE_ERROR_MESSAGE);
  const std::string inference = "diagnostic: " + std::string(INFERENCE_ERROR_MESSAGE);
  const std::string session = "diagnostic: " + std::string(SESSION_ERROR_MESSAGE);
  struct Case {
    std::string name;
    Path path;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"never detected", never_detected, {"ok", "ok", "ok"}},
      {"two closes at once", two_closes_at_once, {"ok", "ok", "ok"}},
      {"close with the signal cancelled", close_with_cancelled_signal, {"ok", "ok", "ok"}},
      {"caller cancelled in the foreground close", caller_cancelled_in_foreground_close, {"cancelled", "ok", "ok"}},
      {"signal fires in the foreground close", signal_fires_in_foreground_close, {"ok", "ok", "ok"}},
      {"close during an inference", close_during_inference, {"ok", "ok", "ok"}},
      {"close fails plainly", close_fails_plainly, {release, release, release}},
      {"close fails with a diagnostic", close_fails_with_diagnostic, {inference, inference, inference}},
      {"signal cancelled during the creation", signal_cancelled_during_create, {"cancelled", "ok", "ok"}},
      {"caller cancelled during the creation", caller_cancelled_during_create, {"cancelled", "ok", "ok"}},
      {"abandoned creation fails", abandoned_create_fails, {"cancelled", "ok", "ok"}},
      {"creation fails", create_fails, {session, "ok", "ok"}},
      {"signal cancelled before the call", signal_cancelled_before, {"cancelled", "ok", "ok"}},
      {"refused after a recorded failure", refused_after_recorded_failure, {release, release, release}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aio::run(lifecycle_case(c.path, c.expected));
  }
}

}  // namespace
}  // namespace kelmo::core::vad
