#pragma once
// PassThroughAec: the echo canceller of a device without echo (the reply goes to a file, not into the
// microphone). A real host plugs its platform's canceller in here.

#include <string>

#include <kelmo/contracts/media.hpp>

namespace voice_demo {

class PassThroughAec final : public kelmo::AecProcessor {
 public:
  kelmo::AudioChunk process_near_end(const kelmo::AudioChunk& chunk) override { return chunk; }
  void push_far_end(const kelmo::AudioChunk&) override {}
  void reset(const std::string&) override {}
  void release() override {}
};

}  // namespace voice_demo
