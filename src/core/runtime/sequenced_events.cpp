/*
 * Fans each event out to listeners held in a shared State map keyed by increasing ids. subscribe
 * returns a handle that refers to State only weakly. publish iterates over a copy of the map.
 * close, which the destructor also calls, empties the map and marks the sink closed.
 */
#include "core/runtime/sequenced_events.hpp"

#include <cxxabi.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/runtime/observability.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

SequencedEventSink::SequencedEventSink() : state_(std::make_shared<State>()) {}

SequencedEventSink::~SequencedEventSink() { close(); }

Unsubscribe SequencedEventSink::subscribe(AgentEventListener listener) {
  if (state_->closed) throw StateError("event sink is closed");
  if (!listener) throw TypeError("listener must be callable");
  // Each listener sits behind a shared_ptr, so a delivery's snapshot keeps it alive after it is
  // removed.
  auto entry = std::make_shared<const AgentEventListener>(std::move(listener));
  const ListenerId id = state_->next_listener_id;
  state_->listeners.emplace(id, std::move(entry));
  ++state_->next_listener_id;
  // The handle erases by id. Erasing an absent id does nothing, so repeat calls are harmless. Once
  // State is gone, the lock fails and the call is a no-op.
  return [state = std::weak_ptr<State>(state_), id] {
    if (auto alive = state.lock()) alive->listeners.erase(id);
  };
}

void SequencedEventSink::publish(const AgentEvent& event) {
  // This local owner keeps State alive even if a listener destroys the sink mid-delivery.
  const std::shared_ptr<State> state = state_;
  if (state->closed) return;
  // Copies of the entries: a listener removed meanwhile stays alive until its call returns.
  const std::vector<std::pair<ListenerId, std::shared_ptr<const AgentEventListener>>> snapshot(state->listeners.begin(),
                                                                                               state->listeners.end());
  for (const auto& [id, listener] : snapshot) {
    // Checked again for each entry, so a listener removed earlier in this same delivery is
    // skipped.
    if (!state->listeners.contains(id)) continue;
    try {
      (*listener)(event);
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const abi::__forced_unwind&) {
      throw;  // thread teardown must unwind through
    } catch (...) {
      log_listener_exception(std::current_exception(), event);
    }
  }
}

void SequencedEventSink::close() {
  state_->closed = true;
  // Moved out first: a listener's destructor then finds the sink already empty.
  auto dropped = std::move(state_->listeners);
  // clear puts the moved-from map into a known empty state. The dropped listeners are destroyed
  // when this function returns.
  state_->listeners.clear();
}

bool SequencedEventSink::closed() const noexcept { return state_->closed; }

}  // namespace kelmo::core::runtime
