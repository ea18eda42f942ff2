#pragma once
// RunMonitor: follows the agent's events to tell when a run has nothing left to wait for.

#include <map>
#include <optional>
#include <string>

#include <kelmo/aio/coro.hpp>
#include <kelmo/aio/event.hpp>
#include <kelmo/contracts/events.hpp>

namespace voice_demo {

// A turn is settled when it has ended (its latency event, an error event of its own, or a blank final
// transcript, which starts no reply) and, with emotion detection on, its emotion outcome has arrived
// (the emotion event, or an error of provider "llm"). An "llm" error cannot tell a failed reply from a
// failed emotion request, so it counts for whichever is still missing.
class RunMonitor {
 public:
  explicit RunMonitor(bool emotion) : emotion_(emotion) {}

  // Call from the agent's listener with every event.
  void observe(const kelmo::AgentEvent& event);

  // Call once the microphone has delivered all its input.
  void input_delivered();

  // No speech is open, and the latest turn (if any began) is settled.
  [[nodiscard]] bool settled() const;
  // The spoken part of the run is over: its input delivered and settled, or voice input failed.
  [[nodiscard]] bool voice_finished() const { return voice_failed_ || (delivered_ && settled()); }
  // An error belonging to no turn arrived: voice input has ended for the session.
  [[nodiscard]] bool voice_failed() const noexcept { return voice_failed_; }
  [[nodiscard]] int errors() const noexcept { return errors_; }
  [[nodiscard]] int turns() const noexcept { return static_cast<int>(turns_.size()); }
  [[nodiscard]] int commands() const noexcept { return commands_; }

  // Completes at the next observed event or input_delivered.
  kelmo::aio::Coro<void> next_change();

 private:
  struct Turn {
    bool blank = false;
    bool latency = false;
    bool other_error = false;  // an error of a provider other than "llm"
    int llm_errors = 0;
    bool emotion = false;
  };
  [[nodiscard]] bool turn_settled(const Turn& turn) const;
  Turn& turn(const std::string& id);

  bool emotion_;
  std::map<std::string, Turn> turns_;
  std::optional<std::string> latest_;
  std::optional<std::string> open_speech_;
  bool voice_failed_ = false;
  bool delivered_ = false;
  int errors_ = 0;
  int commands_ = 0;
  kelmo::aio::Event changed_;
};

}  // namespace voice_demo
