// The emotion side job: one classification of a turn's user text beside its reply, published as one
// emotion event while the job is the latest one and stop has not begun.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/emotion.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {


namespace detail {

std::int64_t emotion_latency_ms(double started_at, double finished_at) noexcept {
  const double elapsed = finished_at - started_at;
  if (!std::isfinite(elapsed) || elapsed < 0) return 0;
  const double rounded = std::nearbyint(elapsed * 1000.0);
  // 2^63 is exact in a double; anything from there on has no int64 value.
  constexpr double beyond = 9223372036854775808.0;
  if (!(rounded < beyond)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace detail

void ManagedDialogueRuntime::maybe_start_emotion_job(const StatePtr& self, const TurnLeasePtr& lease,
                                                     std::optional<std::string> utterance, JsonObject metadata,
                                                     bool manual_text) {
  auto& s = *self;
  // A turn without user text (the greeting) leaves a running job of an earlier turn alone.
  if (!s.emotion || !utterance) return;
  cancel_emotion_job(s);
  const std::int64_t generation = ++s.emotion_generation;
  detail::EmotionJob job{.generation = generation,
                         .emotion = *s.emotion,
                         .scope = lease->scope(),
                         .signal = lease->signal(),
                         .utterance = std::move(*utterance),
                         .source = manual_text ? "text" : "speech",
                         .metadata = std::move(metadata)};
  s.active_emotion = aio::create_task(run_emotion_job(self, std::move(job)));
  s.track(s.active_emotion, self);
}

aio::Coro<void> ManagedDialogueRuntime::run_emotion_job(StatePtr self, detail::EmotionJob job) {
  // The job's first step may come after stop began: no model request starts from then on.
  if (!emotion_is_current(*self, job.generation)) co_return;
  const auto& labels = job.emotion.labels;
  auto messages = build_emotion_messages({.utterance = job.utterance,
                                          .labels = labels,
                                          .instructions = job.emotion.instructions,
                                          .max_input_chars = job.emotion.max_input_chars});
  std::string parts;
  const double started_at = self->emotion_clock();

  aio::AsyncGenerator<protocols::TextStageFrame> stream;
  bool saw_final = false;
  bool superseded = false;
  std::exception_ptr failure;
  try {
    // Classification asks for no tools at all, which differs from an empty list of them.
    stream = self->stages.llm->generate(std::move(messages), job.signal, std::nullopt);
    while (auto frame = co_await stream.next()) {
      if (!emotion_is_current(*self, job.generation)) {
        superseded = true;
        break;
      }
      detail::require_llm_frame(*frame);
      if (saw_final) throw TypeError("LLM stage emitted a frame after final");
      if (frame->envelope().final()) {
        saw_final = true;  // the final frame's text is not part of the answer
        continue;
      }
      parts += frame->text();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Releases what a stream left before its end holds (a gateway's response); no-op once it has ended.
  // A failing close never hides the failure that left the stream early.
  try {
    co_await stream.aclose();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }

  // From here on nothing suspends: the currency test and the publication after it stay together.
  bool cancelled = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const aio::Cancelled&) {
      cancelled = true;
    } catch (...) {
    }
  }
  if (cancelled) std::rethrow_exception(failure);
  // A request cut short by its own turn's cancellation is no answer: a truncated classification
  // would be wrong, and its failure is the stage's reaction to that cancellation.
  const bool cut_short = (failure || !saw_final) && job.signal->cancelled();
  if (superseded || cut_short || !emotion_is_current(*self, job.generation)) co_return;
  try {
    if (failure) std::rethrow_exception(failure);
    const auto result = parse_emotion_content(parts, labels);
    const auto latency_ms = detail::emotion_latency_ms(started_at, self->emotion_clock());
    EmotionDetectedEvent event{.stream_id = job.scope.stream_id(),
                               .turn_id = job.scope.turn_id(),
                               .sequence = self->sequence(job.scope),
                               .metadata = job.metadata,
                               .emotion_code = result.emotion_code,
                               .text_preview = create_emotion_text_preview(job.utterance),
                               .source = job.source,
                               .latency_ms = latency_ms,
                               .confidence = result.confidence};
    self->publish_event(event);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    // A failure of this job is its own: the turn never waits for it. Still current: nothing suspended.
    self->publish_error(job.scope, std::current_exception(), "llm");
  }
}

void ManagedDialogueRuntime::cancel_emotion_job(detail::ManagedRuntimeState& self) {
  const auto task = std::exchange(self.active_emotion, {});
  if (task && !task.done()) task.cancel();
}

bool ManagedDialogueRuntime::emotion_is_current(const detail::ManagedRuntimeState& self, std::int64_t generation) {
  return self.session_valid && generation == self.emotion_generation;
}

}  // namespace kelmo::core::runtime
