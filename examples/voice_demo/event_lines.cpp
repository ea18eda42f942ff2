/*
 * Turns agent events into JSON objects and then into single lines of text. event_json writes the
 * fields every event shares, then visits the event with OwnFields to add the fields of its own
 * type to the same object. event_line walks that object with write_members and write_json, which
 * recurse through objects and arrays themselves. This lets every double go through number_text,
 * while strings, integers, booleans and null are left to Boost.JSON's serializer.
 */
#include "voice_demo/event_lines.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/serialize.hpp>

namespace voice_demo {

namespace {

using kelmo::JsonObject;
using kelmo::JsonValue;

template <class T>
JsonValue optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, so a missing value still has its key.
  if (!value) return nullptr;
  return JsonValue(*value);
}

// Every stage key is written even when its value is absent, so the "stages" object always has the
// same five keys.
JsonObject latency_json(const kelmo::TurnLatency& latency) {
  const kelmo::TurnLatencyStages& s = latency.stages;
  JsonObject stages;
  stages["vad_ms"] = optional_json(s.vad_ms);
  stages["asr_ms"] = optional_json(s.asr_ms);
  stages["llm_first_token_ms"] = optional_json(s.llm_first_token_ms);
  stages["tts_first_audio_ms"] = optional_json(s.tts_first_audio_ms);
  stages["playback_ms"] = optional_json(s.playback_ms);
  JsonObject out;
  out["turn_id"] = latency.turn_id;
  out["stages"] = std::move(stages);
  out["total_ms"] = optional_json(latency.total_ms);
  return out;
}

// The fields an event has beyond the ones every event has.
struct OwnFields {
  // A reference to event_json's object under construction; each overload adds keys to it rather
  // than returning a value.
  JsonObject& out;

  void operator()(const kelmo::TranscriptPartialEvent& e) const { out["text"] = e.text; }
  void operator()(const kelmo::TranscriptFinalEvent& e) const {
    out["text"] = e.text;
    out["source"] = e.source;
  }
  void operator()(const kelmo::InterruptionEvent& e) const { out["reason"] = e.reason; }
  void operator()(const kelmo::ReplyPartialEvent& e) const { out["text"] = e.text; }
  void operator()(const kelmo::ReplyFinalEvent& e) const { out["text"] = e.text; }
  void operator()(const kelmo::TurnLatencyEvent& e) const { out["latency"] = latency_json(e.latency); }
  void operator()(const kelmo::EmotionDetectedEvent& e) const {
    out["emotion_code"] = e.emotion_code;
    out["text_preview"] = e.text_preview;
    out["source"] = e.source;
    out["latency_ms"] = e.latency_ms;
    out["confidence"] = optional_json(e.confidence);
  }
  void operator()(const kelmo::ImageCapturedEvent& e) const {
    out["mime_type"] = e.mime_type;
    out["width"] = optional_json(e.width);
    out["height"] = optional_json(e.height);
    out["size_bytes"] = e.size_bytes;
    out["capture_ms"] = e.capture_ms;
  }
  void operator()(const kelmo::CommandCalledEvent& e) const {
    out["call_id"] = e.call_id;
    out["command_name"] = e.command_name;
    out["arguments"] = e.arguments;
  }
  void operator()(const kelmo::CommandCompletedEvent& e) const {
    out["call_id"] = e.call_id;
    out["command_name"] = e.command_name;
    out["message"] = optional_json(e.message);
    out["data"] = optional_json(e.data);
  }
  void operator()(const kelmo::CommandFailedEvent& e) const {
    out["call_id"] = e.call_id;
    out["command_name"] = e.command_name;
    out["message"] = e.message;
  }
  // Only the error's public view goes into the line.
  void operator()(const kelmo::ErrorEvent& e) const { out["error"] = e.error->to_public_dict(); }
  // Speech, reply start and playback events carry nothing more.
  template <class E>
  void operator()(const E&) const {}
};

// Declared ahead because write_members and write_json call each other.
void write_json(std::string& out, const JsonValue& value);

void write_members(std::string& out, const JsonObject& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    // The key goes through the serializer so that it comes out quoted and escaped.
    out += boost::json::serialize(member.key());
    out += ':';
    write_json(out, member.value());
  }
  out += '}';
}

void write_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      write_members(out, value.get_object());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::double_:
      // Doubles bypass Boost's serializer so that whole numbers keep a ".0" and non-finite values
      // become null.
      out += number_text(value.get_double());
      return;
    default:  // strings, integers, booleans and null as Boost.JSON writes them
      out += boost::json::serialize(value);
      return;
  }
}

}  // namespace

std::string number_text(double value) {
  // Infinity and NaN have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return "null";  // JSON has no such numbers
  char buffer[64];
  char* const last = buffer + sizeof buffer;
  // The shortest digits that read back as the same double, in plain decimal form unless the number
  // is very small or very large, as Python's repr writes them.
  char* end = std::to_chars(buffer, last, value, std::chars_format::scientific).ptr;
  // The exponent is read from the text after 'e'; atoi accepts its sign, so for 12.0, written
  // "1.2e+01", it gives 1.
  const int exponent = std::atoi(std::string(std::find(buffer, end, 'e') + 1, end).c_str());
  // Within [-4, 16) the number is rewritten in fixed form, which still holds the shortest
  // round-trip digits: 12.0 becomes "12" and 0.0001 becomes "0.0001". 1e-05 and 1e+20 keep their
  // exponent form.
  if (exponent >= -4 && exponent < 16) end = std::to_chars(buffer, last, value, std::chars_format::fixed).ptr;
  std::string text(buffer, end);
  // Only a whole number in fixed form lacks both '.' and 'e', so "12" becomes "12.0", while
  // "1e+20" is left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

JsonObject event_json(const kelmo::AgentEvent& event, std::int64_t t_ms) {
  JsonObject out;
  out["t_ms"] = t_ms;
  out["type"] = kelmo::event_type(event);
  out["stream_id"] = kelmo::event_stream_id(event);
  out["turn_id"] = optional_json(kelmo::event_turn_id(event));
  out["sequence"] = optional_json(kelmo::event_sequence(event));
  // Every event alternative has a metadata member, so the generic lambda copies it whichever type
  // the variant holds.
  out["metadata"] = std::visit([](const auto& e) { return e.metadata; }, event);
  std::visit(OwnFields{out}, event);
  return out;
}

std::string event_line(const kelmo::AgentEvent& event, std::int64_t t_ms) {
  std::string line;
  // The object is serialized here rather than by Boost so that number_text's formatting applies;
  // no line end is added.
  write_members(line, event_json(event, t_ms));
  return line;
}

}  // namespace voice_demo
