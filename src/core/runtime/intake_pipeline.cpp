#include "core/runtime/intake_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "core/platform/text.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

using detail::InputGeneration;
using detail::Recognition;
using protocols::VadStageFrame;

// ---- prepared runs ----

DirectPreparedVadRun::DirectPreparedVadRun(std::shared_ptr<protocols::VadStage> vad,
                                           std::shared_ptr<CancellationSignal> signal)
    : vad_(std::move(vad)), signal_(std::move(signal)) {}

aio::AsyncGenerator<VadStageFrame> DirectPreparedVadRun::detect(aio::AsyncGenerator<AudioChunk> audio) {
  if (used_) throw StateError("Prepared VAD run is already used");
  used_ = true;
  return vad_->detect(std::move(audio), signal_);
}

aio::Coro<void> DirectPreparedVadRun::close() { co_return; }

// ---- construction and state ----

namespace {

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Holds the first failure of a guarded clean-up step.
void hold_first(std::exception_ptr& held) {
  if (!held) held = std::current_exception();
}

// Waits for `task` without passing the waiter's cancellation on to it.
aio::Coro<void> shielded(aio::Task<void> task) { co_await aio::shield(task); }

}  // namespace

ContinuousIntakePipeline::ContinuousIntakePipeline(Options options) {
  if (!options.process_near_end) throw TypeError("process_near_end must be callable");
  if (!options.identities) throw TypeError("identities must be an IdentitySource");
  if (!options.sequences) throw TypeError("sequences must be a StreamSequence");
  if (options.voice_stream_id.empty()) throw ValueError("voice_stream_id must not be empty");
  if (!options.sink) throw TypeError("sink has an incomplete intake pipeline contract");
  // Validated by the records that use them, then discarded.
  vad::LeadInBuffer({.window_ms = options.lead_in_window_ms});
  UtteranceBacklog(options.queue_capacity);
  // A missing collaborator would otherwise fail only at the first enable.
  if (!options.input_source) throw TypeError("input_source must be a MicInputSource");
  if (!options.vad) throw TypeError("vad must be a VadStage");
  if (!options.asr) throw TypeError("asr must be an AsrStage");

  state_ = std::make_shared<State>();
  state_->input_source = std::move(options.input_source);
  state_->process_near_end = std::move(options.process_near_end);
  state_->vad = std::move(options.vad);
  state_->asr = std::move(options.asr);
  state_->sink = std::move(options.sink);
  state_->identities = std::move(options.identities);
  state_->sequences = std::move(options.sequences);
  state_->voice_stream_id = std::move(options.voice_stream_id);
  state_->lead_in_window_ms = options.lead_in_window_ms;
  state_->initial_playback_guard = std::move(options.initial_playback_guard);
  state_->queue_capacity = options.queue_capacity;
}

bool ContinuousIntakePipeline::enabled() const noexcept { return state_->active != nullptr; }
bool ContinuousIntakePipeline::stopped() const noexcept { return state_->stopped; }
bool ContinuousIntakePipeline::faulted() const noexcept { return state_->failure != nullptr; }

std::optional<std::int64_t> ContinuousIntakePipeline::input_generation() const noexcept {
  if (!state_->active) return std::nullopt;
  return state_->active->number;
}

aio::Coro<std::exception_ptr> ContinuousIntakePipeline::wait_failure() { return wait_failure_of(state_); }

aio::Coro<std::exception_ptr> ContinuousIntakePipeline::wait_failure_of(StatePtr self) {
  co_await self->failure_ready.wait();
  if (!self->failure) throw StateError("intake pipeline failure state is inconsistent");
  co_return self->failure;
}

bool ContinuousIntakePipeline::State::accept_generation(const InputGeneration& generation) const {
  return active.get() == &generation && !generation.cancellation->cancelled();
}

bool ContinuousIntakePipeline::State::accept_scope(const InputGeneration& generation,
                                                   const frames::WorkScope& scope) const {
  return accept_generation(generation) && generation.latest_scope == scope;
}

