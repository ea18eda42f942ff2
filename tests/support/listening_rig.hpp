#pragma once
// The listening rig: the real intake pipeline over the neural voice-activity stage on the shipped
// model, fed about 36 s of espeak-ng speech and silence at 48 kHz in 20 ms chunks by a microphone
// double, with an instant recognition double and a sink that records each detection with the number
// of samples handed over when it was published. The listening benchmark measures it; a test holds
// its detections to the recorded ones, so a change to the listening path cannot move them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/vad/murrel_session.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::aio {
class Event;
}  // namespace kelmo::aio
namespace kelmo::core::runtime {
class ContinuousIntakePipeline;
}  // namespace kelmo::core::runtime

namespace kelmo::testing {

constexpr int LISTENING_RATE = 48000;
constexpr int LISTENING_CHUNK_MS = 20;

// One speech start or stop as the pipeline published it.
struct Detection {
  std::string state;           // "started" or "stopped"
  std::int64_t sample_offset;  // 48 kHz samples handed over by then

  friend bool operator==(const Detection&, const Detection&) = default;
};
std::ostream& operator<<(std::ostream& os, const Detection& detection);

// The audio, made once per process (espeak-ng and sox run then): sentences, each followed by four
// seconds of silence, after a second of silence.
const std::vector<AudioChunk>& listening_audio();

struct ListeningOptions {
  // Hand each chunk over 20 ms after the previous one, as a microphone does (one timer per chunk);
  // otherwise as soon as it is asked for.
  bool paced = false;
  // The stage's sessions; the default factory's when empty.
  core::vad::SessionFactory session_factory = nullptr;
  // Called on the loop thread each time the pipeline asks for chunk `index`, before it is handed
  // over; `index` equal to the number of chunks is the request after the last one.
  std::function<void(std::size_t index)> on_request = nullptr;
};

// Runs the pipeline over `chunks` (each moved out as it is handed over) until the pipeline has asked
// for more than there is, then stops it; returns the detections in order. Runs its own event loop.
std::vector<Detection> run_listening(std::vector<AudioChunk> chunks, const ListeningOptions& options);

// The microphone double alone, drained by a plain loop as the pipeline would ask, without the
// pipeline: what handing the chunks over costs by itself. Runs its own event loop.
void run_source_alone(std::vector<AudioChunk> chunks, const ListeningOptions& options);

// Enables the pipeline, waits until `drained` is set, then stops the pipeline. A failure the pipeline
// records first is raised after the stop: it never drains its source.
aio::Coro<void> listen_until(core::runtime::ContinuousIntakePipeline& pipeline, aio::Event& drained);

// The detections recorded with the rig, one "state offset" line each.
std::vector<Detection> read_detections(const std::string& path);
void write_detections(std::ostream& out, const std::vector<Detection>& detections);

}  // namespace kelmo::testing
