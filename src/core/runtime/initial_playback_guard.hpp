#pragma once
// InitialPlaybackGuard: a one-shot speech-admission guard scoped to an input generation. Arming it
// for a generation lets the first playback start that follows open one window of a fixed length,
// during which the voice-activity stage admits no speech start. One guard serves a whole agent: the
// intake pipeline arms and clears it per generation, the managed runtime reports playback starts and
// clears it at stop, and the voice-activity stage reads `guarded`. Event loop only; nothing suspends.

#include <concepts>
#include <cstdint>
#include <optional>

#include "core/platform/clock.hpp"
#include "core/protocols/configuration.hpp"

namespace kelmo::core::runtime {

class InitialPlaybackGuard final : public protocols::InitialPlaybackGuardControl {
 public:
  struct Options {
    // Window length; 0 lets a playback start use up the arming without opening a window.
    std::int64_t duration_ms;
    // Seconds; read only when a window opens and while one is open.
    platform::MonotonicClock clock = platform::monotonic_seconds;
  };

  // ValueError "duration_ms must be a non-negative integer", then TypeError "clock must be callable"
  // for an empty clock.
  explicit InitialPlaybackGuard(Options options);

  // Arms for `generation` (ValueError "generation must be a positive integer" for 0 or less, with
  // nothing changed). Always restarts: an open window closes and the next playback start may open a
  // new one, also for the same generation.
  void arm(std::int64_t generation) override;
  template <class B>
    requires std::same_as<B, bool>
  void arm(B generation) = delete;

  // Opens the window at the first call after an arming; later calls, and calls while not armed, do
  // nothing. A clock reading that is not finite is a StateError after the arming was used up.
  void playback_started() override;
  // True while the window is open; the first reading at or after its end closes it for good (until
  // the next arming). Reads the clock only while a window is open.
  [[nodiscard]] bool guarded() override;
  // Disarms, but only when armed for `generation`.
  void clear_generation(std::int64_t generation) override;
  void clear() override;

 private:
  [[nodiscard]] double checked_now() const;

  double duration_seconds_;
  platform::MonotonicClock clock_;
  std::optional<std::int64_t> generation_;
  std::optional<double> guard_until_;
  bool spent_ = false;
};

}  // namespace kelmo::core::runtime
