/*
 * Tests AgentEvent, a variant of event structs that share a stream id, turn id, sequence and
 * metadata. Each alternative has its own type string, and free accessors read the shared members.
 * The stream form prints the type, the shared fields and any JSON exactly as Boost.JSON serializes
 * it, including escaped strings, NaN, infinities and very deep nesting. An ErrorEvent prints only
 * its error's public dictionary.
 */
#include "kelmo/contracts/events.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/deep_json.hpp"

namespace kelmo {
namespace {

TEST(AgentEvent, EveryEventHasADistinctTypeAndTheCommonMembers) {
  // One event per alternative, listed in variant order, with each sequence equal to its position,
  // so index, sequence and count can be checked together.
  const std::vector<AgentEvent> events = {
      SpeechStartedEvent{.stream_id = "voice-input", .turn_id = "t", .sequence = 0, .metadata = {{"confidence", 0.9}}},
      SpeechStoppedEvent{.stream_id = "voice-input", .turn_id = "t", .sequence = 1},
      TranscriptPartialEvent{.stream_id = "voice-input", .turn_id = "t", .sequence = 2, .text = "he"},
      TranscriptFinalEvent{.stream_id = "voice-input", .turn_id = "t", .sequence = 3, .text = "hello", .source = "speech"},
      InterruptionEvent{.stream_id = "s", .turn_id = "t", .sequence = 4, .reason = "user_speech"},
      ReplyStartedEvent{.stream_id = "s", .turn_id = "t", .sequence = 5},
      ReplyPartialEvent{.stream_id = "s", .turn_id = "t", .sequence = 6, .text = "Hi"},
      ReplyFinalEvent{.stream_id = "s", .turn_id = "t", .sequence = 7, .text = "Hi"},
      PlaybackStartedEvent{.stream_id = "s", .turn_id = "t", .sequence = 8},
      PlaybackStoppedEvent{.stream_id = "s", .turn_id = "t", .sequence = 9},
      TurnLatencyEvent{.stream_id = "s", .turn_id = "t", .sequence = 10, .latency = {.turn_id = "t", .stages = {}}},
      EmotionDetectedEvent{.stream_id = "s", .turn_id = "t", .sequence = 11, .emotion_code = "happy",
                           .text_preview = "hello", .source = "speech", .latency_ms = 12},
      ImageCapturedEvent{.stream_id = "s", .turn_id = "t", .sequence = 12, .mime_type = "image/jpeg", .size_bytes = 3,
                         .capture_ms = 40},
      CommandCalledEvent{.stream_id = "s", .turn_id = "t", .sequence = 13, .call_id = "c", .command_name = "lights",
                         .arguments = {{"on", true}}},
      CommandCompletedEvent{.stream_id = "s", .turn_id = "t", .sequence = 14, .call_id = "c", .command_name = "lights"},
      CommandFailedEvent{.stream_id = "s", .turn_id = "t", .sequence = 15, .call_id = "c", .command_name = "lights",
                         .message = "Command failed"},
      ErrorEvent{.stream_id = "s", .turn_id = "t", .sequence = 16,
                 .error = StructuredErrorPtr::make(KelmoSdkError("agent is not running"))},
  };
  // Fails when an alternative is added to the variant but not to this list.
  ASSERT_EQ(events.size(), std::variant_size_v<AgentEvent>);
  std::set<std::string_view> types;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    // Matching each list position to the variant index shows the list holds every alternative
    // exactly once, in order.
    EXPECT_EQ(event.index(), i);
    types.insert(event_type(event));
    EXPECT_EQ(event_turn_id(event), "t");
    EXPECT_EQ(event_sequence(event), static_cast<std::int64_t>(i));
    std::ostringstream os;
    os << event;
    // The stream form must carry the same type string that event_type returns.
    EXPECT_NE(os.str().find(std::string("type=\"") + std::string(event_type(event)) + "\""), std::string::npos)
        << os.str();
  }
  // As many distinct strings as events means no two alternatives share a type string.
  EXPECT_EQ(types.size(), events.size());
  EXPECT_EQ(event_stream_id(events[0]), "voice-input");
}

TEST(ErrorEvent, MayBelongToNoTurnAndShowsOnlyThePublicView) {
  // No turn id or sequence is set, so the accessors return nullopt and the text prints null for
  // both.
  const AgentEvent event = ErrorEvent{
      .stream_id = "voice-input",
      .error = normalize_error(std::make_exception_ptr(std::runtime_error("token sk-secret")))};
  EXPECT_EQ(event_turn_id(event), std::nullopt);
  EXPECT_EQ(event_sequence(event), std::nullopt);
  std::ostringstream os;
  os << event;
  // The foreign error's text is absent; only the normalized dictionary appears under error.
  EXPECT_EQ(os.str(),
            R"(ErrorEvent(type="error", stream_id="voice-input", turn_id=null, sequence=null, metadata={}, )"
            R"(error={"source":"runtime","message":"Unexpected error","fatal":false}))");
}

std::string text_of(const AgentEvent& event) {
  std::ostringstream os;
  os << event;
  return os.str();
}

TEST(AgentEvent, TextFormPrintsJsonNumbersAsTheLibraryWritesThem) {
  struct Case {
    AgentEvent event;
    std::string text;
  };
  // Holds a non-ASCII character, quotes and a newline, so the event's escaping can be compared
  // with Boost.JSON's own serialization of the same string.
  const std::string quoted = "caf\u00e9 \"q\"\n";
  // Doubles keep their full precision. Very large or very small doubles take exponent form with a
  // sign and two exponent digits, as in 1e+16 and -2.5e-07.
  const Case cases[] = {
      {SpeechStartedEvent{.stream_id = "voice-input", .turn_id = "t1", .sequence = 2,
                          .metadata = {{"confidence", 0.8904699087142944}}},
       R"(SpeechStartedEvent(type="speech.started", stream_id="voice-input", turn_id="t1", sequence=2, )"
       R"(metadata={"confidence":0.8904699087142944}))"},
      // Integers stay integers, a whole float keeps its ".0", strings are escaped as before.
      {CommandCalledEvent{.stream_id = "s", .turn_id = "t", .sequence = 3, .call_id = "c", .command_name = "dim",
                          .arguments = {{"level", 0.25}, {"steps", 3}, {"ratio", 1.0}, {"note", quoted}}},
       R"(CommandCalledEvent(type="command.called", stream_id="s", turn_id="t", sequence=3, metadata={}, )"
       R"(call_id="c", command_name="dim", arguments={"level":0.25,"steps":3,"ratio":1.0,"note":)" +
           boost::json::serialize(quoted) + "})"},
      {CommandCompletedEvent{.stream_id = "s", .turn_id = "t", .sequence = 4, .call_id = "c", .command_name = "dim",
                             .data = JsonObject{{"far", 1e16}, {"near", -2.5e-7}}},
       R"(CommandCompletedEvent(type="command.completed", stream_id="s", turn_id="t", sequence=4, metadata={}, )"
       R"(call_id="c", command_name="dim", message=null, data={"far":1e+16,"near":-2.5e-07}))"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.event), c.text);
}

// A NaN or an infinity is spelled as Boost.JSON spells it; the numbers around it keep the library's form.
TEST(AgentEvent, TextFormPrintsJsonWithoutAFormAsBoostDoes) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    const JsonObject metadata{{"confidence", bad}, {"gain", 0.5}};
    const AgentEvent event = SpeechStartedEvent{.stream_id = "s", .turn_id = "t", .sequence = 0, .metadata = metadata};
    std::string text;
    // Printing a value that has no JSON number form must not throw.
    EXPECT_NO_THROW(text = text_of(event));
    EXPECT_EQ(text, R"(SpeechStartedEvent(type="speech.started", stream_id="s", turn_id="t", sequence=0, )"
                    R"(metadata={"confidence":)" +
                        boost::json::serialize(boost::json::value(bad)) + R"(,"gain":0.5}))");
  }
}

TEST(AgentEvent, TextFormPrintsDeeplyNestedJson) {
  // The deep value is built by the test helper with a NaN at its innermost level; the expected
  // text comes from the matching text builder.
  constexpr std::size_t levels = 100'000;
  // The deep value and the metadata object both use this resource, which is declared first, so it
  // outlives the event that takes the metadata below.
  boost::json::monotonic_resource resource;
  JsonObject metadata(&resource);
  metadata.emplace("deep", test::deep_json(resource, levels, std::numeric_limits<double>::quiet_NaN(),
                                           test::Nesting::alternating));
  const SpeechStartedEvent event{.stream_id = "s", .turn_id = "t", .sequence = 0, .metadata = std::move(metadata)};
  std::ostringstream os;
  os << event;
  // The expected text uses the same depth and nesting mode, with NaN spelled as Boost.JSON writes
  // it.
  EXPECT_EQ(os.str(), R"(SpeechStartedEvent(type="speech.started", stream_id="s", turn_id="t", sequence=0, )"
                      R"(metadata={"deep":)" +
                          test::deep_json_text(levels, "NaN", test::Nesting::alternating) + "})");
}

}  // namespace
}  // namespace kelmo
