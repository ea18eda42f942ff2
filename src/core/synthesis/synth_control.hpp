#pragma once
// Speech synthesis control: the contract between a reply's synthesis and playback. Synthesis never
// touches an audio device; it hands every synthesised chunk to a playback route and reports a reply's
// playback to three observers supplied by its owner.
//
// Everything here runs on the event loop thread.

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocols/stages.hpp"
#include "core/synthesis/sentences.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/queue.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::runtime {
class CancellationScope;
}  // namespace kelmo::core::runtime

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


class TtsReplySession;
struct SentenceSynthControllerTestAccess;
struct TtsReplySessionTestAccess;

namespace detail {
// The controller's state, shared with the tasks it starts; sessions refer to it weakly.
struct SynthControlState {
  std::shared_ptr<protocols::TtsStage> stage;
  std::shared_ptr<PlaybackRoute> route;
  bool enabled = true;
  std::uint64_t generation = 1;
  aio::Lock transition_lock;  // serialises set_enabled
  std::shared_ptr<TtsReplySession> session;
  bool cleanup_pending = false;
  std::shared_ptr<TtsReplySession> cleanup_session;
  bool dropped = false;  // the controller is gone: nothing switches it on again

  [[nodiscard]] bool accepts(std::uint64_t worker_generation) const noexcept {
    return enabled && worker_generation == generation;
  }
  void retire(const TtsReplySession* finished) noexcept {
    if (session.get() == finished) session.reset();
  }

  // The cleanup of a switch-off: invalidate the session, end its worker, flush the route, report the
  // end of playback. Raises the worker's failure before the flush's.
  static aio::Coro<void> disable_current(std::shared_ptr<SynthControlState> state,
                                         std::shared_ptr<TtsReplySession> session);
};
}  // namespace detail

// Owns the speech output of replies: one reply session at a time over a synthesis stage and a
// playback route, and the switch that turns speech output on and off. Switching off takes effect at
// once: the controller moves to a new generation before it waits for anything, so the running
// reply's worker routes no further audio; a cleanup task then cancels that worker, flushes the route
// and reports the end of playback. Loop thread only.
//
// The controller's state lives on while its cleanup, a worker or a `set_enabled` call runs. A
// session refers back to it weakly. Dropping the controller switches it off for good at once: the
// current reply's worker is cancelled without waiting and routes nothing more, its session takes no
// more text, and a switch still running does not turn it on again. The route is not flushed and no
// end of playback is reported: that is left to the owner.
class SentenceSynthController {
 public:
  struct Options {
    std::shared_ptr<protocols::TtsStage> stage;
    std::shared_ptr<PlaybackRoute> route;
    bool enabled = true;
  };

  // A null stage or route is a TypeError. Starts at generation 1 with no session.
  explicit SentenceSynthController(Options options);
  SentenceSynthController(const SentenceSynthController&) = delete;
  SentenceSynthController& operator=(const SentenceSynthController&) = delete;
  ~SentenceSynthController();

  [[nodiscard]] bool enabled() const noexcept;

  // Begins the session of one reply, with no-op observers when `callbacks` is absent. A StateError
  // while the current session is not done, also when a switch-off invalidated it: its owner must
  // finish its text first. Never waits; speech output may be off.
  std::shared_ptr<TtsReplySession> begin_reply(std::optional<TtsPlaybackCallbacks> callbacks = std::nullopt);

  // Switches speech output; calls run one at a time, in arrival order. Switching off (or finding a
  // cleanup still pending) runs the cleanup in a task of its own and fails with its failure, the
  // controller then staying off with the cleanup pending. A caller cancelled during the cleanup keeps
  // waiting, completes its bookkeeping and then ends with the cancellation; cancelled once more, it
  // passes the cancellation on to the cleanup.
  aio::Coro<void> set_enabled(bool enabled);
  template <class T>
  requires(!std::same_as<T, bool>) aio::Coro<void> set_enabled(T enabled)
  = delete;

