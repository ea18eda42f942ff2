#pragma once
// MediaSwitch: the runtime's one junction to the host's echo canceller and output sink. Near-end
// microphone audio passes the echo canceller; synthesised audio reaches the echo canceller's far-end
// reference before the output sink. The switch touches no device, keeps no state of its own besides
// the transports record and passes every failure on unchanged.

#include <memory>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::runtime {

class MediaSwitch {
 public:
  // The record is shared, not copied: endpoints are looked up at every call, so replacing one in the
  // record takes effect at the next call. Nothing is checked here; a missing echo canceller or
  // output sink is a StateError at the first call that needs it.
  explicit MediaSwitch(std::shared_ptr<const MediaTransports> transports) noexcept;

  // Runs the echo canceller's near-end processing and returns its result. Never suspends.
  AudioChunk process_near_end(const AudioChunk& chunk);
  // Feeds the chunk to the echo canceller's far-end reference, then enqueues it on the output sink.
  // Nothing runs in between; a failed push enqueues nothing, a failed enqueue keeps the push.
  aio::Coro<void> route_tts(AudioChunk chunk);
  // Waits until the output sink has played what was enqueued.
  aio::Coro<void> drain();
  // Discards what the output sink still holds.
  aio::Coro<void> flush();

 private:
  [[nodiscard]] AecProcessor& aec() const;
  [[nodiscard]] std::shared_ptr<AudioOutputSink> output() const;

  std::shared_ptr<const MediaTransports> transports_;
};

}  // namespace kelmo::core::runtime
