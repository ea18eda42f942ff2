/*
 * Switches speech output on and off and runs each reply's speech. A shared SynthControlState
 * carries a generation number: a worker captures it when it starts, and its audio counts only
 * while `accepts` holds, so a switch-off first bumps the generation and turns off, and only then
 * waits. A cleanup task then cancels the worker, flushes the route and reports the end of
 * playback. A session feeds pushed text through its aggregator into a queue, and `ensure_worker`
 * starts one task that speaks the queued sentences in order until it reaches the end marker. The
 * owner calls `push`, then `finish_text`, then `wait`.
 */
#include "core/synthesis/synth_control.hpp"

#include <tuple>
#include <utility>

#include "core/platform/text.hpp"
#include "core/runtime/cancellation.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/owned.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::synthesis {

void detail::noop() noexcept {}

TtsPlaybackCallbacks::TtsPlaybackCallbacks() : TtsPlaybackCallbacks(Fields{}) {}

TtsPlaybackCallbacks::TtsPlaybackCallbacks(Fields fields) : fields_(std::move(fields)) {
  // The addresses are listed in declaration order, so the first empty observer is the one
  // reported; the check runs on the moved-in copy.
  for (const auto* observer : {&fields_.on_first_audio, &fields_.on_playback_started, &fields_.on_playback_stopped}) {
    if (!*observer) throw TypeError("TTS playback callbacks must be callable");
  }
}

// ---- controller ----


namespace {

using detail::SynthControlState;

constexpr const char* TRANSITION_CANCELLED = "synth control transition cancelled unexpectedly";
constexpr const char* WORKER_CANCELLED = "TTS worker cancelled outside control transition";

// Wraps one sentence as the text stream that the stage's `synthesize` takes.
aio::AsyncGenerator<std::string> single_text(std::string text) { co_yield std::move(text); }

}  // namespace

aio::Coro<void> SynthControlState::disable_current(std::shared_ptr<SynthControlState> state, std::shared_ptr<TtsReplySession> session) {
  aio::Task<void> worker;
  bool playback_was_active = false;
  // A null session means no reply was active, and then only the route is flushed. Invalidating
  // drops the queued text before any wait, so nothing is spoken after this point.
  if (session) std::tie(worker, playback_was_active) = session->invalidate_generation();

  std::exception_ptr worker_failure;
  if (worker) {
    // The worker is cancelled and awaited before the flush, so no `route_tts` of the old
    // generation can land after it.
    worker.cancel();
    try {
      co_await worker;
    } catch (const aio::Cancelled&) {
      // The worker ended cancelled, or this cleanup was: neither stops the flush.
    } catch (...) {
      worker_failure = std::current_exception();
    }
  }

  std::exception_ptr flush_failure;
  try {
    // Runs even when the worker failed.
    co_await state->route->flush();
  } catch (...) {  // recorded, a cancellation included, and raised at the end
    flush_failure = std::current_exception();
  }
  // The stop is reported only after a successful flush, and only if playback had started.
  if (!flush_failure && session && playback_was_active) session->finish_flushed_playback();
  // When both fail, the worker's failure wins and the flush failure is dropped.
  if (worker_failure) std::rethrow_exception(worker_failure);
  if (flush_failure) std::rethrow_exception(flush_failure);
}

namespace {

// Holds the state for the whole call, so a transition runs on after the controller is dropped.
aio::Coro<void> switch_output(std::shared_ptr<SynthControlState> state, bool enabled) {
  auto guard = co_await state->transition_lock.scoped();
  bool caller_cancelled = false;
  if (enabled) {
    // A cleanup left pending by a failed switch-off must succeed before output can come on. If it
    // raises, the flags stay set and `enabled` stays false.
    if (state->cleanup_pending) {
      auto cleanup = aio::create_task(SynthControlState::disable_current(state, state->cleanup_session));
      caller_cancelled = co_await aio::await_owned(cleanup, TRANSITION_CANCELLED);
      state->cleanup_pending = false;
      state->cleanup_session.reset();
    }
    if (!state->dropped) {
      // The generation moves only on an off-to-on change. From 1, switching off makes it 2 and
      // switching on makes it 3, so a worker started at 1 is refused at both steps.
      if (!state->enabled) ++state->generation;
      state->enabled = true;
    }
  } else {
    if (state->enabled) {
      // All at once, before any wait: from here on no earlier generation is accepted.
      ++state->generation;
      state->enabled = false;
      state->cleanup_pending = true;
      state->cleanup_session = state->session;
    } else if (!state->cleanup_pending) {
      co_return;
    }
    auto cleanup = aio::create_task(SynthControlState::disable_current(state, state->cleanup_session));
    caller_cancelled = co_await aio::await_owned(cleanup, TRANSITION_CANCELLED);
    state->cleanup_pending = false;
    state->cleanup_session.reset();
  }
  // The caller's cancellation is raised only after the flags above are reset.
  if (caller_cancelled) throw aio::Cancelled{};
}

aio::Coro<void> wait_for_transitions(std::shared_ptr<SynthControlState> state) {
  // Holding and releasing the lock lets every switch queued earlier finish first.
  auto guard = co_await state->transition_lock.scoped();
}

}  // namespace

