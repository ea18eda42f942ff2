#pragma once
// HostSignal: a cancellation signal of the host's own, not one of the library's scopes, so a race
// against it waits through its wait() in a task. It counts those waits, fires on request and, when
// built failing, fails every wait at once. Event loop only.

#include <stdexcept>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

class HostSignal final : public CancellationSignal {
 public:
  explicit HostSignal(bool fail_waits = false) : fail_waits_(fail_waits) {}
  [[nodiscard]] bool cancelled() const override { return fired_.is_set(); }
  aio::Coro<void> wait() override {
    ++waits;
    return wait_of(this);
  }
  void fire() { fired_.set(); }

  int waits = 0;

 private:
  static aio::Coro<void> wait_of(HostSignal* self) {
    if (self->fail_waits_) throw std::runtime_error("wait failed");
    co_await self->fired_.wait();
  }

  bool fail_waits_;
  aio::Event fired_;
};

}  // namespace kelmo::testing
