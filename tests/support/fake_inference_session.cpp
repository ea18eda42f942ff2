/*
 * Every factory and Session call funnels through enter(). It counts the call, rejects the loop
 * thread, waits while that kind's gate is held, then throws any injected failure. One mutex guards
 * the gates, counters, score function, open count and violation list; the condition variable wakes
 * gated callers on release. Each Session keeps atomic busy and closed flags to record overlapping
 * or post-close calls. The loop-side helpers poll with aio::sleep instead of blocking, and
 * probability_blocks and scored build blocks whose samples encode a chosen probability.
 */
#include "support/fake_inference_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kelmo/aio/sleep.hpp"
#include "kelmo/error.hpp"

namespace kelmo::testing {

namespace {

// Bounds each gate wait, so a forgotten release fails the call instead of blocking the pool thread
// that the loop joins.
constexpr auto GATE_LIMIT = std::chrono::seconds(3);

// The three SessionCall values index the three-element gates_ and calls_ arrays.
std::size_t index(SessionCall kind) { return static_cast<std::size_t>(kind); }

const char* name(SessionCall kind) {
  switch (kind) {
    case SessionCall::create:
      return "create";
    case SessionCall::infer:
      return "infer";
    case SessionCall::close:
      return "close";
  }
  return "?";
}

std::int16_t sample_of(double p) {
  return static_cast<std::int16_t>(std::clamp(std::lround(p * 32768.0), -32768L, 32767L));
}

}  // namespace

class FakeInferenceSessions::Session final : public core::vad::InferenceSession {
 public:
  explicit Session(std::shared_ptr<FakeInferenceSessions> owner) : owner_(std::move(owner)) {}

  // score_ is copied under the lock and called outside it, so a slow score function does not hold
  // the mutex. busy_ is cleared before any rethrow, so a failed call does not make the next call
  // look overlapping.
  double infer(std::span<const float> samples) override {
    begin("infer");
    std::exception_ptr failure;
    double p = 0.0;
    try {
      owner_->enter(SessionCall::infer);
      std::function<double(std::span<const float>)> score;
      {
        std::lock_guard lock(owner_->mutex_);
        score = owner_->score_;
      }
      p = score ? score(samples) : static_cast<double>(samples[0]);
    } catch (...) {
      failure = std::current_exception();
    }
    busy_ = false;
    if (failure) std::rethrow_exception(failure);
    return p;
  }

  // open_ drops and closed_ is set even when enter throws, so a failed close still counts the
  // session as closed.
  void close() override {
    begin("close");
    std::exception_ptr failure;
    try {
      owner_->enter(SessionCall::close);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(owner_->mutex_);
      --owner_->open_;
    }
    closed_ = true;
    busy_ = false;
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // exchange(true) tests and marks busy in one atomic step, so two threads entering together
  // cannot both find the session free.
  void begin(const char* what) {
    if (busy_.exchange(true)) owner_->violation(std::string(what) + " while another call runs on the session");
    if (closed_) owner_->violation(std::string(what) + " on a closed session");
  }

  std::shared_ptr<FakeInferenceSessions> owner_;
  std::atomic<bool> busy_ = false;
  std::atomic<bool> closed_ = false;
};

// The constructor is private so the object always lives in a shared_ptr, which shared_from_this
// needs. loop_thread_ becomes the thread that calls make.
std::shared_ptr<FakeInferenceSessions> FakeInferenceSessions::make() {
  return std::shared_ptr<FakeInferenceSessions>(new FakeInferenceSessions());
}

// enter runs before the lock is taken because it locks mutex_ itself and may wait. open_ rises
// only after enter returns, so a create that fails or times out opens nothing.
core::vad::SessionFactory FakeInferenceSessions::factory() {
  return [self = shared_from_this()]() -> std::shared_ptr<core::vad::InferenceSession> {
    self->enter(SessionCall::create);
    std::lock_guard lock(self->mutex_);
    ++self->open_;
    return std::make_shared<Session>(self);
  };
}

// waiting is raised and notified before the wait so until_held can see the caller at its gate. The
// predicate rechecks held after spurious wakeups. The injected failure is checked only after the
// gate opens, so a held call fails once it is released.
void FakeInferenceSessions::enter(SessionCall kind) {
  if (std::this_thread::get_id() == loop_thread_) violation(std::string(name(kind)) + " on the loop thread");
  std::unique_lock lock(mutex_);
  ++calls_[index(kind)];
  Gate& gate = gates_[index(kind)];
  if (gate.held) {
    ++gate.waiting;
    changed_.notify_all();
    const bool opened = changed_.wait_for(lock, GATE_LIMIT, [&] { return !gate.held; });
    --gate.waiting;
    if (!opened) {
      violations_.push_back(std::string(name(kind)) + " gate timed out");
      throw std::runtime_error("fake session gate timed out");
    }
  }
  if (gate.failure) std::rethrow_exception(gate.failure);
}

void FakeInferenceSessions::violation(std::string what) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(what));
}

