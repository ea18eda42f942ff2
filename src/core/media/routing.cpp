/*
 * Forwards one chunk to the echo canceller's far-end reference, then awaits the output sink's
 * enqueue, after checking both endpoints are present.
 */
#include "core/media/routing.hpp"

#include <utility>

#include "kelmo/error.hpp"

namespace kelmo::core::media {

aio::Coro<void> tee_output_chunk(AudioChunk chunk, std::shared_ptr<AudioOutputSink> output,
                                 std::shared_ptr<AecProcessor> aec) {
  if (!aec) throw TypeError("tee_output_chunk needs an echo canceller");
  if (!output) throw TypeError("tee_output_chunk needs an output sink");
  aec->push_far_end(chunk);
  co_await output->enqueue(std::move(chunk));
}

}  // namespace kelmo::core::media
