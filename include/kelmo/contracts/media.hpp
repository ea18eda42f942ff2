#pragma once
// Media records, the cancellation signal, and the host's media endpoints.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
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

// Read-only view of the cancellation of one unit of work, handed to stages, endpoints and handlers.
// Signals are held by shared_ptr and compared by identity.
class CancellationSignal {
 public:
  virtual ~CancellationSignal() = default;
  // True from the moment the work was cancelled.
  [[nodiscard]] virtual bool cancelled() const = 0;
  // Completes once cancelled (at once when already cancelled). Cancelling the waiting task ends the
  // wait and leaves the signal as it is.
  virtual aio::Coro<void> wait() = 0;
};

// The host's microphone. Only the event loop calls it. `frames` streams the chunks of a started
// source and ends when the source stops or the signal (which may be null) reads cancelled.
// In `frames`, build each chunk in a named local and `co_yield std::move(chunk)`: g++ 12 destroys a
// braced temporary such as `co_yield AudioChunk{.data = ...}` twice ("free(): invalid pointer").
class MicInputSource {
 public:
  virtual ~MicInputSource() = default;
  virtual aio::Coro<void> start() = 0;
  virtual aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) = 0;
  virtual aio::Coro<void> stop() = 0;
};

// The host's playback. `drain` waits until what was enqueued has played; `flush` discards it.
class AudioOutputSink {
 public:
  virtual ~AudioOutputSink() = default;
  virtual aio::Coro<void> enqueue(AudioChunk chunk) = 0;
  virtual aio::Coro<void> drain() = 0;
  virtual aio::Coro<void> flush() = 0;
  virtual aio::Coro<void> stop() = 0;
};

// The host's echo canceller. Synchronous: it runs on the event loop for every chunk, so it must be
// quick. `process_near_end` cleans microphone audio; `push_far_end` feeds it the audio being played.
class AecProcessor {
 public:
  virtual ~AecProcessor() = default;
  virtual AudioChunk process_near_end(const AudioChunk& chunk) = 0;
  virtual void push_far_end(const AudioChunk& chunk) = 0;
  virtual void reset(const std::string& reason) = 0;
  virtual void release() = 0;
};

// The host's still camera. `start` and `capture` end their work when their signal reads cancelled or
// their task is cancelled. A failure of `start` or `capture` is reported by its kind: a
// std::system_error (filesystem_error included) or boost::system::system_error with EACCES or EPERM
// as "permission_denied"; with ENOSYS, ENOTSUP or EOPNOTSUPP as "unsupported"; with any other code,
// and aio::TimeoutError, as "device_unavailable"; anything else, a cancellation included, as
// "operation_failed".
class CameraSnapshotSource {
 public:
  virtual ~CameraSnapshotSource() = default;
  virtual aio::Coro<void> start(std::shared_ptr<CancellationSignal> signal) = 0;
  virtual aio::Coro<CameraSnapshot> capture(std::shared_ptr<CancellationSignal> signal) = 0;
  virtual aio::Coro<void> stop() = 0;
};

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
