#pragma once
// The public agent events, delivered in publication order to the host's listeners.
//
// AgentEvent is a std::variant over a closed set of plain records rather than a class hierarchy:
// events are values (copied, compared, stored without a heap allocation or a shared owner), and a host
// dispatches with std::visit over an overload set, where the compiler reports an event left unhandled,
// or picks the few it wants with std::get_if. Every event carries `stream_id`, `turn_id`, `sequence`
// (per stream, from 0; optional on ErrorEvent) and a fixed `type` string, stable across releases.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/json_types.hpp"

namespace kelmo {

// Durations of one turn's stages in whole milliseconds; absent when a stage was not measured. A
// greeting has no "vad" or "asr" stage.
struct TurnLatencyStages {
  // Voice turn: 0, since the turn starts when voice-activity detection reports speech. Typed turn: 0.
  std::optional<std::int64_t> vad_ms = std::nullopt;
  // Voice turn: from the moment recognition takes the utterance (once its speech has stopped) to the
  // final transcript. Typed turn: 0.
  std::optional<std::int64_t> asr_ms = std::nullopt;
  // From the final transcript (typed turn and greeting: from the turn's start) to the model's first
  // reply text.
  std::optional<std::int64_t> llm_first_token_ms = std::nullopt;
  // From the first reply text to the first synthesised audio; absent when nothing was synthesised
  // (no media endpoints, synthesis switched off).
  std::optional<std::int64_t> tts_first_audio_ms = std::nullopt;
  // From the first synthesised audio until the output sink's `enqueue` took it; absent when nothing
  // was played.
  std::optional<std::int64_t> playback_ms = std::nullopt;

  friend bool operator==(const TurnLatencyStages&, const TurnLatencyStages&) = default;
};
std::ostream& operator<<(std::ostream& os, const TurnLatencyStages& stages);

// `total_ms` is the sum of the first four stages, present only when all four are: absent on a
// greeting and whenever nothing was synthesised.
struct TurnLatency {
  std::string turn_id;
  TurnLatencyStages stages;
  std::optional<std::int64_t> total_ms = std::nullopt;

  friend bool operator==(const TurnLatency&, const TurnLatency&) = default;
};
std::ostream& operator<<(std::ostream& os, const TurnLatency& latency);

// Speech began; metadata {"confidence": p} from voice-activity detection.
struct SpeechStartedEvent {
  static constexpr std::string_view type = "speech.started";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};

  friend bool operator==(const SpeechStartedEvent&, const SpeechStartedEvent&) = default;
};

struct SpeechStoppedEvent {
  static constexpr std::string_view type = "speech.stopped";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};

  friend bool operator==(const SpeechStoppedEvent&, const SpeechStoppedEvent&) = default;
};

// The transcript so far (cumulative, not a delta).
struct TranscriptPartialEvent {
  static constexpr std::string_view type = "transcript.partial";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string text;

  friend bool operator==(const TranscriptPartialEvent&, const TranscriptPartialEvent&) = default;
};

// The user's final text; `source` is "speech" or "text".
struct TranscriptFinalEvent {
  static constexpr std::string_view type = "transcript.final";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string text;
  std::string source;

  friend bool operator==(const TranscriptFinalEvent&, const TranscriptFinalEvent&) = default;
};

// A running assistant turn was replaced; `reason` is "user_speech" or "manual_text". The event carries
// the new turn's stream and id; the replaced turn's reply and playback publish nothing more.
struct InterruptionEvent {
  static constexpr std::string_view type = "interruption";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string reason;

  friend bool operator==(const InterruptionEvent&, const InterruptionEvent&) = default;
};

// One request to the language model began.
struct ReplyStartedEvent {
  static constexpr std::string_view type = "reply.started";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};

  friend bool operator==(const ReplyStartedEvent&, const ReplyStartedEvent&) = default;
};

// A piece of reply text (a delta).
struct ReplyPartialEvent {
  static constexpr std::string_view type = "reply.partial";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string text;

  friend bool operator==(const ReplyPartialEvent&, const ReplyPartialEvent&) = default;
};

// The whole reply of the turn.
struct ReplyFinalEvent {
  static constexpr std::string_view type = "reply.final";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string text;

  friend bool operator==(const ReplyFinalEvent&, const ReplyFinalEvent&) = default;
};

// The output sink took the turn's first synthesised chunk. A turn that is interrupted gets no
// "playback.stopped"; the "interruption" that replaces it carries the new turn's id and stream. A host
// that shows "assistant speaking" from this pair also ends it on "interruption" and on `stop()`.
struct PlaybackStartedEvent {
  static constexpr std::string_view type = "playback.started";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};

  friend bool operator==(const PlaybackStartedEvent&, const PlaybackStartedEvent&) = default;
};

// The turn's playback ended: its audio was drained, or flushed when synthesis was switched off or the
// turn failed. Never published for an interrupted turn.
struct PlaybackStoppedEvent {
  static constexpr std::string_view type = "playback.stopped";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};

  friend bool operator==(const PlaybackStoppedEvent&, const PlaybackStoppedEvent&) = default;
};

// Published when a turn's reply is done (after its "playback.stopped" when it was played); an
// interrupted or failed turn gets none.
struct TurnLatencyEvent {
  static constexpr std::string_view type = "turn.latency";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  TurnLatency latency;