bool ContinuousIntakePipeline::State::accept_recognition(const InputGeneration& generation,
                                                         const Recognition& recognition) const {
  return recognition.valid && !recognition.cancellation->cancelled() && accept_scope(generation, recognition.scope);
}

void ContinuousIntakePipeline::State::publish(IntakePipelineEvent event) const { sink->publish(std::move(event)); }

void ContinuousIntakePipeline::State::record_failure(std::exception_ptr recorded) {
  if (failure) return;
  failure = std::move(recorded);
  failure_ready.set();
}

void ContinuousIntakePipeline::State::raise_if_faulted() const {
  if (failure) throw StateError("intake pipeline is faulted", failure);
}

void detail::require_vad_frame(const VadStageFrame& frame) {
  if (frame.envelope.kind() != "vad") throw TypeError("VAD stage must emit vad frames");
  if (std::find(protocols::VAD_STATES.begin(), protocols::VAD_STATES.end(), frame.state) ==
      protocols::VAD_STATES.end()) {
    throw TypeError("VAD stage emitted an unknown state");
  }
}

void detail::require_asr_frame(const protocols::TextStageFrame& frame) {
  if (frame.envelope().kind() != "asr") throw TypeError("ASR stage must emit asr frames");
  if (frame.envelope().partial() == frame.envelope().final()) {
    throw TypeError("ASR frame must be exactly partial or final");
  }
}

aio::AsyncGenerator<AudioChunk> detail::iterate_chunks(std::vector<AudioChunk> chunks) {
  for (const auto& chunk : chunks) co_yield chunk;
}

// ---- audio path and speech segmentation ----

namespace {

// Puts the pending chunk into the utterance unless a start or stop already did.
void claim_pending_chunk(InputGeneration& generation, std::vector<AudioChunk>& chunks) {
  if (!generation.pending_chunk || generation.pending_chunk_claimed) return;
  chunks.push_back(*generation.pending_chunk);
  generation.pending_chunk_claimed = true;
}

// Clears the pending chunk however the cleaned-audio stream ends, also when its frame is destroyed
// without being closed.
struct PendingChunkGuard {
  explicit PendingChunkGuard(InputGeneration& g) noexcept : generation(g) {}
  InputGeneration& generation;
  PendingChunkGuard(const PendingChunkGuard&) = delete;
  PendingChunkGuard& operator=(const PendingChunkGuard&) = delete;
  ~PendingChunkGuard() { generation.pending_chunk.reset(); }
};

}  // namespace

ContinuousIntakePipeline::GenerationPtr ContinuousIntakePipeline::open_generation(State& self) {
  const auto number = self.identities->begin_input_generation();
  auto generation = std::shared_ptr<InputGeneration>(new InputGeneration{
      .number = number,
      .cancellation = std::make_shared<CancellationScope>(),
      .lead_in = vad::LeadInBuffer({.window_ms = self.lead_in_window_ms}),
      .queue = UtteranceBacklog(self.queue_capacity),
  });
  self.active = generation;
  if (self.initial_playback_guard) self.initial_playback_guard->arm(number);
  return generation;
}

aio::Coro<std::shared_ptr<protocols::PreparedVadRun>> ContinuousIntakePipeline::prepare_vad_run(
    StatePtr self, GenerationPtr generation) {
  if (auto preparable = std::dynamic_pointer_cast<protocols::PreparableVadStage>(self->vad)) {
    co_return co_await preparable->prepare_run(generation->cancellation);
  }
  co_return std::make_shared<DirectPreparedVadRun>(self->vad, generation->cancellation);
}

