#pragma once
// WavMicSource: a microphone that plays back prepared recordings.

#include <functional>
#include <memory>
#include <vector>

#include <kelmo/aio/coro.hpp>
#include <kelmo/aio/generator.hpp>
#include <kelmo/contracts/media.hpp>

#include "voice_demo/wav.hpp"

namespace voice_demo {

struct WavMicSourceOptions {
  // Silence after each recording, so the voice-activity detector hears the speech end.
  int gap_ms = 1000;
  // Deliver at the pace of a real microphone; otherwise as fast as the agent asks.
  bool realtime = false;
  int chunk_ms = 20;
  // Called on the loop once the agent has taken the last chunk.
  std::function<void()> on_delivered = nullptr;
};

// Every recording, then its gap of silence, in chunks of `chunk_ms` at the recording's own rate (the
// agent resamples). Once everything is delivered, a stream stays open, as a live microphone's would,
// until its signal reads cancelled or the source is stopped: a microphone stream that ends is a failed
// device to the agent. A later stream (after a restart) goes on where the previous one stopped.
class WavMicSource final : public kelmo::MicInputSource {
 public:
  WavMicSource(const std::vector<WavAudio>& recordings, WavMicSourceOptions options);

  kelmo::aio::Coro<void> start() override;
  kelmo::aio::AsyncGenerator<kelmo::AudioChunk> frames(std::shared_ptr<kelmo::CancellationSignal> signal) override;
  kelmo::aio::Coro<void> stop() override;

  // True once the agent has taken the last chunk (at once when there is nothing to deliver).
  [[nodiscard]] bool delivered() const noexcept;
  // Completes once delivered() is true.
  kelmo::aio::Coro<void> wait_delivered();
  // Seconds of audio delivered so far.
  [[nodiscard]] double delivered_seconds() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with open streams, which may outlive the source
};

}  // namespace voice_demo
