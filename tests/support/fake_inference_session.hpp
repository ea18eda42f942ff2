#pragma once
// Fake voice-activity inference sessions for stage and pipeline tests: a block's probability is its
// first sample (so the test audio scripts it), gates hold create, infer or close on the worker
// thread until released, failures can be injected per kind of call, and every call is counted with
// the thread it ran on.
//
// A gate blocks a worker thread and the loop joins its pool when aio::run ends, so a gate never
// waits longer than a few seconds: it then fails its call and records the time-out as a violation.
// Hold at most as many gates at once as the pool has threads (4).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/vad/murrel_session.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

enum class SessionCall { create, infer, close };

class FakeInferenceSessions : public std::enable_shared_from_this<FakeInferenceSessions> {
 public:
  // Built on the loop thread: calls made on this thread are violations.
  static std::shared_ptr<FakeInferenceSessions> make();

  // The stage's session factory over these fakes.
  core::vad::SessionFactory factory();

  // Calls of `kind` wait at the gate from now on, until released.
  void hold(SessionCall kind);
  void release(SessionCall kind);
  void release_all();
  // Waits on the loop (polling, at most two seconds) until a call of `kind` is held at its gate.
  aio::Coro<void> until_held(SessionCall kind);
  // Waits on the loop (polling, bounded) until `done()` holds; false on time-out.
  static aio::Coro<bool> until(std::function<bool()> done, double seconds = 2.0);

  // Later calls of `kind` fail with `failure` (null: succeed again).
  void fail(SessionCall kind, std::exception_ptr failure);
  // Replaces the probability of a block (default: its first sample).
  void score_with(std::function<double(std::span<const float>)> score);

  [[nodiscard]] int calls(SessionCall kind) const;
  // Created and not closed.
  [[nodiscard]] int open_sessions() const;
  // Calls on the loop thread, overlapping calls on one session, a close during an inference, a
  // call on a closed session, gate time-outs.
  [[nodiscard]] std::vector<std::string> violations() const;

 private:
  class Session;
  friend class Session;
  struct Gate {
    bool held = false;
    int waiting = 0;
    std::exception_ptr failure;
  };
  // Records the call, waits at its gate and raises an injected failure.
  void enter(SessionCall kind);
  void violation(std::string what);

  std::thread::id loop_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Gate gates_[3];
  int calls_[3] = {0, 0, 0};
  int open_ = 0;
  std::vector<std::string> violations_;
  std::function<double(std::span<const float>)> score_;
};

// 16 kHz mono PCM: one 512-sample block per probability, every sample p * 32768 (clipped), so the
// fake scores the block p (rounded to a multiple of 1/32768).
AudioChunk probability_blocks(const std::vector<double>& probabilities);
// The probability the fake gives for a block made from p.
double scored(double p);

}  // namespace kelmo::testing