aio::Coro<void> ContinuousIntakePipeline::run_vad(StatePtr self, GenerationPtr generation) {
  auto audio = clean_audio(self, generation);
  auto run = generation->prepared_vad;
  if (!run) throw StateError("prepared VAD run is unavailable");

  std::exception_ptr body_failure;
  // The run gets a handle on the cleaned audio and this producer keeps its own: a stage that drops
  // its input unclosed would otherwise leave the source's stream unclosed.
  aio::AsyncGenerator<VadStageFrame> frames;
  try {
    frames = run->detect(audio.share());
    while (true) {
      auto frame = co_await frames.next();
      if (!frame) break;
      if (!self->accept_generation(*generation)) break;
      detail::require_vad_frame(*frame);
      if (frame->state == "started") {
        auto metadata = frame->envelope.metadata();
        co_await start_utterance(self, generation, std::move(metadata));
      } else if (frame->state == "stopped") {
        co_await stop_utterance(self, generation);
      }
    }
  } catch (...) {
    body_failure = std::current_exception();
  }

  // Every step is guarded: its failure (a cancellation included) is held when none is yet, and the
  // next step runs all the same.
  std::exception_ptr cleanup_failure;
  try {
    co_await frames.aclose();
  } catch (...) {
    hold_first(cleanup_failure);
  }
  try {
    co_await audio.aclose();  // closes the source's stream; nothing when the run closed it already
  } catch (...) {
    hold_first(cleanup_failure);
  }
  try {
    co_await run->close();
  } catch (...) {
    hold_first(cleanup_failure);
  }
  generation->current_scope.reset();
  generation->current_chunks.reset();
  generation->current_timing.reset();
  generation->lead_in.reset();
  try {
    auto dropped = co_await generation->queue.close();
  } catch (...) {
    hold_first(cleanup_failure);
  }

  if (body_failure && !is_cancellation(body_failure)) std::rethrow_exception(body_failure);
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if (body_failure) std::rethrow_exception(body_failure);
}

