#pragma once
// The pure pieces of the emotion classification side job: the fixed classification prompt and the two
// request messages, the cut of the utterance to its configured length, the bounded preview of the
// public emotion event, and the lenient parse of the model's reply. Nothing here keeps state or starts
// work; every function may run anywhere.
//
// Lengths and cuts count code points. Texts handed in must be UTF-8; one that is not is a TypeError
// "<name> must be a string", as it is no text at all.

#include <boost/json/value.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocols/frames.hpp"

namespace kelmo::core::runtime {

// The first line of every classification system prompt: the prompt's version.
inline constexpr std::string_view EMOTION_PROMPT_VERSION_MARKER = "KELMO_EMOTION_CLASSIFICATION_V1";

struct EmotionClassificationResult {
  // One of the labels, spelled as there, or EMOTION_UNKNOWN_CODE.
  std::string emotion_code;
  // The model's self-reported confidence, within 0 to 1.
  std::optional<double> confidence = std::nullopt;

  friend bool operator==(const EmotionClassificationResult&, const EmotionClassificationResult&) = default;
};
std::ostream& operator<<(std::ostream& os, const EmotionClassificationResult& result);

// The first `max_input_chars` code points of `utterance`; a negative limit drops that many from the
// end instead (nothing is left when it is at least the length).
std::string truncate_emotion_input(std::string_view utterance, std::int64_t max_input_chars);

// `utterance` itself up to 100 code points; a longer one as its first 100 followed by "...".
std::string create_emotion_text_preview(std::string_view utterance);

struct EmotionMessagesRequest {
  std::string_view utterance;
  std::span<const std::string> labels;
  std::string_view instructions;
  std::int64_t max_input_chars;
};

// The system message (the fixed rules, the labels and then the instructions, as data) and the user
// message ({"utterance": the cut utterance}), in this order.
std::vector<protocols::StageMessage> build_emotion_messages(const EmotionMessagesRequest& request);

// The first label whose lower-case form equals the stripped, lower-cased string `raw`, as the label is
// spelled; EMOTION_UNKNOWN_CODE for no match, a value that is not a string, or none (null pointer).
std::string normalize_emotion_code(const boost::json::value* raw, std::span<const std::string> labels);

// A finite integer or floating-point `raw` as a double clamped to [0, 1]; none for anything else
// (booleans and numeric strings included) and for none (null pointer).
std::optional<double> normalize_confidence(const boost::json::value* raw);

// Reads the model's reply: exactly one JSON object, whose "emotionCode" and "confidence" members are
// normalised independently. Malformed text or any other value gives EMOTION_UNKNOWN_CODE and no
// confidence. Never throws for what the reply holds.
EmotionClassificationResult parse_emotion_content(std::string_view text, std::span<const std::string> labels);

}  // namespace kelmo::core::runtime