SentenceSynthController::SentenceSynthController(Options options) {
  if (!options.stage) throw TypeError("stage must satisfy TtsStage");
  if (!options.route) throw TypeError("route has an incomplete playback contract");
  state_ = std::make_shared<SynthControlState>();
  state_->stage = std::move(options.stage);
  state_->route = std::move(options.route);
  state_->enabled = options.enabled;
}

SentenceSynthController::~SentenceSynthController() {
  auto& state = *state_;
  state.dropped = true;
  // Bumping here makes `accepts` fail for any running worker at once, so it routes nothing more.
  if (state.enabled) {
    ++state.generation;
    state.enabled = false;
  }
  // Held here: invalidating may retire the session from the state, which may hold its last reference.
  if (const auto session = state.session) {
    // A destructor cannot wait: the worker ends on its own, accepting nothing more.
    if (const auto worker = session->invalidate_generation().first) worker.cancel();
  }
}

bool SentenceSynthController::enabled() const noexcept { return state_->enabled; }

std::shared_ptr<TtsReplySession> SentenceSynthController::begin_reply(std::optional<TtsPlaybackCallbacks> callbacks) {
  if (state_->session && !state_->session->done()) throw StateError("a TTS reply session is already active");
  std::shared_ptr<TtsReplySession> session(
      new TtsReplySession(state_, callbacks ? std::move(*callbacks) : TtsPlaybackCallbacks()));
  state_->session = session;
  return session;
}

aio::Coro<void> SentenceSynthController::set_enabled(bool enabled) { return switch_output(state_, enabled); }

aio::Coro<void> SentenceSynthController::wait_transitions() { return wait_for_transitions(state_); }

// ---- reply session ----

TtsReplySession::TtsReplySession(std::weak_ptr<SynthControlState> controller, TtsPlaybackCallbacks callbacks)
    : controller_(std::move(controller)), callbacks_(std::move(callbacks)) {}

TtsReplySession::~TtsReplySession() = default;

bool TtsReplySession::controller_enabled() const {
  // A controller that is gone counts as off.
  auto controller = controller_.lock();
  return controller && controller->enabled;
}

void TtsReplySession::retire() {
  if (auto controller = controller_.lock()) controller->retire(this);
}

void TtsReplySession::raise_if_failed() const {
  if (failure_) std::rethrow_exception(failure_);
}

std::vector<std::string> TtsReplySession::push(std::string_view delta) {
  raise_if_failed();
  if (closed_) throw StateError("TTS reply text is already closed");
  // Dropping the partial sentence keeps text from before an off period from being joined to text
  // after it.
  if (!controller_enabled()) {
    aggregator_.clear();
    return {};
  }
  auto sentences = aggregator_.push(delta);
  for (const auto& sentence : sentences) submit(sentence);
  return sentences;
}

std::optional<std::string> TtsReplySession::finish_text() {
  raise_if_failed();
  // A second call returns nothing and queues nothing.
  if (closed_) return std::nullopt;
  closed_ = true;
  std::optional<std::string> trailing;
  if (controller_enabled()) trailing = aggregator_.flush();
  aggregator_.clear();
  if (trailing) submit(*trailing);
  // With a worker running, the end marker lets it drain and report the stop. With none, there is
  // nothing to wait for, so the session is done now.
  if (worker_) {
    queue_.put_nowait(detail::QUEUE_END);
  } else {
    done_ = true;
    retire();
  }
  return trailing;
}

