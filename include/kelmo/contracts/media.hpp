#pragma once
// Media records and the host's media endpoints.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "kelmo/contracts/bytes.hpp"

namespace kelmo {

// One block of audio. The library works with "pcm_s16le": signed 16-bit little-endian samples,
// interleaved when there is more than one channel.
struct AudioChunk {
  Bytes data;
  int sample_rate;
  int channels = 1;
  std::string format = "pcm_s16le";

  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};
std::ostream& operator<<(std::ostream& os, const AudioChunk& chunk);

// One encoded still image from the host's camera.
struct CameraSnapshot {
  Bytes data;
  std::string mime_type;
  std::optional<int> width = std::nullopt;
  std::optional<int> height = std::nullopt;

  friend bool operator==(const CameraSnapshot&, const CameraSnapshot&) = default;
};
std::ostream& operator<<(std::ostream& os, const CameraSnapshot& snapshot);

class MicInputSource;
class AudioOutputSink;
class AecProcessor;
class CameraSnapshotSource;

// The host's media endpoints. The camera is optional.
struct MediaTransports {
  std::shared_ptr<MicInputSource> input;
  std::shared_ptr<AudioOutputSink> output;
  std::shared_ptr<AecProcessor> aec;
  std::shared_ptr<CameraSnapshotSource> camera = nullptr;

  friend bool operator==(const MediaTransports&, const MediaTransports&) = default;
};
std::ostream& operator<<(std::ostream& os, const MediaTransports& transports);

}  // namespace kelmo
