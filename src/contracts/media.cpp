/*
 * Text forms of the media records. Chunks and snapshots print their fields, with the data shown
 * only as its size by the Bytes form, and transports print only whether each one is set.
 */
#include "kelmo/contracts/media.hpp"

#include "contracts/print.hpp"

namespace kelmo {

std::ostream& operator<<(std::ostream& os, const AudioChunk& chunk) {
  detail::RecordPrinter(os, "AudioChunk")("data", chunk.data)("sample_rate", chunk.sample_rate)(
      "channels", chunk.channels)("format", chunk.format);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CameraSnapshot& snapshot) {
  detail::RecordPrinter(os, "CameraSnapshot")("data", snapshot.data)("mime_type", snapshot.mime_type)(
      "width", snapshot.width)("height", snapshot.height);
  return os;
}

namespace {
// Presence only: a pointer's address is never written.
const char* presence(bool present) { return present ? "<set>" : "null"; }
}  // namespace

std::ostream& operator<<(std::ostream& os, const MediaTransports& transports) {
  // Each of the four transports is shown as set or null.
  return os << "MediaTransports(input=" << presence(transports.input != nullptr)
            << ", output=" << presence(transports.output != nullptr)
            << ", aec=" << presence(transports.aec != nullptr)
            << ", camera=" << presence(transports.camera != nullptr) << ")";
}

}  // namespace kelmo