std::string TtsReplySession::pending_text() const { return aggregator_.text(); }

void TtsReplySession::submit(const std::string& sentence) {
  // Blank sentences never reach the queue and never start a worker.
  if (platform::is_blank(sentence)) return;
  queue_.put_nowait(sentence);
  ensure_worker();
}

std::pair<aio::Task<void>, bool> TtsReplySession::invalidate_generation() {
  aggregator_.clear();
  while (!queue_.empty()) queue_.get_nowait();
  // Cancelling the scope signals the stage call that the scope's signal was passed to.
  if (scope_) scope_->cancel();
  // Once detached, this worker's `worker_done` no longer treats it as current.
  auto worker = std::exchange(worker_, aio::Task<void>());
  const bool playing = playback_active_;
  scope_.reset();
  worker_generation_.reset();
  // An open session stays not done, so `begin_reply` keeps refusing until its owner calls
  // `finish_text`.
  if (closed_) {
    done_ = true;
    retire();
  }
  return {std::move(worker), playing};
}

aio::Coro<void> TtsReplySession::wait() { return run_wait(shared_from_this()); }

aio::Coro<void> TtsReplySession::run_wait(std::shared_ptr<TtsReplySession> self) {
  // Loops because `ensure_worker` may attach a new worker after the awaited one ended.
  while (self->worker_) {
    const aio::Task<void> worker = self->worker_;
    std::exception_ptr interrupted;
    try {
      co_await aio::shield(worker);  // the worker's failure propagates unchanged
    } catch (const aio::Cancelled&) {
      interrupted = std::current_exception();
    }
    if (interrupted) {
      // A worker that was not cancelled means the cancellation belongs to the waiter itself.
      if (!worker.cancelled()) std::rethrow_exception(interrupted);  // the waiter's own
      // Reuses any failure already recorded, so every raise throws the same exception object.
      if (!self->failure_) self->failure_ = std::make_exception_ptr(StateError(WORKER_CANCELLED));
      std::rethrow_exception(self->failure_);
    }
    // If the awaited worker is still attached after it ended, the loop stops instead of awaiting
    // it again.
    if (self->worker_ == worker) break;
  }
  self->raise_if_failed();
}

// ---- the worker ----

void TtsReplySession::ensure_worker() {
  // A running worker will take the new sentence from the queue. A finished one that is still
  // attached is replaced.
  if (worker_ && !worker_.done()) return;
  auto controller = controller_.lock();
  if (!controller) return;  // a controller that is gone takes no text; nothing would be spoken
  // Captured once: the worker's audio counts only while this value is current and output is on.
  const std::uint64_t generation = controller->generation;
  auto scope = std::make_shared<runtime::CancellationScope>();
  scope_ = scope;
  worker_generation_ = generation;
  worker_ = aio::create_task(run_worker(shared_from_this(), std::move(controller), generation, std::move(scope)));
  // The weak capture keeps the callback from holding the session alive.
  worker_.add_done_callback([weak = weak_from_this()](const aio::TaskRef& task) {
    if (auto self = weak.lock()) self->worker_done(task);
  });
}

aio::Coro<void> TtsReplySession::run_worker(std::shared_ptr<TtsReplySession> self,
                                            std::shared_ptr<SynthControlState> controller, std::uint64_t generation,
                                            std::shared_ptr<runtime::CancellationScope> scope) {
  bool first_audio = true;
  std::optional<bool> accepted_when_cancelled;
  std::exception_ptr failure;
  try {
    while (true) {
      auto item = co_await self->queue_.get();
      // The empty item is the end marker from `finish_text`.
      if (!item) {
        if (self->playback_active_ && controller->accepts(generation)) {
          co_await controller->route->drain();
          // Checked again because a switch may come during the drain. The cleanup then reports the
          // stop after its flush.
          if (controller->accepts(generation)) {
            self->callbacks_.on_playback_stopped()();
            self->playback_active_ = false;
          }
        }
        break;
      }
      co_await self->speak(*item, *controller, generation, *scope, first_audio, accepted_when_cancelled);
      // Not accepted any more: the rest of the queue and any playback are the controller's.
      if (!controller->accepts(generation)) break;
    }
  } catch (const aio::Cancelled&) {
    failure = std::current_exception();
    // If `speak` did not record acceptance, it is read here.
    if (!accepted_when_cancelled) accepted_when_cancelled = controller->accepts(generation);
  } catch (...) {
    failure = std::current_exception();
  }

  // A cancellation under a generation no longer accepted comes from the controller's switch: absorbed.
  const bool absorbed = failure && accepted_when_cancelled.has_value() && !*accepted_when_cancelled;
  std::exception_ptr cleanup_failure;
  // A failure under an accepted generation flushes the route and reports the end of playback
  // before it propagates.
  if (failure && !absorbed) {
    try {
      co_await self->cleanup_failed_playback(*controller);
    } catch (...) {  // replaces the failure that caused the cleanup
      cleanup_failure = std::current_exception();
    }
  }
  if (self->worker_generation_ == generation) {  // a newer worker's fields are left alone
    self->scope_.reset();
    self->worker_generation_.reset();
  }
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if (failure && !absorbed) std::rethrow_exception(failure);
}

