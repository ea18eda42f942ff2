#pragma once
// Media-only routing that owns no part of the dialogue lifecycle.

#include <memory>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::media {

// Deliver one unchanged TTS fact block to far-end AEC and playback.
//
// The echo canceller's far-end reference receives the chunk first, then the output sink's enqueue
// is awaited with the same chunk (sharing its bytes); nothing runs in between. A failed push
// enqueues nothing; a failed or cancelled enqueue keeps the push. Endpoint failures pass unchanged.
// A null endpoint is a TypeError, raised before either endpoint is called (the echo canceller is
// checked first).
aio::Coro<void> tee_output_chunk(AudioChunk chunk, std::shared_ptr<AudioOutputSink> output,
                                 std::shared_ptr<AecProcessor> aec);

}  // namespace kelmo::core::media
