#pragma once
// Admission-ordered mic input lifecycle control: requests to switch microphone input on or off are
// admitted one at a time, in arrival order, and each switch runs on the lifecycle in a task of its
// own, which a cancellation of the caller does not abort. Nothing here touches turns or events.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/lock.hpp"

namespace kelmo::core::controls {

// What performs the switches (the continuous intake pipeline).
class MicInputLifecycle {
 public:
  virtual ~MicInputLifecycle() = default;
  // The current state; read only when a controller is built.
  [[nodiscard]] virtual bool enabled() const = 0;
  // Complete when the switch is done, or fail with the reason. A switch-on is asked for when
  // `enable` is called, which may be before its coroutine runs.
  virtual aio::Coro<void> enable() = 0;
  virtual aio::Coro<void> disable() = 0;
  // The first step of a switch-off, made at once: every `enable` asked for before it ends without
  // opening anything more and raises the cancellation, leaving what it opened for a `disable`.
  virtual void begin_disable() = 0;
};

// Serialize input-only enable/disable transitions without turn control.
class MicInputController {
 public:
  // A null lifecycle is a TypeError. Takes the lifecycle's current state as its own; needs no
  // running loop.
  explicit MicInputController(std::shared_ptr<MicInputLifecycle> lifecycle);
  MicInputController(const MicInputController&) = delete;
  MicInputController& operator=(const MicInputController&) = delete;

  // The state the controller believes the lifecycle is in; never asks the lifecycle.
  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  // The lifecycle is known to be in this state: the cached state matches, and no switch-on that a
  // switch-off ended still owes its teardown.
  [[nodiscard]] bool settled_at(bool enabled) const noexcept { return enabled_ == enabled && !teardown_owed_; }

  // The request is made at the call; the returned coroutine carries it out. A switch-off's first
  // step is taken at the call too: it ends a switch-on in progress (see `end_switch_ons`).
  //
  // Waits behind every earlier request, then switches the lifecycle unless it is settled at the
  // requested state. The lock is held through the whole switch, so each request sees what the
  // previous one left. A switch-on overtaken while it waited by a later switch-off still waiting
  // ends with cancellation without touching the lifecycle; one that a later switch-off ended while
  // it ran ends with cancellation whatever the lifecycle's `enable` ended with, and leaves the state
  // on with its teardown owed, so the next switch, on or off, calls the lifecycle (the switch-off
  // that ended it tears down what it opened and raises that teardown's failure). Otherwise a failed
  // switch-on reads off afterwards, a failed switch-off still reads on, and the failure reaches the
  // caller unchanged. A caller cancelled while waiting for its turn changes nothing (a switch-off
  // then overtakes no switch-on still queued); one cancelled during the switch keeps waiting for it,
  // records its outcome and then ends with cancellation (or with the switch's failure); cancelled
  // once more meanwhile, it passes the cancellation on to the switch.
  aio::Coro<void> set_enabled(bool enabled);
  template <class T>
  requires(!std::same_as<T, bool>) aio::Coro<void> set_enabled(T enabled)
  = delete;

  // A switch-off's first step without the switch itself, for an owner that only records the wish
  // now and applies it later: every switch-on asked for before it, queued or in progress, ends as a
  // switch-off ends it.
  void end_switch_ons();

 private:
  // Counts a switch-off from its first step until it holds the lock or its caller gave up.
  class WaitingSwitchOff {
   public:
    explicit WaitingSwitchOff(MicInputController* controller) noexcept;
    WaitingSwitchOff(WaitingSwitchOff&& other) noexcept;
    WaitingSwitchOff& operator=(WaitingSwitchOff&&) = delete;
    ~WaitingSwitchOff();
    void leave() noexcept;

   private:
    MicInputController* controller_;
  };

  aio::Coro<void> switch_on(std::uint64_t ended_at);
  aio::Coro<void> switch_off(WaitingSwitchOff waiting);

  std::shared_ptr<MicInputLifecycle> lifecycle_;
  bool enabled_;
  // A switch-on was ended by a switch-off: what it opened is not torn down yet.
  bool teardown_owed_ = false;
  // Switch-offs whose first step is taken and which do not yet hold the lock.
  std::size_t waiting_switch_offs_ = 0;
  // Switch-offs begun so far (`end_switch_ons` included); never undone.
  std::uint64_t switch_offs_begun_ = 0;
  // `end_switch_ons` calls so far: a queued switch-on asked for before one is over.
  std::uint64_t switch_ons_ended_ = 0;
  aio::Lock lock_;
};

}  // namespace kelmo::core::controls
