/*
 * Keeps, per turn id, the end signals the agent's events have brought, plus counts of errors and
 * commands. observe folds each event into these turn records and the open-speech marker, and
 * settled and voice_finished read them. Every observe or input_delivered sets an event that wakes
 * next_change.
 */
#include "voice_demo/run_monitor.hpp"

#include <algorithm>
#include <variant>

namespace voice_demo {

namespace {

bool blank(const std::string& text) {
  // Only the space and the characters tab through carriage return count, so an empty transcript is
  // blank as well.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

RunMonitor::Turn& RunMonitor::turn(const std::string& id) {
  // A turn becomes the latest when it first shows up.
  auto [it, added] = turns_.try_emplace(id);
  if (added) latest_ = id;
  return it->second;
}

void RunMonitor::observe(const kelmo::AgentEvent& event) {
  if (const auto* e = std::get_if<kelmo::SpeechStartedEvent>(&event)) {
    turn(e->turn_id);
    open_speech_ = e->turn_id;
  } else if (const auto* e = std::get_if<kelmo::SpeechStoppedEvent>(&event)) {
    if (open_speech_ == e->turn_id) open_speech_.reset();
  } else if (const auto* e = std::get_if<kelmo::TranscriptFinalEvent>(&event)) {
    turn(e->turn_id).blank = blank(e->text);
  } else if (const auto* e = std::get_if<kelmo::TurnLatencyEvent>(&event)) {
    turn(e->turn_id).latency = true;
  } else if (const auto* e = std::get_if<kelmo::EmotionDetectedEvent>(&event)) {
    turn(e->turn_id).emotion = true;
  } else if (std::holds_alternative<kelmo::CommandCalledEvent>(event)) {
    ++commands_;
  } else if (const auto* e = std::get_if<kelmo::ErrorEvent>(&event)) {
    ++errors_;
    // An error with no turn id ends voice input, so open speech is dropped rather than left
    // waiting for a stop event.
    if (!e->turn_id) {
      voice_failed_ = true;
      open_speech_.reset();
    } else if (e->error->provider() == "llm") {
      ++turn(*e->turn_id).llm_errors;
    } else {
      turn(*e->turn_id).other_error = true;
    }
  }
  changed_.set();
}

void RunMonitor::input_delivered() {
  delivered_ = true;
  changed_.set();
}

bool RunMonitor::turn_settled(const Turn& t) const {
  if (t.blank) return true;
  const bool reply_ended = t.latency || t.other_error;
  if (!emotion_) return reply_ended || t.llm_errors > 0;
  // Example with emotion on: a latency event plus one llm error gives outcomes 2 and settles the
  // turn. A single llm error alone meets both conditions but gives outcomes 1, so a second one is
  // needed.
  const int outcomes = int{reply_ended} + int{t.emotion} + t.llm_errors;
  return (reply_ended || t.llm_errors > 0) && (t.emotion || t.llm_errors > 0) && outcomes >= 2;
}

bool RunMonitor::settled() const {
  if (open_speech_) return false;
  return !latest_ || turn_settled(turns_.at(*latest_));
}

kelmo::aio::Coro<void> RunMonitor::next_change() {
  // Clearing first means only a change after this call completes it.
  changed_.clear();
  co_await changed_.wait();
}

}  // namespace voice_demo
