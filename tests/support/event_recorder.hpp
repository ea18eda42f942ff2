#pragma once
// EventRecorder: a listener that keeps every public event it receives, in order, and checks as they
// arrive that each stream's sequence numbers run 0, 1, 2, ... (the one unnumbered event is the error
// that ends voice input, which belongs to no turn and carries no sequence). After `close(reason)` nothing may arrive
// any more: a later event fails the test. `lines()` gives a compact text of every event for exact
// comparisons ("transcript.final manual-text/t1#0 text=hi source=text").
//
// The listener shares the recorder's state, so it may outlive the recorder. Event loop only.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>

#include "kelmo/contracts/events.hpp"

namespace kelmo::testing {

// "<type> <stream>/<turn>#<sequence>", then " text=..." and " source=..." where the event has them,
// then " metadata=<json>" when its metadata is not empty.
inline std::string describe(const AgentEvent& event) {
  std::ostringstream out;
  out << event_type(event) << ' ' << event_stream_id(event) << '/' << event_turn_id(event).value_or("-") << '#';
  if (auto sequence = event_sequence(event)) {
    out << *sequence;
  } else {
    out << '-';
  }
  std::visit(
      [&out](const auto& e) {
        if constexpr (requires { e.text; }) out << " text=" << e.text;
        if constexpr (requires { e.source; }) out << " source=" << e.source;
        if (!e.metadata.empty()) out << " metadata=" << boost::json::serialize(e.metadata);
      },
      event);
  return out.str();
}

class EventRecorder {
 public:
  EventRecorder() : state_(std::make_shared<State>()) {}

  // The listener to register.
  [[nodiscard]] AgentEventListener listener() const {
    return [state = state_](const AgentEvent& event) { state->receive(event); };
  }

  // From now on every event fails the test; `reason` says why none may come.
  void close(std::string reason = "the recorder was closed") { state_->closed = std::move(reason); }

  [[nodiscard]] const std::vector<AgentEvent>& events() const { return state_->events; }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& event : state_->events) result.push_back(describe(event));
    return result;
  }
  [[nodiscard]] std::vector<std::string> types() const {
    std::vector<std::string> result;
    for (const auto& event : state_->events) result.emplace_back(event_type(event));
    return result;
  }
  // The stream of each error event, in order.
  [[nodiscard]] std::vector<std::string> error_streams() const {
    std::vector<std::string> result;
    for (const auto& event : state_->events) {
      if (const auto* error = std::get_if<ErrorEvent>(&event)) result.push_back(error->stream_id);
    }
    return result;
  }
  [[nodiscard]] std::size_t size() const { return state_->events.size(); }

 private:
  struct State {
    std::vector<AgentEvent> events;
    std::map<std::string, std::int64_t> next_by_stream;
    std::optional<std::string> closed;

    void receive(const AgentEvent& event) {
      if (closed) ADD_FAILURE() << "event after " << *closed << ": " << describe(event);
      const auto sequence = event_sequence(event);
      const bool intake_failure = std::holds_alternative<ErrorEvent>(event) && !event_turn_id(event);
      if (!sequence && intake_failure) {
        // Unnumbered by design.
      } else if (!sequence) {
        ADD_FAILURE() << "event without a sequence number: " << describe(event);
      } else {
        auto& expected = next_by_stream[event_stream_id(event)];
        EXPECT_EQ(*sequence, expected) << "out of order on its stream: " << describe(event);
        expected = *sequence + 1;
      }
      events.push_back(event);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelmo::testing
