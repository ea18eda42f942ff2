#pragma once
// Admission-ordered mic input lifecycle control: requests to switch microphone input on or off are
// admitted one at a time, in arrival order, and each switch runs on the lifecycle in a task of its
// own, which a cancellation of the caller does not abort. Nothing here touches turns or events.

#include <concepts>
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
  // Complete when the switch is done, or fail with the reason.
  virtual aio::Coro<void> enable() = 0;
  virtual aio::Coro<void> disable() = 0;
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

  // Waits behind every earlier request, then switches the lifecycle unless the state already
  // matches. The lock is held through the whole switch, so each request sees what the previous one
  // left. A switch-on overtaken while it waited by a later switch-off (the latest request when it
  // takes the lock is off) ends with cancellation without touching the lifecycle. A failed
  // switch-on reads off afterwards, a failed switch-off still reads on, and the failure reaches the
  // caller unchanged. A caller cancelled during the switch keeps waiting for it,
  // records its outcome and then ends with cancellation (or with the switch's failure); cancelled
  // once more meanwhile, it passes the cancellation on to the switch.
  aio::Coro<void> set_enabled(bool enabled);
  template <class T>
  requires(!std::same_as<T, bool>) aio::Coro<void> set_enabled(T enabled)
  = delete;

 private:
  std::shared_ptr<MicInputLifecycle> lifecycle_;
  bool enabled_;
  // The latest request, known before it waits behind the earlier ones.
  bool requested_;
  aio::Lock lock_;
};

}  // namespace kelmo::core::controls