  // Completes once the switches called before it have ended (it takes the transition lock and gives
  // it back). A switch-off ends a reply's worker before it flushes and reports the end of playback,
  // so whoever waits for the reply waits here too before acting on its end.
  aio::Coro<void> wait_transitions();

 private:
  friend struct SentenceSynthControllerTestAccess;
  std::shared_ptr<detail::SynthControlState> state_;
};

// The spoken side of one assistant reply: cuts the streamed text into sentences, queues them, and
// runs one worker task at a time that synthesises them in order and routes their audio. Made only by
// `SentenceSynthController::begin_reply`. Owner's order: any number of `push`, then `finish_text`,
// then `wait`. Loop thread only; nothing but `wait` waits.
class TtsReplySession : public std::enable_shared_from_this<TtsReplySession> {
 public:
  TtsReplySession(const TtsReplySession&) = delete;
  TtsReplySession& operator=(const TtsReplySession&) = delete;
  ~TtsReplySession();

  // Returns the sentences the delta completed, each queued for synthesis (a worker starts with the
  // first). While speech output is off the delta and any pending partial sentence are dropped. Raises
  // the recorded worker failure first, then a StateError once the text is closed.
  std::vector<std::string> push(std::string_view delta);
  // Closes the text: queues the trailing sentence (unless speech output is off) and the end of the
  // reply, and returns that sentence. Later calls return nothing. Raises the recorded failure first.
  std::optional<std::string> finish_text();
  // The pending partial sentence, stripped.
  [[nodiscard]] std::string pending_text() const;
  // The text is closed and no worker is attached any more.
  [[nodiscard]] bool done() const noexcept { return done_; }
  // Waits until no worker is attached (following a worker that replaced the awaited one), then raises
  // the recorded failure, if any. A cancelled waiter leaves the worker running; a worker cancelled
  // from outside the controller's switch is the StateError "TTS worker cancelled outside control
  // transition".
  aio::Coro<void> wait();

 private:
  friend class SentenceSynthController;
  friend struct detail::SynthControlState;
  friend struct TtsReplySessionTestAccess;

  TtsReplySession(std::weak_ptr<detail::SynthControlState> controller, TtsPlaybackCallbacks callbacks);

  [[nodiscard]] bool controller_enabled() const;
  void retire();
  void raise_if_failed() const;
  void submit(const std::string& sentence);
  // Detaches the worker after cancelling its scope and dropping all queued text; answers the worker
  // (possibly empty) and whether playback was active.
  std::pair<aio::Task<void>, bool> invalidate_generation();

  void ensure_worker();
  static aio::Coro<void> run_worker(std::shared_ptr<TtsReplySession> self,
                                    std::shared_ptr<detail::SynthControlState> controller,
                                    std::uint64_t generation, std::shared_ptr<runtime::CancellationScope> scope);
  // Synthesises one sentence and routes its accepted audio.
  aio::Coro<void> speak(const std::string& sentence, detail::SynthControlState& controller,
                        std::uint64_t generation, const runtime::CancellationScope& scope, bool& first_audio,
                        std::optional<bool>& accepted_when_cancelled);
  void worker_done(const aio::TaskRef& task);
  aio::Coro<void> cleanup_failed_playback(detail::SynthControlState& controller);
  void finish_flushed_playback();
  static aio::Coro<void> run_wait(std::shared_ptr<TtsReplySession> self);

  std::weak_ptr<detail::SynthControlState> controller_;
  TtsPlaybackCallbacks callbacks_;
  SentenceTextAggregator aggregator_;
  aio::Queue<detail::QueuedSentence> queue_;
  aio::Task<void> worker_;  // empty: none attached
  std::shared_ptr<runtime::CancellationScope> scope_;
  std::optional<std::uint64_t> worker_generation_;
  bool closed_ = false;
  bool done_ = false;
  bool playback_active_ = false;
  std::exception_ptr failure_;
};

}  // namespace kelmo::core::synthesis
