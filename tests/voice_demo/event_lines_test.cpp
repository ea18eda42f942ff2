/*
 * Checks how voice_demo turns each AgentEvent into a JSON line. event_json builds the object and
 * event_line writes it as one text document, with the second argument becoming t_ms. Every object
 * starts with t_ms, type, stream_id, turn_id, sequence and metadata, then the event's own fields
 * in a fixed order. number_text sets how doubles are written wherever they appear, and the keys
 * helper exposes member order so the tests can check it.
 */
#include "voice_demo/event_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kelmo/contracts/errors.hpp"

namespace voice_demo {
namespace {

using kelmo::AgentEvent;

// Lists member names in iteration order, so a test can fail on a reordered object even when every
// key and value is right.
std::vector<std::string> keys(const kelmo::JsonObject& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.emplace_back(member.key());
  return out;
}

// With metadata given, its members are written as they were stored. The 0.75 confidence shows that
// doubles keep their shortest decimal form here too.
TEST(EventLines, CommonMembersFirstThenTheEventsOwnFields) {
  kelmo::JsonObject metadata;
  metadata["confidence"] = 0.75;
  const AgentEvent speech = kelmo::SpeechStartedEvent{
      .stream_id = "voice-input", .turn_id = "t1", .sequence = 0, .metadata = metadata};
  EXPECT_EQ(event_line(speech, 12),
            R"({"t_ms":12,"type":"speech.started","stream_id":"voice-input","turn_id":"t1","sequence":0,)"
            R"("metadata":{"confidence":0.75}})");

  // Embedded quotes in text come out escaped as \", and metadata that was never set is still
  // written, as {}.
  const AgentEvent final_text = kelmo::TranscriptFinalEvent{
      .stream_id = "voice-input", .turn_id = "t1", .sequence = 3, .text = "Hi \"there\"", .source = "speech"};
  EXPECT_EQ(event_line(final_text, 40),
            R"({"t_ms":40,"type":"transcript.final","stream_id":"voice-input","turn_id":"t1","sequence":3,)"
            R"("metadata":{},"text":"Hi \"there\"","source":"speech"})");

  // Only three stages are set here. The other stages and total_ms must still appear, as null, so a
  // reader of the line sees every key.
  const AgentEvent latency = kelmo::TurnLatencyEvent{
      .stream_id = "voice-input",
      .turn_id = "t1",
      .sequence = 9,
      .latency = {.turn_id = "t1", .stages = {.vad_ms = 5, .asr_ms = 80, .playback_ms = 1200}}};
  EXPECT_EQ(boost::json::serialize(event_json(latency, 0).at("latency")),
            R"({"turn_id":"t1","stages":{"vad_ms":5,"asr_ms":80,"llm_first_token_ms":null,)"
            R"("tts_first_audio_ms":null,"playback_ms":1200},"total_ms":null})");
}

// Each case checks the exact text and also that boost::json parses that text back to the same
// double, so no precision is lost.
TEST(EventLines, FloatingPointNumbersAreWrittenAsTheirShortestDecimalDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole doubles keep ".0" (1.0 gives "1.0", 1e15 gives "1000000000000000.0"), so they still read
  // as doubles. 1e-4 stays plain while 1e-5 switches to "1e-05", and 1e16 to "1e+16". 0.1 + 0.2
  // needs all 17 digits to round-trip, and -0.0 keeps its sign.
  const Case cases[] = {
      {0.75, "0.75"},   {0.963, "0.963"},  {1.0, "1.0"},       {-2.0, "-2.0"},     {0.0, "0.0"},
      {-0.0, "-0.0"},   {0.1 + 0.2, "0.30000000000000004"},   {123456.5, "123456.5"},
      {1e-4, "0.0001"}, {1e-5, "1e-05"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.value), c.text) << c.text;
    EXPECT_EQ(boost::json::parse(number_text(c.value)).as_double(), c.value) << c.text;
  }
  // Infinity and NaN have no JSON number form, so each is written as null rather than as invalid
  // text.
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(number_text(std::nan("")), "null");

  // Everywhere in a line: nested objects and arrays, beside integers, which keep their form.
  kelmo::JsonObject data;
  // The integer 2 stays "2" beside the double 1.0, which becomes "1.0". The 1e-6 nested inside an
  // object inside an array still becomes "1e-06", showing the number rule reaches every depth.
  data["levels"] = kelmo::JsonArray{0.5, 2, 1.0, kelmo::JsonObject{{"gain", 1e-6}}};
  const AgentEvent completed = kelmo::CommandCompletedEvent{
      .stream_id = "v", .turn_id = "t", .sequence = 1, .call_id = "c", .command_name = "n", .data = data};
  // The unset message on a completed command appears as null, not omitted.
  EXPECT_EQ(event_line(completed, 5),
            R"({"t_ms":5,"type":"command.completed","stream_id":"v","turn_id":"t","sequence":1,"metadata":{},)"
            R"("call_id":"c","command_name":"n","message":null,"data":{"levels":[0.5,2,1.0,{"gain":1e-06}]}})");
}

