#pragma once
// WavFileSink: a loudspeaker that records what it played into a WAV file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <kelmo/aio/coro.hpp>
#include <kelmo/contracts/bytes.hpp>
#include <kelmo/contracts/media.hpp>

namespace voice_demo {

struct WavFileSinkOptions {
  std::filesystem::path out;
  // The synthesis rate: the sink plays mono PCM S16LE at this rate only.
  int sample_rate;
  // Play at the pace of a real device; otherwise audio counts as played the moment it arrives.
  bool realtime = false;
};

// Models a playback device. `drain` waits until everything enqueued has played; `flush` drops what
// has not played yet and releases a waiting drain; `stop` does the same and then writes exactly what
// played to `out` (mono 16-bit at the synthesis rate). A chunk in any other format is refused
// (kelmo::ValueError).
class WavFileSink final : public kelmo::AudioOutputSink {
 public:
  explicit WavFileSink(WavFileSinkOptions options);

  kelmo::aio::Coro<void> enqueue(kelmo::AudioChunk chunk) override;
  kelmo::aio::Coro<void> drain() override;
  kelmo::aio::Coro<void> flush() override;
  kelmo::aio::Coro<void> stop() override;

  // What has played so far, in order.
  [[nodiscard]] kelmo::Bytes played() const;
  [[nodiscard]] double played_seconds() const noexcept;
  // True once a stop has written the file; the failure of the last write, when it failed.
  [[nodiscard]] bool written() const noexcept;
  [[nodiscard]] const std::optional<std::string>& write_error() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with waiting drains
};

}  // namespace voice_demo
