#pragma once
// Bounded queue for generation-scoped speech utterances: the voice-activity flow of one input
// generation puts finished utterances, its recognition worker takes them, and closing the backlog
// settles every waiter. Used on the event loop only.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "core/frames/identity.hpp"
#include "core/telemetry/timing.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/contracts/media.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

// One finished utterance of a voice turn, lead-in audio included.
class QueuedUtterance {
 public:
  struct Fields {
    frames::WorkScope scope;
    // In capture order; at least one chunk. Chunks share their audio buffers, so copies are cheap.
    std::vector<AudioChunk> chunks;
    // The turn's timing, shared with the turn's other holders so later marks are seen by all.
    std::shared_ptr<telemetry::TurnTiming> timing = nullptr;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // Empty chunks are a ValueError.
  explicit QueuedUtterance(Fields fields);

  [[nodiscard]] const frames::WorkScope& scope() const noexcept { return fields_.scope; }
  [[nodiscard]] const std::vector<AudioChunk>& chunks() const noexcept { return fields_.chunks; }
  [[nodiscard]] const std::shared_ptr<telemetry::TurnTiming>& timing() const noexcept { return fields_.timing; }

  // The timing compares by identity.
  friend bool operator==(const QueuedUtterance&, const QueuedUtterance&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const QueuedUtterance& utterance);

// Raised when a producer writes after queue teardown.
class UtteranceBacklogClosedError : public StateError {
 public:
  using StateError::StateError;
};

// FIFO queue whose close operation settles all waiters. One condition (with its own lock) guards the
// queue and the closed flag; every operation holds the lock while it reads or changes them, and does
// not suspend between changing the queue and returning, so a cancelled caller neither loses nor
// duplicates an utterance.
class UtteranceBacklog {
 public:
  // A capacity below 1 is a ValueError. Needs no running loop.
  explicit UtteranceBacklog(std::int64_t capacity);
  template <class T>
  requires std::same_as<T, bool> || std::floating_point<T>
  explicit UtteranceBacklog(T capacity) = delete;

  UtteranceBacklog(const UtteranceBacklog&) = delete;
  UtteranceBacklog& operator=(const UtteranceBacklog&) = delete;

  [[nodiscard]] std::int64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t qsize() const noexcept { return items_.size(); }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

  // Queues the utterance, waiting for room. Raises UtteranceBacklogClosedError once closed, also when
  // the close comes while it waits; the utterance is then not queued.
  aio::Coro<void> put(QueuedUtterance item);
  // Takes the oldest utterance, waiting for one; absent once the backlog is closed.
  aio::Coro<std::optional<QueuedUtterance>> get();
  // Drops every queued utterance of another scope (whole-scope value equality) and returns the
  // dropped ones, oldest first.
  aio::Coro<std::vector<QueuedUtterance>> discard_superseded(frames::WorkScope current_scope);
  // Closes the backlog for good and returns what was still queued, oldest first; later calls return
  // nothing.
  aio::Coro<std::vector<QueuedUtterance>> close();

 private:
  friend struct UtteranceBacklogTestAccess;

  std::int64_t capacity_;
  std::deque<QueuedUtterance> items_;
  bool closed_ = false;
  aio::Condition condition_;
};

}  // namespace kelmo::core::runtime
