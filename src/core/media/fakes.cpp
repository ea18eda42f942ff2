#include "core/media/fakes.hpp"

#include <iterator>
#include <utility>

namespace kelmo::core::media {

aio::Coro<void> FakeAudioOutputSink::enqueue(AudioChunk chunk) {
  stopped_ = false;
  pending_.push_back(std::move(chunk));
  co_return;
}

void FakeAudioOutputSink::flush_now() {
  pending_.clear();
  ++flush_count_;
}

aio::Coro<void> FakeAudioOutputSink::flush() {
  flush_now();
  co_return;
}

aio::Coro<void> FakeAudioOutputSink::drain() {
  played_.insert(played_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  ++drain_count_;
  co_return;
}

aio::Coro<void> FakeAudioOutputSink::stop() {
  if (stopped_) co_return;
  flush_now();
  stopped_ = true;
  ++stop_count_;
}

}  // namespace kelmo::core::media
