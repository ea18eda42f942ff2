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
// interleaved when there is more than one channel. Audio for voice input must be mono (see
// MicInputSource); synthesised audio reaches the output sink mono, at `TtsConfig::sample_rate`.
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

// The host's microphone. Only the event loop calls it.
//
// Lifecycle: `start`, then `frames`. A switch-off (or the agent's stop) cancels the signal and the
// task reading `frames`, then calls `stop`; a switch-on calls `start` and `frames` again on the
// same object. `stop` follows every `start` that was called, also one that failed or was cancelled,
// and only those: a `start` that a stop, or a later switch-off, refused before it was called is
// never called, and no `stop` follows it. `start` must end when its task is cancelled: the agent's
// stop, and a switch-off, cancel a `start` in progress once (a `start` may await the release of
// what it half-opened before it ends), and `stop` is called once it has ended. Only a `start` that
// ignores its cancellation still holds the switch-off (on a running agent), or `start()` after a
// switch-off made while it opens the microphone, until `stop()`. `frames` streams the chunks of a
// started source until the source stops or the signal (which may be null) reads cancelled; it must
// not end before that: an end counts as a failure.
//
// Audio: voice input receives each chunk as the echo canceller's `process_near_end` returns it (with
// a pass-through canceller, the microphone's own): mono "pcm_s16le", whole samples, at one rate from
// 4,000 to 768,000 Hz for the whole of one `frames` stream (the library resamples). Anything else
// ends voice input for the session with "VAD input audio conversion failed".
//
// Failures: a `start` that throws makes `start()` or the switch raise "Unexpected error" with the
// host's exception as `cause()`; a later switch-on tries again. A `stop` that throws on a
// switch-off (also the `stop` owed by an open that a switch-off ended) ends voice input for the
// session: a switch-off on a running agent raises it, and one that `start()` applies does not fail
// `start()` (the error event on the voice stream reports it). A `stop` that throws stays owed: it is
// called again at `stop()`, and, where voice input goes on (the `stop` after a `start` that failed
// or was cancelled), before the next `start`, so `stop` must allow a second call. While that one
// keeps failing, each switch-on (and `start()` with the microphone on) raises its failure, and only
// a switch-off lets `start()` succeed.
// A `frames` that throws or ends publishes one error event on the voice stream ("Unexpected error",
// source "runtime", with the host's exception or "input generation ended unexpectedly" as its
// cause) and ends voice input for the session. A StructuredError the host throws (one made by
// `media_error`, say) reaches the host as it is, with its own message and `fatal`.
//
// In `frames`, build each chunk in a named local and `co_yield std::move(chunk)`: g++ 12 destroys a
// braced temporary such as `co_yield AudioChunk{.data = ...}` twice ("free(): invalid pointer").
class MicInputSource {
 public:
  virtual ~MicInputSource() = default;
  virtual aio::Coro<void> start() = 0;
  virtual aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) = 0;
  virtual aio::Coro<void> stop() = 0;
};

// The host's playback. `enqueue` receives the reply's synthesised chunks in order and is where
// playback pushes back: the reply waits for each call, and nothing bounds that wait. An `enqueue`
// that never completes holds its turn (and a typed turn's `submit_text`) with no event or error,
// until the turn is interrupted, synthesis is switched off or `stop()` begins: each cancels the
// waiting task, so `enqueue` must end when cancelled. `drain` waits until what was enqueued has
// played (the turn's "playback.stopped" and its end come after it); `flush` discards it.
class AudioOutputSink {
 public:
  virtual ~AudioOutputSink() = default;
  virtual aio::Coro<void> enqueue(AudioChunk chunk) = 0;
  virtual aio::Coro<void> drain() = 0;
  virtual aio::Coro<void> flush() = 0;
  virtual aio::Coro<void> stop() = 0;
};

// The host's echo canceller. Synchronous: it runs on the event loop for every chunk, so it must be
// quick. `process_near_end` cleans microphone audio, and what it returns is what voice input gets:
// it must meet MicInputSource's audio rules (a stereo microphone is mixed down here or in the
// source); a throw ends voice input as a failing `frames` does. `push_far_end` feeds it the audio
// being played, each chunk just before the output sink's `enqueue`.
class AecProcessor {
 public:
  virtual ~AecProcessor() = default;
  virtual AudioChunk process_near_end(const AudioChunk& chunk) = 0;
  virtual void push_far_end(const AudioChunk& chunk) = 0;
  // The managed agent never calls it (its stop calls `release`, not `reset`), and nothing else a host
  // can reach does.
  virtual void reset(const std::string& reason) = 0;
  virtual void release() = 0;
};

// The host's still camera. `start` and `capture` end their work when their signal reads cancelled or
// their task is cancelled. A failure of `start` or `capture` is reported by its kind: a
// std::system_error (filesystem_error included) or boost::system::system_error with EACCES or EPERM
// as "permission_denied"; with ENOSYS, ENOTSUP or EOPNOTSUPP as "unsupported"; with any other code,
// and aio::TimeoutError, as "device_unavailable"; anything else, a cancellation included, as
// "operation_failed".
//
// `stop` may come without a `start` before it: at every stop of the agent, and at every switch-off
// after a switch-on, also one whose open never began or never completed, so a switch-off's `stop` and
// then the agent stop's may come with no `start` between. No switch-off calls it after a switch-on
// whose `start` failed (a later switch-on calls `start` again with no `stop` between), for switches
// made before the agent's `start()` first reached the camera (they only record the wish), or once the
// camera is faulted (the agent's stop still calls it).
//
// `start` and `capture` should end within 1.5 s of their cancellation. A `start` still running then
// is left running and `stop` is called beside it; at the agent's stop the same holds for a `capture`,
// while at a switch-off a `capture` that overruns faults the camera before any `stop` (the agent's
// stop calls it later). After a switch-off whose `stop` failed or overran, the agent's stop calls
// `stop` again, beside the first if that one still runs. So a camera whose calls may outlive their
// cancellation must accept `stop` during them, and `stop` must allow a second call.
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
