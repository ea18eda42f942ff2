#include "core/telemetry/timing.hpp"

#include <cmath>
#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::telemetry {

namespace {

// Marker indexes, in the order of the milestones of a turn.
enum Marker : std::size_t {
  TURN_STARTED,
  VAD_STARTED,
  ASR_STARTED,
  ASR_FINAL,
  LLM_FIRST_TOKEN,
  TTS_FIRST_AUDIO,
  PLAYBACK_STARTED,
};
constexpr std::array<std::string_view, 7> MARKERS = {
    "turn_started", "vad_started", "asr_started", "asr_final", "llm_first_token", "tts_first_audio", "playback_started"};

// A stage runs from the first marked of its start markers (in order of preference) to its end marker.
struct StageSpan {
  std::string_view name;
  std::array<Marker, 2> starts;
  std::size_t start_count;
  Marker end;
};
constexpr std::size_t VAD_STAGE = 0;
constexpr std::size_t ASR_STAGE = 1;
constexpr std::array<StageSpan, 5> STAGES = {{
    {"vad", {TURN_STARTED, TURN_STARTED}, 1, VAD_STARTED},
    // Recognition may begin later than the speech start; without its own mark, the speech start counts.
    {"asr", {ASR_STARTED, VAD_STARTED}, 2, ASR_FINAL},
    {"llm_first_token", {ASR_FINAL, ASR_FINAL}, 1, LLM_FIRST_TOKEN},
    {"tts_first_audio", {LLM_FIRST_TOKEN, LLM_FIRST_TOKEN}, 1, TTS_FIRST_AUDIO},
    {"playback", {TTS_FIRST_AUDIO, TTS_FIRST_AUDIO}, 1, PLAYBACK_STARTED},
}};
// Stages summed into the total; "playback" is not part of it.
constexpr std::size_t TOTAL_STAGE_COUNT = 4;

constexpr const char* MILLISECONDS_NOT_FINITE = "latency milliseconds must be finite";

std::size_t marker_index(std::string_view marker) {
  for (std::size_t i = 0; i < MARKERS.size(); ++i) {
    if (MARKERS[i] == marker) return i;
  }
  throw ValueError("unknown latency marker: " + std::string(marker));
}

std::size_t stage_index(std::string_view stage) {
  for (std::size_t i = 0; i < STAGES.size(); ++i) {
    if (STAGES[i].name == stage) return i;
  }
  throw ValueError("unknown latency stage: " + std::string(stage));
}

// Whole milliseconds, halves rounded up, negatives clamped to 0. A value too large for a 64-bit
// integer cannot be converted and is refused like a non-finite one.
std::int64_t normalize_milliseconds(double value) {
  constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63, the first value that does not fit
  if (!std::isfinite(value)) throw ValueError(MILLISECONDS_NOT_FINITE);
  const double rounded = std::floor(value + 0.5);
  if (rounded < 0) return 0;
  if (rounded >= INT64_LIMIT) throw ValueError(MILLISECONDS_NOT_FINITE);
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

TurnTiming::TurnTiming(TurnTimingOptions options)
    : turn_id_(std::move(options.turn_id)), clock_(std::move(options.clock)), manual_text_(options.manual_text) {
  static_assert(MARKER_COUNT == MARKERS.size() && STAGE_COUNT == STAGES.size());
  if (turn_id_.empty()) throw ValueError("turn_id must not be empty");
  if (!clock_) throw TypeError("clock must be callable");
  if (manual_text_) {
    authoritative_[VAD_STAGE] = 0;
    authoritative_[ASR_STAGE] = 0;
  }
}

void TurnTiming::mark(LatencyMarker marker, std::optional<double> timestamp) {
  const std::size_t index = marker_index(marker);
  const double value = timestamp ? *timestamp : clock_();
  if (!std::isfinite(value)) throw ValueError("latency timestamp must be finite");
  if (!markers_[index]) markers_[index] = value;
}

void TurnTiming::set_authoritative(LatencyStage stage, double milliseconds) {
  const std::size_t index = stage_index(stage);
  const std::int64_t value = normalize_milliseconds(milliseconds);
  if (manual_text_ && (index == VAD_STAGE || index == ASR_STAGE)) return;
  authoritative_[index] = value;
}

std::optional<std::int64_t> TurnTiming::stage_value(std::size_t stage) const {
  if (authoritative_[stage]) return authoritative_[stage];
  const StageSpan& span = STAGES[stage];
  const std::optional<double>& end = markers_[span.end];
  if (!end) return std::nullopt;
  for (std::size_t i = 0; i < span.start_count; ++i) {
    if (const std::optional<double>& start = markers_[span.starts[i]]) {
      return normalize_milliseconds((*end - *start) * 1000.0);
    }
  }
  return std::nullopt;
}

TurnLatency TurnTiming::snapshot() const {
  std::array<std::optional<std::int64_t>, STAGE_COUNT> values;
  for (std::size_t i = 0; i < STAGE_COUNT; ++i) values[i] = stage_value(i);

  std::optional<std::int64_t> total = 0;
  for (std::size_t i = 0; i < TOTAL_STAGE_COUNT && total; ++i) {
    if (!values[i]) {
      total = std::nullopt;
    } else if (__builtin_add_overflow(*total, *values[i], &*total)) {
      // Each stage fits on its own; their sum may not, and is refused like a stage that does not fit.
      throw ValueError(MILLISECONDS_NOT_FINITE);
    }
  }
  return TurnLatency{.turn_id = turn_id_,
                     .stages = {.vad_ms = values[0],
                                .asr_ms = values[1],
                                .llm_first_token_ms = values[2],
                                .tts_first_audio_ms = values[3],
                                .playback_ms = values[4]},
                     .total_ms = total};
}

}  // namespace kelmo::core::telemetry
