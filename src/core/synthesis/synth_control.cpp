#include "core/synthesis/synth_control.hpp"

#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::synthesis {

void detail::noop() noexcept {}

TtsPlaybackCallbacks::TtsPlaybackCallbacks() : TtsPlaybackCallbacks(Fields{}) {}

TtsPlaybackCallbacks::TtsPlaybackCallbacks(Fields fields) : fields_(std::move(fields)) {
  for (const auto* observer : {&fields_.on_first_audio, &fields_.on_playback_started, &fields_.on_playback_stopped}) {
    if (!*observer) throw TypeError("TTS playback callbacks must be callable");
  }
}

}  // namespace kelmo::core::synthesis
