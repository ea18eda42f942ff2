#include "core/runtime/media_switch.hpp"

#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

MediaSwitch::MediaSwitch(std::shared_ptr<const MediaTransports> transports) noexcept
    : transports_(std::move(transports)) {}

AecProcessor& MediaSwitch::aec() const {
  if (!transports_ || !transports_->aec) throw StateError("media transports have no echo canceller");
  return *transports_->aec;
}

std::shared_ptr<AudioOutputSink> MediaSwitch::output() const {
  if (!transports_ || !transports_->output) throw StateError("media transports have no output sink");
  return transports_->output;
}

AudioChunk MediaSwitch::process_near_end(const AudioChunk& chunk) { return aec().process_near_end(chunk); }

aio::Coro<void> MediaSwitch::route_tts(AudioChunk chunk) {
  // Both endpoints are looked up before the push, so a record without an output sink feeds the
  // echo canceller no reference for audio that is never played. The sink is held for the await.
  AecProcessor& canceller = aec();
  const std::shared_ptr<AudioOutputSink> sink = output();
  canceller.push_far_end(chunk);
  co_await sink->enqueue(std::move(chunk));
}

aio::Coro<void> MediaSwitch::drain() {
  const std::shared_ptr<AudioOutputSink> sink = output();
  co_await sink->drain();
}

aio::Coro<void> MediaSwitch::flush() {
  const std::shared_ptr<AudioOutputSink> sink = output();
  co_await sink->flush();
}

}  // namespace kelmo::core::runtime
