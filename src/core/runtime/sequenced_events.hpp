#pragma once
// Single ordered projection surface for public agent events: every public event reaches the host's
// listeners through one sink, synchronously, in publication order and, per event, in subscription
// order. A failing listener is logged and skipped; cancellation passes through. Used on the event
// loop only; nothing here waits, starts a task or needs a running loop.

#include <cstdint>
#include <map>
#include <memory>

#include "kelmo/contracts/events.hpp"

namespace kelmo::core::runtime {

class SequencedEventSink {
 public:
  SequencedEventSink();
  // Destroying the sink closes it: handles still held elsewhere then do nothing.
  ~SequencedEventSink();
  SequencedEventSink(const SequencedEventSink&) = delete;
  SequencedEventSink& operator=(const SequencedEventSink&) = delete;

  // Adds the listener at the end of the delivery order and returns the handle that removes this one
  // subscription (idempotent, never fails). The same listener may be subscribed several times. A
  // closed sink is a StateError (checked first); an empty listener a TypeError.
  Unsubscribe subscribe(AgentEventListener listener);

  // Calls every current listener with the event, in order, on this call stack. A listener removed
  // during the delivery (also by the sink's close) is not called; one added during it receives only
  // later events. A listener may publish from inside its call: that event is delivered completely
  // first. A listener's ordinary failure is written to the error log and the others still receive
  // the event; aio::Cancelled leaves at once, unlogged. Does nothing once closed.
  void publish(const AgentEvent& event);

  // Drops every subscription for good; idempotent.
  void close();
  [[nodiscard]] bool closed() const noexcept;

 private:
  using ListenerId = std::uint64_t;
  // Shared with the delivery in progress, so a listener that closes or destroys the sink is safe;
  // handles refer to it weakly.
  struct State {
    // Ids only grow, so id order is subscription order.
    std::map<ListenerId, std::shared_ptr<const AgentEventListener>> listeners;
    ListenerId next_listener_id = 1;
    bool closed = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelmo::core::runtime