// For every event kind, the six common keys come first and then that kind's own fields. Fields the
// initializer leaves out, such as width, height or confidence, still appear.
TEST(EventLines, EveryEventKindGivesItsFieldsUnderTheirNames) {
  // One error is shared by both ErrorEvent checks below, so the written error can be compared with
  // the same object's public dict.
  const auto error = kelmo::StructuredErrorPtr::make(kelmo::GatewayError({.provider = "asr", .status_code = 503}));
  struct Case {
    AgentEvent event;
    std::vector<std::string> own;
  };
  const std::vector<Case> cases = {
      {kelmo::SpeechStoppedEvent{.stream_id = "v", .turn_id = "t", .sequence = 1}, {}},
      {kelmo::TranscriptPartialEvent{.stream_id = "v", .turn_id = "t", .sequence = 1, .text = "a"}, {"text"}},
      {kelmo::InterruptionEvent{.stream_id = "v", .turn_id = "t", .sequence = 1, .reason = "user_speech"},
       {"reason"}},
      {kelmo::ReplyStartedEvent{.stream_id = "v", .turn_id = "t", .sequence = 1}, {}},
      {kelmo::ReplyPartialEvent{.stream_id = "v", .turn_id = "t", .sequence = 1, .text = "a"}, {"text"}},
      {kelmo::ReplyFinalEvent{.stream_id = "v", .turn_id = "t", .sequence = 1, .text = "a"}, {"text"}},
      {kelmo::PlaybackStartedEvent{.stream_id = "v", .turn_id = "t", .sequence = 1}, {}},
      {kelmo::PlaybackStoppedEvent{.stream_id = "v", .turn_id = "t", .sequence = 1}, {}},
      {kelmo::EmotionDetectedEvent{.stream_id = "v",
                                   .turn_id = "t",
                                   .sequence = 1,
                                   .emotion_code = "neutral",
                                   .text_preview = "a",
                                   .source = "speech",
                                   .latency_ms = 4},
       {"emotion_code", "text_preview", "source", "latency_ms", "confidence"}},
      {kelmo::ImageCapturedEvent{
           .stream_id = "v", .turn_id = "t", .sequence = 1, .mime_type = "image/png", .size_bytes = 3, .capture_ms = 2},
       {"mime_type", "width", "height", "size_bytes", "capture_ms"}},
      {kelmo::CommandCalledEvent{
           .stream_id = "v", .turn_id = "t", .sequence = 1, .call_id = "c", .command_name = "n", .arguments = {}},
       {"call_id", "command_name", "arguments"}},
      {kelmo::CommandCompletedEvent{.stream_id = "v", .turn_id = "t", .sequence = 1, .call_id = "c", .command_name = "n"},
       {"call_id", "command_name", "message", "data"}},
      {kelmo::CommandFailedEvent{
           .stream_id = "v", .turn_id = "t", .sequence = 1, .call_id = "c", .command_name = "n", .message = "m"},
       {"call_id", "command_name", "message"}},
      {kelmo::ErrorEvent{.stream_id = "v", .error = error}, {"error"}},
  };
  for (const Case& c : cases) {
    const kelmo::JsonObject json = event_json(c.event, 1);
    // Labels any failure inside this loop with the event's type name.
    SCOPED_TRACE(std::string(kelmo::event_type(c.event)));
    std::vector<std::string> expected = {"t_ms", "type", "stream_id", "turn_id", "sequence", "metadata"};
    expected.insert(expected.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(keys(json), expected);
    // Each line is one JSON document that reads back as the same object.
    EXPECT_EQ(boost::json::parse(event_line(c.event, 1)).as_object(), json);
  }
  // An ErrorEvent with no turn_id or sequence still carries both keys, as null, so every line has
  // the same leading members.
  const kelmo::JsonObject failure = event_json(kelmo::ErrorEvent{.stream_id = "v", .error = error}, 1);
  EXPECT_TRUE(failure.at("turn_id").is_null());
  EXPECT_TRUE(failure.at("sequence").is_null());
  EXPECT_EQ(failure.at("error").as_object(), error->to_public_dict());
}

}  // namespace
}  // namespace voice_demo