  friend bool operator==(const TurnLatencyEvent&, const TurnLatencyEvent&) = default;
};

// The emotion classification of the turn's user text; `source` is "speech" or "text".
struct EmotionDetectedEvent {
  static constexpr std::string_view type = "emotion.detected";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string emotion_code;
  std::string text_preview;
  std::string source;
  std::int64_t latency_ms;
  std::optional<double> confidence = std::nullopt;

  friend bool operator==(const EmotionDetectedEvent&, const EmotionDetectedEvent&) = default;
};

// A camera snapshot was taken for the turn (the image itself is not in the event).
struct ImageCapturedEvent {
  static constexpr std::string_view type = "image.captured";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string mime_type;
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;
  std::size_t size_bytes;
  std::int64_t capture_ms;

  friend bool operator==(const ImageCapturedEvent&, const ImageCapturedEvent&) = default;
};

struct CommandCalledEvent {
  static constexpr std::string_view type = "command.called";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string call_id;
  std::string command_name;
  JsonObject arguments;

  friend bool operator==(const CommandCalledEvent&, const CommandCalledEvent&) = default;
};

struct CommandCompletedEvent {
  static constexpr std::string_view type = "command.completed";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string call_id;
  std::string command_name;
  std::optional<std::string> message = std::nullopt;
  std::optional<JsonObject> data = std::nullopt;

  friend bool operator==(const CommandCompletedEvent&, const CommandCompletedEvent&) = default;
};

struct CommandFailedEvent {
  static constexpr std::string_view type = "command.failed";
  std::string stream_id;
  std::string turn_id;
  std::int64_t sequence;
  JsonObject metadata = {};
  std::string call_id;
  std::string command_name;
  std::string message;

  friend bool operator==(const CommandFailedEvent&, const CommandFailedEvent&) = default;
};

// A failure surfaced to the host. A failure that ends voice input (the microphone or its audio, the
// echo canceller's near end, voice-activity detection, recognition, speech admission) belongs to no
// turn: it comes on stream "voice-input" with neither a turn id nor a sequence number, and `fatal` is
// false unless the host's own StructuredError says otherwise. It means that listening is over for
// this agent: the microphone is stopped, its switch no longer works (see `set_mic_input_enabled`)
// and text turns go on. Listening again takes a new agent.
struct ErrorEvent {
  static constexpr std::string_view type = "error";
  std::string stream_id;
  std::optional<std::string> turn_id = std::nullopt;
  std::optional<std::int64_t> sequence = std::nullopt;
  JsonObject metadata = {};
  StructuredErrorPtr error;

  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using AgentEvent =
    std::variant<SpeechStartedEvent, SpeechStoppedEvent, TranscriptPartialEvent, TranscriptFinalEvent,
                 InterruptionEvent, ReplyStartedEvent, ReplyPartialEvent, ReplyFinalEvent, PlaybackStartedEvent,
                 PlaybackStoppedEvent, TurnLatencyEvent, EmotionDetectedEvent, ImageCapturedEvent,
                 CommandCalledEvent, CommandCompletedEvent, CommandFailedEvent, ErrorEvent>;

// The members every event has, read without a visit.
std::string_view event_type(const AgentEvent& event) noexcept;
const std::string& event_stream_id(const AgentEvent& event) noexcept;
std::optional<std::string> event_turn_id(const AgentEvent& event);
std::optional<std::int64_t> event_sequence(const AgentEvent& event) noexcept;

// Called synchronously on the event loop with each event; a listener that throws is logged and the
// other listeners still receive the event.
using AgentEventListener = std::function<void(const AgentEvent&)>;
// Removes one listener registration; calling it again does nothing.
using Unsubscribe = std::function<void()>;

std::ostream& operator<<(std::ostream& os, const SpeechStartedEvent& event);
std::ostream& operator<<(std::ostream& os, const SpeechStoppedEvent& event);
std::ostream& operator<<(std::ostream& os, const TranscriptPartialEvent& event);
std::ostream& operator<<(std::ostream& os, const TranscriptFinalEvent& event);
std::ostream& operator<<(std::ostream& os, const InterruptionEvent& event);
std::ostream& operator<<(std::ostream& os, const ReplyStartedEvent& event);
std::ostream& operator<<(std::ostream& os, const ReplyPartialEvent& event);
std::ostream& operator<<(std::ostream& os, const ReplyFinalEvent& event);
std::ostream& operator<<(std::ostream& os, const PlaybackStartedEvent& event);
std::ostream& operator<<(std::ostream& os, const PlaybackStoppedEvent& event);
std::ostream& operator<<(std::ostream& os, const TurnLatencyEvent& event);
std::ostream& operator<<(std::ostream& os, const EmotionDetectedEvent& event);
std::ostream& operator<<(std::ostream& os, const ImageCapturedEvent& event);
std::ostream& operator<<(std::ostream& os, const CommandCalledEvent& event);
std::ostream& operator<<(std::ostream& os, const CommandCompletedEvent& event);
std::ostream& operator<<(std::ostream& os, const CommandFailedEvent& event);
std::ostream& operator<<(std::ostream& os, const ErrorEvent& event);
std::ostream& operator<<(std::ostream& os, const AgentEvent& event);

}  // namespace kelmo