aio::Coro<void> TtsReplySession::speak(const std::string& sentence, SynthControlState& controller,
                                       std::uint64_t generation, const runtime::CancellationScope& scope,
                                       bool& first_audio, std::optional<bool>& accepted_when_cancelled) {
  auto text = single_text(sentence);
  // The scope's signal lets `invalidate_generation` cancel a synthesis in progress.
  auto frames = controller.stage->synthesize(std::move(text), scope.signal());
  std::exception_ptr failure;
  try {
    while (auto frame = co_await frames.next()) {
      if (!controller.accepts(generation)) continue;  // read on to the end, route nothing
      if (first_audio) {
        callbacks_.on_first_audio()();
        first_audio = false;
        // The observer runs synchronously and may switch output off, so acceptance is checked
        // again before routing.
        if (!controller.accepts(generation)) continue;
      }
      co_await controller.route->route_tts(std::move(frame->chunk));
      // The await may have spanned a switch-off, so a chunk routed then does not start playback.
      if (!controller.accepts(generation)) continue;
      if (!playback_active_) {
        callbacks_.on_playback_started()();
        playback_active_ = true;
      }
    }
  } catch (const aio::Cancelled&) {
    failure = std::current_exception();
    accepted_when_cancelled = controller.accepts(generation);  // before the close below may wait
  } catch (...) {
    failure = std::current_exception();
  }
  // A normal end of the stream needs no close.
  if (!failure) co_return;
  // The stream owns a response: close it before the failure is handled.
  try {
    co_await frames.aclose();
  } catch (...) {  // dropped: the outcome that ended the loop is the one that counts
  }
  std::rethrow_exception(failure);
}

void TtsReplySession::worker_done(const aio::TaskRef& task) {
  // A worker that was detached or replaced does not clear the one attached now.
  const bool current = worker_ && worker_.ref() == task;
  if (current) worker_ = aio::Task<void>();
  // A cancellation is recorded only for the attached worker; a worker detached by a switch-off
  // ends cancelled without a failure.
  if (task.cancelled()) {
    // A waiter may have recorded this error already: keep that object, so every raise is the same.
    if (current && !failure_) failure_ = std::make_exception_ptr(StateError(WORKER_CANCELLED));
  } else if (auto error = task.exception()) {
    // Any worker's exception is recorded, a detached one's included.
    failure_ = std::move(error);
  }
  if (closed_ && !worker_) {
    done_ = true;
    retire();
  }
}

aio::Coro<void> TtsReplySession::cleanup_failed_playback(SynthControlState& controller) {
  // With no playback started, there is nothing to flush or report.
  if (!playback_active_) co_return;
  std::exception_ptr flush_failure;
  try {
    co_await controller.route->flush();
  } catch (...) {  // the stop is reported first, then this propagates
    flush_failure = std::current_exception();
  }
  // Reported even when the flush failed, so observers always see the period of playback end.
  callbacks_.on_playback_stopped()();
  playback_active_ = false;
  if (flush_failure) std::rethrow_exception(flush_failure);
}

// Called by `disable_current` only after its flush succeeded.
void TtsReplySession::finish_flushed_playback() {
  if (!playback_active_) return;
  callbacks_.on_playback_stopped()();
  playback_active_ = false;
}

}  // namespace kelmo::core::synthesis