void FakeInferenceSessions::hold(SessionCall kind) {
  std::lock_guard lock(mutex_);
  gates_[index(kind)].held = true;
}

void FakeInferenceSessions::release(SessionCall kind) {
  std::lock_guard lock(mutex_);
  gates_[index(kind)].held = false;
  changed_.notify_all();
}

void FakeInferenceSessions::release_all() {
  for (const SessionCall kind : {SessionCall::create, SessionCall::infer, SessionCall::close}) release(kind);
}

// The loop polls once per millisecond sleep, so the default 2.0 seconds gives 2000 polls. The last
// check after the loop still counts a condition that turns true during the final sleep.
aio::Coro<bool> FakeInferenceSessions::until(std::function<bool()> done, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 1000); ++i) {
    if (done()) co_return true;
    co_await aio::sleep(0.001);
  }
  co_return done();
}

// Succeeds as soon as any caller of that kind is counted in waiting; otherwise it throws
// StateError when until's default bound runs out.
aio::Coro<void> FakeInferenceSessions::until_held(SessionCall kind) {
  auto held = [self = shared_from_this(), kind] {
    std::lock_guard lock(self->mutex_);
    return self->gates_[index(kind)].waiting > 0;
  };
  const bool reached = co_await until(std::move(held));
  if (!reached) throw StateError(std::string("no ") + name(kind) + " call reached its gate");
}

void FakeInferenceSessions::fail(SessionCall kind, std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  gates_[index(kind)].failure = std::move(failure);
}

void FakeInferenceSessions::score_with(std::function<double(std::span<const float>)> score) {
  std::lock_guard lock(mutex_);
  score_ = std::move(score);
}

int FakeInferenceSessions::calls(SessionCall kind) const {
  std::lock_guard lock(mutex_);
  return calls_[index(kind)];
}

int FakeInferenceSessions::open_sessions() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::vector<std::string> FakeInferenceSessions::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Each probability fills 512 samples of two bytes, hence 1024 reserved per entry: {0.5, 0.0} gives
// 2048 bytes, the first block all 16384.
AudioChunk probability_blocks(const std::vector<double>& probabilities) {
  std::vector<std::byte> data;
  data.reserve(probabilities.size() * 1024);
  for (const double p : probabilities) {
    const auto bits = static_cast<std::uint16_t>(sample_of(p));
    for (int i = 0; i < 512; ++i) {
      data.push_back(static_cast<std::byte>(bits & 0xFFU));
      data.push_back(static_cast<std::byte>(bits >> 8U));
    }
  }
  return {.data = Bytes(std::move(data)), .sample_rate = 16000};
}

// Follows the fake's round trip: 0.5 → 16384 → exactly 0.5, while 1.0 → 32767 → 32767/32768.
double scored(double p) { return static_cast<double>(static_cast<float>(sample_of(p)) / 32768.0f); }

}  // namespace kelmo::testing