aio::AsyncGenerator<AudioChunk> ContinuousIntakePipeline::clean_audio(StatePtr self, GenerationPtr generation) {
  auto source = self->input_source->frames(generation->cancellation);
  PendingChunkGuard pending(*generation);
  std::exception_ptr failure;
  try {
    while (true) {
      auto raw = co_await source.next();
      if (!raw) break;
      if (!self->accept_generation(*generation)) break;
      auto cleaned = self->process_near_end(*raw);
      generation->pending_chunk = cleaned;
      generation->pending_chunk_claimed = false;
      co_yield std::move(cleaned);
      // The run asks for the next chunk: place this one where it belongs, unless already claimed.
      if (!generation->pending_chunk_claimed) {
        if (generation->current_chunks) {
          generation->current_chunks->push_back(*generation->pending_chunk);
        } else {
          generation->lead_in.append(*generation->pending_chunk);
        }
      }
      generation->pending_chunk.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  generation->pending_chunk.reset();
  co_await source.aclose();
  if (failure) std::rethrow_exception(failure);
}

aio::Coro<void> ContinuousIntakePipeline::start_utterance(StatePtr self, GenerationPtr generation,
                                                          JsonObject metadata) {
  if (generation->current_scope) throw TypeError("VAD emitted speech started before speech stopped");
  auto scope = self->identities->voice_turn(self->voice_stream_id);
  if (scope.input_generation() != generation->number) {
    throw StateError("voice scope input generation is inconsistent");
  }
  generation->latest_scope = scope;
  if (auto recognition = generation->recognition; recognition && !recognition->committed) {
    recognition->valid = false;
    recognition->cancellation->cancel();
    if (recognition->task) recognition->task.cancel();
  }
  auto superseded = co_await generation->queue.discard_superseded(scope);
  if (!self->accept_scope(*generation, scope)) co_return;

  generation->current_scope = scope;
  telemetry::TurnTimingOptions timing_options{.turn_id = scope.turn_id()};
  auto timing = std::make_shared<telemetry::TurnTiming>(std::move(timing_options));
  timing->mark("turn_started");
  timing->mark("vad_started");
  generation->current_timing = timing;
  generation->current_chunks = generation->lead_in.start_utterance();
  claim_pending_chunk(*generation, *generation->current_chunks);

  co_await self->sink->admit_speech(scope);
  if (!self->accept_scope(*generation, scope)) co_return;
  SpeechStartedEvent event{.stream_id = scope.stream_id(),
                           .turn_id = scope.turn_id(),
                           .sequence = self->sequences->next(scope.stream_id()),
                           .metadata = std::move(metadata)};
  self->publish(std::move(event));
}

aio::Coro<void> ContinuousIntakePipeline::stop_utterance(StatePtr self, GenerationPtr generation) {
  if (!generation->current_scope || !generation->current_chunks || !generation->current_timing) {
    throw TypeError("VAD emitted speech stopped without speech started");
  }
  auto scope = *generation->current_scope;
  if (!self->accept_scope(*generation, scope)) co_return;
  claim_pending_chunk(*generation, *generation->current_chunks);
  SpeechStoppedEvent event{.stream_id = scope.stream_id(),
                           .turn_id = scope.turn_id(),
                           .sequence = self->sequences->next(scope.stream_id())};
  self->publish(std::move(event));

  auto chunks = std::move(*generation->current_chunks);
  auto timing = std::move(generation->current_timing);
  generation->current_scope.reset();
  generation->current_chunks.reset();
  generation->current_timing.reset();
  if (chunks.empty()) co_return;

  QueuedUtterance utterance({.scope = scope, .chunks = std::move(chunks), .timing = std::move(timing)});
  try {
    co_await generation->queue.put(std::move(utterance));
  } catch (const UtteranceBacklogClosedError&) {
    // Lost quietly when the generation ended meanwhile; a closed backlog of a live one is a fault.
    if (self->accept_generation(*generation)) throw;
  }
}

// ---- recognition worker ----

aio::Coro<void> ContinuousIntakePipeline::run_worker(StatePtr self, GenerationPtr generation) {
  while (true) {
    auto item = co_await generation->queue.get();
    if (!item) co_return;
    if (!self->accept_scope(*generation, item->scope())) continue;
    if (!item->timing()) throw StateError("speech utterance is missing timing");
    item->timing()->mark("asr_started");

    auto recognition = std::make_shared<Recognition>(
        Recognition{.scope = item->scope(), .cancellation = std::make_shared<CancellationScope>()});
    // Registered and given its task with no suspension in between.
    generation->recognition = recognition;
    recognition->task = aio::create_task(run_asr(self, generation, std::move(*item), recognition));

    // Unshielded: a cancellation of the worker reaches the recognition.
    std::exception_ptr failure;
    try {
      co_await recognition->task;
    } catch (...) {
      failure = std::current_exception();
    }
    recognition->valid = false;
    if (generation->recognition == recognition) generation->recognition = nullptr;
    if (!failure) continue;
    if (!recognition->task.cancelled()) std::rethrow_exception(failure);
    // Cancelled: superseded by a newer speech start while the generation goes on, or the generation
    // is over. A cancellation aimed at the worker itself ends it too.
    const auto worker = aio::current_task();
    if (worker && worker->cancelling() > 0) std::rethrow_exception(failure);
    if (!self->accept_generation(*generation)) co_return;
  }
}

aio::Coro<void> ContinuousIntakePipeline::run_asr(StatePtr self, GenerationPtr generation, QueuedUtterance item,
                                                  std::shared_ptr<Recognition> recognition) {
  const auto timing = item.timing();
  if (!timing) throw StateError("speech utterance is missing timing");
  auto frames = self->asr->transcribe(detail::iterate_chunks(item.chunks()), recognition->cancellation);

  std::exception_ptr failure;
  try {
    const auto& scope = recognition->scope;
    bool final_seen = false;
    while (true) {
      auto frame = co_await frames.next();
      if (!frame) break;
      // Nothing suspends between this check and the calls below: a frame is handled whole or not at all.
      if (!self->accept_recognition(*generation, *recognition)) break;
      detail::require_asr_frame(*frame);
      if (final_seen) throw TypeError("ASR stage emitted a frame after final");
      if (frame->envelope().partial()) {
        TranscriptPartialEvent event{.stream_id = scope.stream_id(),
                                     .turn_id = scope.turn_id(),
                                     .sequence = self->sequences->next(scope.stream_id()),
                                     .text = frame->text()};
        self->publish(std::move(event));
        continue;
      }
      final_seen = true;
      timing->mark("asr_final");
      recognition->committed = true;
      TranscriptFinalEvent event{.stream_id = scope.stream_id(),
                                 .turn_id = scope.turn_id(),
                                 .sequence = self->sequences->next(scope.stream_id()),
                                 .text = frame->text(),
                                 .source = "speech"};
      self->publish(std::move(event));
      if (!platform::is_blank(frame->text())) self->sink->accept_assistant(scope, frame->text(), timing);
    }
    if (!final_seen && self->accept_recognition(*generation, *recognition)) {
      throw TypeError("ASR stage ended without a final frame");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await frames.aclose();
  } catch (...) {
    failure = std::current_exception();  // a close failure replaces the error in flight
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- supervision ----

aio::Coro<void> ContinuousIntakePipeline::supervise(StatePtr self, GenerationPtr generation) {
  std::vector<aio::TaskRef> watched;
  if (generation->producer_task) watched.push_back(generation->producer_task);
  if (generation->worker_task) watched.push_back(generation->worker_task);
  if (watched.empty()) co_return;
  // A cancelled task is no exception here: the wait lasts until one fails or all have ended.
  auto ended = co_await aio::wait(watched, std::nullopt, aio::FIRST_EXCEPTION);
  if (self->active != generation) co_return;

  std::exception_ptr failure;
  for (const auto& task : ended.done) {  // input order: the producer's error first
    if (task.cancelled()) continue;
    if (auto error = task.exception()) {
      failure = error;
      break;
    }
  }
  if (!failure) failure = std::make_exception_ptr(StateError("input generation ended unexpectedly"));

  auto guard = co_await self->control_lock.scoped();
  if (self->active != generation) co_return;
  try {
    co_await deactivate(self, false, true);
  } catch (...) {
    // Dropped by design: the generation's failure is recorded next all the same (the teardown may
    // already have recorded the same one, which then stays).
  }
  self->record_failure(failure);
}

// ---- teardown ----

aio::Coro<void> ContinuousIntakePipeline::close_run(std::shared_ptr<protocols::PreparedVadRun> run) {
  co_await run->close();
}

aio::Coro<void> ContinuousIntakePipeline::call_input_start(StatePtr self, GenerationPtr generation,
                                                           std::uint64_t asked_at) {
  if (!opening_wanted(*self, *generation, asked_at)) throw aio::Cancelled{};
  self->input_stop_pending = true;
  // Holds the source for as long as its start runs, which may outlive the pipeline's wait.
  const auto source = self->input_source;
  co_await source->start();
}

aio::Coro<void> ContinuousIntakePipeline::start_input(StatePtr self, GenerationPtr generation, std::uint64_t asked_at) {
  auto opening = aio::create_task(call_input_start(self, generation, asked_at));
  generation->start_task = opening;
  std::exception_ptr caller_cancelled;
  try {
    std::vector<aio::TaskRef> work = {opening.ref()};
    co_await aio::wait_first(std::move(work), *signal_event(*generation->cancellation));
  } catch (const aio::Cancelled&) {
    caller_cancelled = std::current_exception();
  }
  if (!opening.done()) {
    opening.cancel_once();
    // Even an aborted start is waited for, so the source's stop never overtakes it. One that ignores
    // its cancellation holds the control lock; the runtime bounds its own waits.
    co_await opening.ref().wait_done();
  }
  generation->start_task = {};
  if (caller_cancelled) std::rethrow_exception(caller_cancelled);
  opening.result();
}

aio::Coro<void> ContinuousIntakePipeline::stop_input(StatePtr self) {
  co_await self->input_source->stop();
  self->input_stop_pending = false;
}

aio::Coro<void> ContinuousIntakePipeline::deactivate(StatePtr self, bool terminal, bool record_failure) {
  auto generation = std::exchange(self->active, nullptr);
  if (!generation) co_return;
  if (self->initial_playback_guard) self->initial_playback_guard->clear_generation(generation->number);
  generation->cancellation->cancel();
  auto dropped = co_await generation->queue.close();
  generation->current_scope.reset();
  generation->current_chunks.reset();
  generation->current_timing.reset();
  generation->lead_in.reset();
  if (auto recognition = generation->recognition; recognition && (terminal || !recognition->committed)) {
    recognition->valid = false;
    recognition->cancellation->cancel();
    if (recognition->task) recognition->task.cancel();
  }
  if (generation->producer_task) generation->producer_task.cancel();
  const auto running = aio::current_task();
  const bool supervised_here = generation->supervisor_task && running && *running == generation->supervisor_task.ref();
  if (generation->supervisor_task && !supervised_here) generation->supervisor_task.cancel();
  // Closing the run is owned work: a cancelled caller stops waiting for it but never cancels it. A
  // task cancelled before its first step never runs, and the producer, cancelled above, may not have
  // run yet either: a passed-on cancellation could leave the run never closed.
  aio::Task<void> close_task;
  if (generation->prepared_vad) {
    const aio::Task<void> closing = aio::create_task(close_run(generation->prepared_vad));
    close_task = aio::create_task(shielded(closing));
  }
  aio::Task<void> stop_task;
  if (self->input_stop_pending) stop_task = aio::create_task(stop_input(self));

  // The worker is never cancelled here: it ends once the backlog is closed and its recognition ended.
  // The one exception is a cancellation of the caller, which the wait below passes on to the worker
  // and through it to its recognition, committed or not.
  std::vector<aio::Task<void>> tasks;
  if (generation->producer_task) tasks.push_back(generation->producer_task);
  if (generation->worker_task) tasks.push_back(generation->worker_task);
  if (generation->supervisor_task && !supervised_here) tasks.push_back(generation->supervisor_task);
  if (close_task) tasks.push_back(close_task);
  if (stop_task) tasks.push_back(stop_task);
  if (tasks.empty()) co_return;
  auto outcomes = co_await aio::gather_outcomes(tasks);
  for (const auto& outcome : outcomes) {
    if (!outcome.failure || is_cancellation(outcome.failure)) continue;
    if (record_failure) self->record_failure(outcome.failure);
    std::rethrow_exception(outcome.failure);
  }
}

// ---- control ----

// The switch-off count is read at the call: that is when the switch is asked for.
aio::Coro<void> ContinuousIntakePipeline::enable() { return enable_of(state_, state_->switch_offs); }
aio::Coro<void> ContinuousIntakePipeline::disable() { return disable_of(state_); }
aio::Coro<void> ContinuousIntakePipeline::stop() { return stop_of(state_); }

void ContinuousIntakePipeline::cancel_opening(State& self) {
  if (!self.active || self.active->producer_task) return;
  self.active->cancellation->cancel();
  // The scope wakes the opening's wait only a pass later, when a start not yet begun would already
  // have called the source; cancelled here, it never begins.
  if (self.active->start_task) self.active->start_task.cancel_once();
}

bool ContinuousIntakePipeline::switched_off_since(const State& self, std::uint64_t asked_at) {
  return self.switch_offs != asked_at;
}

bool ContinuousIntakePipeline::opening_wanted(const State& self, const InputGeneration& generation,
                                              std::uint64_t asked_at) {
  return self.accept_generation(generation) && !self.stopped && !switched_off_since(self, asked_at);
}

void ContinuousIntakePipeline::begin_stop() {
  state_->stopped = true;
  cancel_opening(*state_);
}

void ContinuousIntakePipeline::begin_disable() {
  ++state_->switch_offs;
  cancel_opening(*state_);
}

aio::Coro<void> ContinuousIntakePipeline::enable_of(StatePtr self, std::uint64_t asked_at) {
  // A cancellation of the caller shows as a rise of this count, which tells it apart from the
  // cancellation of a generation ended by `disable` or `stop`.
  const auto caller = aio::current_task();
  const std::size_t cancelling_before = caller ? caller->cancelling() : 0;

  auto guard = co_await self->control_lock.scoped();
  if (self->stopped) throw StateError("stopped intake pipeline cannot be enabled");
  self->raise_if_faulted();
  if (self->active) {
    if (self->active->producer_task || !self->active->cancellation->cancelled()) co_return;
    // An opening a switch-off ended and whose teardown never came (its caller gave up): made now.
    co_await deactivate(self, false, true);
  }
  if (switched_off_since(*self, asked_at)) throw aio::Cancelled{};
  if (self->input_stop_pending) {
    co_await stop_input(self);
    // A switch-off made while the owed stop ran ends this `enable` too, before anything opens.
    if (switched_off_since(*self, asked_at)) throw aio::Cancelled{};
  }
  auto generation = open_generation(*self);

  std::exception_ptr failure;
  bool started = false;
  try {
    generation->prepared_vad = co_await prepare_vad_run(self, generation);
    // A `disable`, `stop` or switch-off that cancelled the scope before waiting for the lock ends
    // the opening here, before the source is called.
    if (opening_wanted(*self, *generation, asked_at)) {
      co_await start_input(self, generation, asked_at);
      started = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Switched off since it was asked for: whatever the opening ended with, the switch-off ended it.
  // What it opened is that switch-off's to tear down, with the source's stop it owes.
  if (switched_off_since(*self, asked_at) && !self->stopped && self->active == generation) throw aio::Cancelled{};
  if (!failure && !started) {
    co_await deactivate(self, self->stopped, false);
    co_return;
  }
  if (failure && is_cancellation(failure)) {
    const bool caller_cancelled = caller && caller->cancelling() > cancelling_before;
    const bool expected = generation->cancellation->cancelled() && !caller_cancelled;
    // A failure or cancellation of this teardown takes the place of the cancellation.
    if (self->active == generation) co_await deactivate(self, self->stopped, false);
    if (expected) co_return;
    std::rethrow_exception(failure);
  }
  if (failure) {
    if (self->active == generation) {
      try {
        co_await deactivate(self, self->stopped, false);
      } catch (...) {
        // Dropped by design: the error that ended the opening is the one the caller must see.
      }
    }
    std::rethrow_exception(failure);
  }

  // No suspension between the three: they start only after `enable` returned or suspended.
  generation->worker_task = aio::create_task(run_worker(self, generation));
  generation->producer_task = aio::create_task(run_vad(self, generation));
  generation->supervisor_task = aio::create_task(supervise(self, generation));
}

aio::Coro<void> ContinuousIntakePipeline::disable_of(StatePtr self) {
  cancel_opening(*self);
  auto guard = co_await self->control_lock.scoped();
  if (self->stopped) throw StateError("stopped intake pipeline cannot be disabled");
  self->raise_if_faulted();
  co_await deactivate(self, false, true);
}

aio::Coro<void> ContinuousIntakePipeline::stop_of(StatePtr self) {
  cancel_opening(*self);
  auto guard = co_await self->control_lock.scoped();
  if (self->stopped && !self->active && !self->input_stop_pending) co_return;
  self->stopped = true;
  if (self->active) {
    co_await deactivate(self, true, true);
  } else if (self->input_stop_pending) {
    co_await stop_input(self);
  }
}

}  // namespace kelmo::core::runtime
