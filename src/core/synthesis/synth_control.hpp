#pragma once
// Speech synthesis control: the contract between a reply's synthesis and playback. Synthesis never
// touches an audio device; it hands every synthesised chunk to a playback route and reports a reply's
// playback to three observers supplied by its owner.
//
// Everything here runs on the event loop thread.

#include <functional>
#include <optional>
#include <string>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::synthesis {

// Where synthesised audio goes. Within one reply `route_tts` calls never overlap and `drain` follows
// the last of them. A wait on `route_tts` or `drain` may be cancelled, so an implementation must
// accept `flush` afterwards, and also when nothing is pending. Held by shared_ptr.
class PlaybackRoute {
 public:
  virtual ~PlaybackRoute() = default;
  // Plays one chunk, exactly as the stage produced it; the chunk counts as routed when this completes.
  virtual aio::Coro<void> route_tts(AudioChunk chunk) = 0;
  // Completes when everything routed so far has played out.
  virtual aio::Coro<void> drain() = 0;
  // Discards what was routed and not yet played; does not wait for playback.
  virtual aio::Coro<void> flush() = 0;
};

// Called synchronously on the event loop, with no arguments.
using PlaybackObserver = std::function<void()>;

namespace detail {
// The default of every observer.
void noop() noexcept;
}  // namespace detail

// The three observers of one reply's playback. An observer may not be empty.
class TtsPlaybackCallbacks {
 public:
  struct Fields {
    // The first accepted audio frame of a reply arrived from the stage, before it is routed.
    PlaybackObserver on_first_audio = detail::noop;
    // A chunk was routed while the reply's playback was not yet active (once per period of playback).
    PlaybackObserver on_playback_started = detail::noop;
    // A period of playback that was started ended (drained, or flushed).
    PlaybackObserver on_playback_stopped = detail::noop;
  };

  // Three no-op observers.
  TtsPlaybackCallbacks();
  // An empty function in any field is a TypeError; fields are checked in their order.
  explicit TtsPlaybackCallbacks(Fields fields);

  [[nodiscard]] const PlaybackObserver& on_first_audio() const noexcept { return fields_.on_first_audio; }
  [[nodiscard]] const PlaybackObserver& on_playback_started() const noexcept {
    return fields_.on_playback_started;
  }
  [[nodiscard]] const PlaybackObserver& on_playback_stopped() const noexcept {
    return fields_.on_playback_stopped;
  }

 private:
  Fields fields_;
};

namespace detail {
// An entry of a reply's sentence queue: a sentence, or the end marker saying that no text follows.
// The marker is the empty optional, so no text, the empty text included, can ever be taken for it.
using QueuedSentence = std::optional<std::string>;
inline constexpr std::nullopt_t QUEUE_END = std::nullopt;
}  // namespace detail

}  // namespace kelmo::core::synthesis
