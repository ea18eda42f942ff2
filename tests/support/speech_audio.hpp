#pragma once
// Real speech made at test time: espeak-ng speaks a sentence, sox trims, pads, scales and converts
// it. The tools run as child processes (no shell; the text goes to espeak-ng on stdin). A missing
// tool throws an error that names it.

#include <string>
#include <string_view>
#include <vector>

#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

// Mono PCM S16LE.
struct SpeechPcm {
  Bytes pcm;
  int sample_rate;
};

// The sentence as espeak-ng says it: 22,050 Hz mono, its own leading and trailing silence kept.
SpeechPcm speech_pcm(std::string_view text);
// The same speech converted by sox to `sample_rate` (mono), silences kept: what a synthesiser sends.
SpeechPcm speech_pcm(std::string_view text, int sample_rate);

struct SpeechClipOptions {
  double silence_before_s = 0.0;
  double silence_after_s = 0.0;
  double gain_db = 0.0;
  int sample_rate = 22050;
  int channels = 1;
};

// Interleaved PCM S16LE of the sentence with the synthesiser's silence trimmed and exact amounts of
// silence padded; onset and offset of the speech in seconds from the start.
struct SpeechClip {
  Bytes pcm;
  int sample_rate;
  int channels;
  double onset_s;
  double offset_s;
};

SpeechClip speech_clip(std::string_view text, const SpeechClipOptions& options = {});

// Mono PCM S16LE: `seconds` of digital silence, or of Gaussian white noise at the given RMS level in
// dBFS (seeded, so every call gives the same samples).
Bytes silence_pcm(double seconds, int sample_rate);
Bytes white_noise_pcm(double seconds, int sample_rate, double rms_dbfs);

// Cuts interleaved PCM into chunks of `chunk_ms` (the last one may be shorter).
std::vector<AudioChunk> split_chunks(const Bytes& pcm, int sample_rate, int channels, int chunk_ms);

}  // namespace kelmo::testing
