#pragma once
// Latency of one dialogue turn: the first time each milestone was reached, on a monotonic clock, and
// the public turn latency record derived from those times. A timing only observes: it refers to no
// runtime object and its operations change nothing but its own records. Used on the event loop only.
// Several holders of one turn share one timing (std::shared_ptr), so it is not copyable.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/clock.hpp"
#include "kelmo/contracts/events.hpp"

namespace kelmo::core::telemetry {

// A milestone of a turn: "turn_started", "vad_started", "asr_started", "asr_final",
// "llm_first_token", "tts_first_audio" or "playback_started".
using LatencyMarker = std::string_view;
// A measured stage: "vad", "asr", "llm_first_token", "tts_first_audio" or "playback".
using LatencyStage = std::string_view;

struct TurnTimingOptions {
  std::string turn_id;
  // Reads the time of a mark made without an explicit timestamp.
  platform::MonotonicClock clock = platform::monotonic_seconds;
  // A manual-text turn has no voice activity and no recognition: its "vad" and "asr" stages are 0.
  bool manual_text = false;
};

class TurnTiming {
 public:
  // An empty turn id is a ValueError "turn_id must not be empty"; an empty clock a TypeError
  // "clock must be callable".
  explicit TurnTiming(TurnTimingOptions options);
  TurnTiming(const TurnTiming&) = delete;
  TurnTiming& operator=(const TurnTiming&) = delete;

  // Records the marker at `timestamp` (seconds), or at the clock's reading when none is given. The
  // first mark of a marker wins; a later one is still checked (and still reads the clock) but changes
  // nothing. An unknown marker or a non-finite time is a ValueError.
  void mark(LatencyMarker marker, std::optional<double> timestamp = std::nullopt);
  template <class B>
    requires std::same_as<B, bool>
  void mark(LatencyMarker marker, B timestamp) = delete;

  // Sets a stage's value directly, overriding what the markers give; the last call wins. The value is
  // rounded to whole milliseconds (halves up, negatives to 0). The "vad" and "asr" stages of a
  // manual-text timing stay 0, though the arguments are still checked.
  void set_authoritative(LatencyStage stage, double milliseconds);
  template <class B>
    requires std::same_as<B, bool>
  void set_authoritative(LatencyStage stage, B milliseconds) = delete;

  // The stage durations recorded so far and their total over the first four stages (absent unless
  // all four are present). Changes nothing; a stage span too large for whole milliseconds is a
  // ValueError.
  [[nodiscard]] TurnLatency snapshot() const;

 private:
  static constexpr std::size_t MARKER_COUNT = 7;
  static constexpr std::size_t STAGE_COUNT = 5;

  [[nodiscard]] std::optional<std::int64_t> stage_value(std::size_t stage) const;

  std::string turn_id_;
  platform::MonotonicClock clock_;
  bool manual_text_;
  std::array<std::optional<double>, MARKER_COUNT> markers_{};
  std::array<std::optional<std::int64_t>, STAGE_COUNT> authoritative_{};
};

}  // namespace kelmo::core::telemetry
