/*
 * Text forms of the agent events and of turn latency, plus accessors for the fields every event
 * shares. print_event writes the event's type, stream id, turn id, sequence and metadata, then
 * calls the extra_fields overload for that event type, which adds its own fields. The AgentEvent
 * variant is printed and queried by visiting its current alternative, so each event type needs a
 * type member and the common fields.
 */
#include "kelmo/contracts/events.hpp"

#include "contracts/print.hpp"

namespace kelmo {

// Each stage is written through write_value, so an absent stage shows as null.
std::ostream& operator<<(std::ostream& os, const TurnLatencyStages& stages) {
  detail::RecordPrinter(os, "TurnLatencyStages")("vad_ms", stages.vad_ms)("asr_ms", stages.asr_ms)(
      "llm_first_token_ms", stages.llm_first_token_ms)("tts_first_audio_ms", stages.tts_first_audio_ms)(
      "playback_ms", stages.playback_ms);
  return os;
}

std::ostream& operator<<(std::ostream& os, const TurnLatency& latency) {
  // The stages print as a nested TurnLatencyStages record inside this one.
  detail::RecordPrinter(os, "TurnLatency")("turn_id", latency.turn_id)("stages", latency.stages)(
      "total_ms", latency.total_ms);
  return os;
}

namespace {

using detail::RecordPrinter;

// The fields of each event beyond the common ones.
void extra_fields(RecordPrinter&, const SpeechStartedEvent&) {}
// Events with nothing beyond the common fields get an empty overload, so print_event can call
// extra_fields for every type.
void extra_fields(RecordPrinter&, const SpeechStoppedEvent&) {}
void extra_fields(RecordPrinter& p, const TranscriptPartialEvent& e) { p("text", e.text); }
void extra_fields(RecordPrinter& p, const TranscriptFinalEvent& e) { p("text", e.text)("source", e.source); }
void extra_fields(RecordPrinter& p, const InterruptionEvent& e) { p("reason", e.reason); }
void extra_fields(RecordPrinter&, const ReplyStartedEvent&) {}
void extra_fields(RecordPrinter& p, const ReplyPartialEvent& e) { p("text", e.text); }
void extra_fields(RecordPrinter& p, const ReplyFinalEvent& e) { p("text", e.text); }
void extra_fields(RecordPrinter&, const PlaybackStartedEvent&) {}
void extra_fields(RecordPrinter&, const PlaybackStoppedEvent&) {}
// The latency prints as a nested TurnLatency record.
void extra_fields(RecordPrinter& p, const TurnLatencyEvent& e) { p("latency", e.latency); }
void extra_fields(RecordPrinter& p, const EmotionDetectedEvent& e) {
  p("emotion_code", e.emotion_code)("text_preview", e.text_preview)("source", e.source)(
      "latency_ms", e.latency_ms)("confidence", e.confidence);
}
void extra_fields(RecordPrinter& p, const ImageCapturedEvent& e) {
  p("mime_type", e.mime_type)("width", e.width)("height", e.height)("size_bytes", e.size_bytes)(
      "capture_ms", e.capture_ms);
}
void extra_fields(RecordPrinter& p, const CommandCalledEvent& e) {
  // Arguments are written through write_value like every other field.
  p("call_id", e.call_id)("command_name", e.command_name)("arguments", e.arguments);
}
void extra_fields(RecordPrinter& p, const CommandCompletedEvent& e) {
  p("call_id", e.call_id)("command_name", e.command_name)("message", e.message)("data", e.data);
}
void extra_fields(RecordPrinter& p, const CommandFailedEvent& e) {
  p("call_id", e.call_id)("command_name", e.command_name)("message", e.message);
}
void extra_fields(RecordPrinter& p, const ErrorEvent& e) { p("error", e.error); }

// Requires Event to have a static type and the common fields; a type without an extra_fields
// overload does not compile.
template <class Event>
std::ostream& print_event(std::ostream& os, std::string_view name, const Event& event) {
  {
    RecordPrinter p(os, name);
    p("type", Event::type)("stream_id", event.stream_id)("turn_id", event.turn_id)("sequence", event.sequence)(
        "metadata", event.metadata);
    extra_fields(p, event);
  }
  return os;
}

}  // namespace

// Each operator passes its own record name, so the printed name does not depend on the type
// string.
std::ostream& operator<<(std::ostream& os, const SpeechStartedEvent& e) { return print_event(os, "SpeechStartedEvent", e); }
std::ostream& operator<<(std::ostream& os, const SpeechStoppedEvent& e) { return print_event(os, "SpeechStoppedEvent", e); }
std::ostream& operator<<(std::ostream& os, const TranscriptPartialEvent& e) {
  return print_event(os, "TranscriptPartialEvent", e);
}
std::ostream& operator<<(std::ostream& os, const TranscriptFinalEvent& e) {
  return print_event(os, "TranscriptFinalEvent", e);
}
std::ostream& operator<<(std::ostream& os, const InterruptionEvent& e) { return print_event(os, "InterruptionEvent", e); }
std::ostream& operator<<(std::ostream& os, const ReplyStartedEvent& e) { return print_event(os, "ReplyStartedEvent", e); }
std::ostream& operator<<(std::ostream& os, const ReplyPartialEvent& e) { return print_event(os, "ReplyPartialEvent", e); }
std::ostream& operator<<(std::ostream& os, const ReplyFinalEvent& e) { return print_event(os, "ReplyFinalEvent", e); }
std::ostream& operator<<(std::ostream& os, const PlaybackStartedEvent& e) {
  return print_event(os, "PlaybackStartedEvent", e);
}
std::ostream& operator<<(std::ostream& os, const PlaybackStoppedEvent& e) {
  return print_event(os, "PlaybackStoppedEvent", e);
}
std::ostream& operator<<(std::ostream& os, const TurnLatencyEvent& e) { return print_event(os, "TurnLatencyEvent", e); }
std::ostream& operator<<(std::ostream& os, const EmotionDetectedEvent& e) {
  return print_event(os, "EmotionDetectedEvent", e);
}
std::ostream& operator<<(std::ostream& os, const ImageCapturedEvent& e) { return print_event(os, "ImageCapturedEvent", e); }
std::ostream& operator<<(std::ostream& os, const CommandCalledEvent& e) { return print_event(os, "CommandCalledEvent", e); }
std::ostream& operator<<(std::ostream& os, const CommandCompletedEvent& e) {
  return print_event(os, "CommandCompletedEvent", e);
}
std::ostream& operator<<(std::ostream& os, const CommandFailedEvent& e) { return print_event(os, "CommandFailedEvent", e); }
std::ostream& operator<<(std::ostream& os, const ErrorEvent& e) { return print_event(os, "ErrorEvent", e); }

std::ostream& operator<<(std::ostream& os, const AgentEvent& event) {
  // Visiting picks the operator for the current alternative.
  std::visit([&os](const auto& e) { os << e; }, event);
  return os;
}

std::string_view event_type(const AgentEvent& event) noexcept {
  // The type is the alternative's static member, so no instance field is read.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::type; }, event);
}

const std::string& event_stream_id(const AgentEvent& event) noexcept {
  // The returned reference points into the event and is valid only while the event lives.
  return std::visit([](const auto& e) -> const std::string& { return e.stream_id; }, event);
}

std::optional<std::string> event_turn_id(const AgentEvent& event) {
  // The turn id is returned as a copy, which is why this accessor is not noexcept.
  return std::visit([](const auto& e) -> std::optional<std::string> { return e.turn_id; }, event);
}

std::optional<std::int64_t> event_sequence(const AgentEvent& event) noexcept {
  return std::visit([](const auto& e) -> std::optional<std::int64_t> { return e.sequence; }, event);
}

}  // namespace kelmo
