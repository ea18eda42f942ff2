#include "core/runtime/intake_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

using detail::InputGeneration;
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
  // The frame stream owns the cleaned audio, which owns the source's stream: closing the first
  // closes all three.
  aio::AsyncGenerator<VadStageFrame> frames;
  try {
    frames = run->detect(std::move(audio));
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

}  // namespace kelmo::core::runtime
