#pragma once
// Spoken input made on the spot: espeak-ng says a sentence.

#include <string_view>

#include "voice_demo/wav.hpp"

namespace voice_demo {

// The sentence as espeak-ng says it (22,050 Hz mono). The text is outside input: it goes to
// espeak-ng on its standard input, never on a command line, and no shell is involved. Raises
// WavError when espeak-ng is missing or fails.
WavAudio speak(std::string_view text);

}  // namespace voice_demo
