#include "core/media/fakes.hpp"

#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "kelmo/aio/event.hpp"
#include "kelmo/aio/sleep.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/errors.hpp"

namespace kelmo::core::media {

// ---- FakeMicInputSource ---------------------------------------------------------------------------

namespace {

// One generation's queue; an absent item is an end of input. Reads happen in the reading task
// itself, never in a helper task, so a cancelled reader can never take an item and drop it.
struct ChunkQueue {
  std::deque<std::optional<AudioChunk>> items;
  // Set by every put and when the reader's signal is cancelled; the one reader clears it before
  // it looks at the queue and the signal, so no wake-up is missed.
  aio::Event changed;

  void put(std::optional<AudioChunk> item) {
    items.push_back(std::move(item));
    changed.set();
  }
  std::optional<AudioChunk> take() {
    std::optional<AudioChunk> item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

[[noreturn]] void raise_misuse(const char* operation) {
  throw media_error({.role = "mic-input", .operation = operation, .reason = "operation_failed", .fatal = false});
}

// Wakes the reader however the signal wait ends: a wait that returned or failed early is then
// replaced by the reader's next pass. Only the watch's own cancellation, by a reader on its way out,
// wakes nobody.
aio::Coro<void> wake_on_cancel(std::shared_ptr<CancellationSignal> signal, std::shared_ptr<ChunkQueue> queue,
                               std::shared_ptr<const bool> closing) {
  std::exception_ptr ending;
  try {
    co_await signal->wait();
  } catch (...) {
    ending = std::current_exception();
  }
  if (!*closing) queue->changed.set();
  if (ending) std::rethrow_exception(ending);
}

// The task that turns a signal's cancellation into a wake-up of the reader. Destroyed with a
// reader's frame that never got to close it, it still cancels the task.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    *closing_ = true;
    if (task_) task_.cancel();
  }

  // Starts watching unless a watch is running. A watch that ended while the signal is not
  // cancelled (its wait returned early) is replaced after one yield to the loop.
  aio::Coro<void> ensure(const std::shared_ptr<CancellationSignal>& signal, const std::shared_ptr<ChunkQueue>& queue) {
    if (task_ && !task_.done()) co_return;
    if (task_) co_await aio::sleep(0);
    task_ = aio::create_task(wake_on_cancel(signal, queue, closing_), "fake mic signal watch");
  }
  // Cancels the watch and waits for it to end.
  aio::Coro<void> close() {
    if (!task_ || task_.done()) co_return;
    *closing_ = true;
    task_.cancel();
    co_await task_.ref().wait_done();
  }

 private:
  aio::Task<void> task_;
  std::shared_ptr<bool> closing_ = std::make_shared<bool>(false);
};

// The next chunk, or absent at an end of input or once the signal reads cancelled. A chunk that is
// there wins over a cancellation seen in the same pass.
aio::Coro<std::optional<AudioChunk>> next_item(std::shared_ptr<ChunkQueue> queue,
                                               std::shared_ptr<CancellationSignal> signal) {
  if (signal && signal->cancelled()) co_return std::nullopt;
  SignalWatch watch;
  std::optional<AudioChunk> item;
  std::exception_ptr failure;
  try {
    for (;;) {
      queue->changed.clear();
      if (!queue->items.empty()) {
        item = queue->take();
        break;
      }
      if (signal) {
        if (signal->cancelled()) break;
        co_await watch.ensure(signal, queue);
      }
      co_await queue->changed.wait();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await watch.close();
  if (failure) std::rethrow_exception(failure);
  co_return item;
}

}  // namespace

struct FakeMicInputSource::State {
  std::vector<AudioChunk> seed;
  std::shared_ptr<ChunkQueue> queue;
  bool active = false;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> consumer_generation;
  int start_count = 0;
  int stop_count = 0;

  std::shared_ptr<ChunkQueue> active_queue() const {
    if (!active || !queue) raise_misuse("frames");
    return queue;
  }
};

namespace {

// A stream's hold on the source: released however the stream ends, also when its frame is
// destroyed unfinished, and only while it is still the registered one.
class Registration {
 public:
  Registration(std::shared_ptr<FakeMicInputSource::State> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {
    state_->consumer_generation = generation_;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (state_->consumer_generation == generation_) state_->consumer_generation.reset();
  }

 private:
  std::shared_ptr<FakeMicInputSource::State> state_;
  std::uint64_t generation_;
};

aio::AsyncGenerator<AudioChunk> stream(std::shared_ptr<FakeMicInputSource::State> state,
                                       std::shared_ptr<CancellationSignal> signal) {
  const std::shared_ptr<ChunkQueue> queue = state->active_queue();
  const std::uint64_t generation = state->generation;
  if (state->consumer_generation) raise_misuse("frames");
  const Registration registration(state, generation);
  while (state->active && state->generation == generation) {
    std::optional<AudioChunk> item = co_await next_item(queue, signal);
    if (!item) break;
    co_yield std::move(*item);
  }
}

}  // namespace

FakeMicInputSource::FakeMicInputSource(std::vector<AudioChunk> chunks) : state_(std::make_shared<State>()) {
  state_->seed = std::move(chunks);
}

aio::Coro<void> FakeMicInputSource::start() {
  State& st = *state_;
  if (st.active) raise_misuse("start");
  ++st.generation;
  st.queue = std::make_shared<ChunkQueue>();
  for (const AudioChunk& chunk : st.seed) st.queue->put(chunk);
  st.active = true;
  ++st.start_count;
  co_return;
}

aio::AsyncGenerator<AudioChunk> FakeMicInputSource::frames(std::shared_ptr<CancellationSignal> signal) {
  return stream(state_, std::move(signal));
}

aio::Coro<void> FakeMicInputSource::stop() {
  State& st = *state_;
  if (!st.active) co_return;
  st.active = false;
  ++st.stop_count;
  // Wakes a stream that waits for an item; it reads the end and stops.
  if (st.queue) st.queue->put(std::nullopt);
}

aio::Coro<void> FakeMicInputSource::feed(AudioChunk chunk) {
  state_->active_queue()->put(std::move(chunk));
  co_return;
}

void FakeMicInputSource::finish() { state_->active_queue()->put(std::nullopt); }

int FakeMicInputSource::start_count() const noexcept { return state_->start_count; }

int FakeMicInputSource::stop_count() const noexcept { return state_->stop_count; }

// ---- FakeAudioOutputSink --------------------------------------------------------------------------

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
