#pragma once
// IntakePipelineTestAccess: reaches a ContinuousIntakePipeline's private state. `open_generation`
// opens a generation as `enable` does before it starts the source (the next number, the record made
// active, the guard armed, the prepared run stored); `clean_audio` gives the generation's cleaned-audio
// stream; `start_producer` runs the generation's producer
// as a task and stores it; `detach` makes a generation stale as a teardown does (no longer active, its
// scope cancelled). Event loop only.

#include <exception>
#include <memory>

#include "core/runtime/intake_pipeline.hpp"
#include "kelmo/aio.hpp"

namespace kelmo::core::runtime {

struct IntakePipelineTestAccess {
  using Generation = std::shared_ptr<detail::InputGeneration>;

  static aio::Coro<Generation> open_generation(ContinuousIntakePipeline& pipeline) {
    return open(pipeline.state_);
  }
  static aio::Task<void> start_producer(ContinuousIntakePipeline& pipeline, const Generation& generation) {
    generation->producer_task = aio::create_task(ContinuousIntakePipeline::run_vad(pipeline.state_, generation));
    return generation->producer_task;
  }
  static aio::AsyncGenerator<AudioChunk> clean_audio(ContinuousIntakePipeline& pipeline, const Generation& generation) {
    return ContinuousIntakePipeline::clean_audio(pipeline.state_, generation);
  }
  static void detach(ContinuousIntakePipeline& pipeline, const Generation& generation) {
    if (pipeline.state_->active == generation) pipeline.state_->active = nullptr;
    generation->cancellation->cancel();
  }
  static Generation active(ContinuousIntakePipeline& pipeline) { return pipeline.state_->active; }
  static void record_failure(ContinuousIntakePipeline& pipeline, std::exception_ptr failure) {
    pipeline.state_->record_failure(std::move(failure));
  }
  static void raise_if_faulted(ContinuousIntakePipeline& pipeline) { pipeline.state_->raise_if_faulted(); }
  static bool accept_generation(ContinuousIntakePipeline& pipeline, const Generation& generation) {
    return pipeline.state_->accept_generation(*generation);
  }
  static bool accept_scope(ContinuousIntakePipeline& pipeline, const Generation& generation,
                           const frames::WorkScope& scope) {
    return pipeline.state_->accept_scope(*generation, scope);
  }

 private:
  static aio::Coro<Generation> open(std::shared_ptr<ContinuousIntakePipeline::State> state) {
    auto generation = ContinuousIntakePipeline::open_generation(*state);
    generation->prepared_vad = co_await ContinuousIntakePipeline::prepare_vad_run(state, generation);
    co_return generation;
  }
};

}  // namespace kelmo::core::runtime
