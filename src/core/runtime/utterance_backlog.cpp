/*
 * Bounded FIFO of queued utterances guarded by one condition: `put` waits for room, `get` waits
 * for an item, and both are released by `close`. `discard_superseded` keeps only items of the
 * given scope and returns the others in queue order. Each operation holds the condition's scoped
 * lock for its whole body and wakes all waiters after a change.
 */
#include "core/runtime/utterance_backlog.hpp"

#include <iterator>
#include <ostream>
#include <utility>

#include "contracts/print.hpp"

namespace kelmo::core::runtime {

QueuedUtterance::QueuedUtterance(Fields fields) : fields_(std::move(fields)) {
  if (fields_.chunks.empty()) throw ValueError("utterance chunks must be a non-empty tuple");
}

std::ostream& operator<<(std::ostream& os, const QueuedUtterance& utterance) {
  // The timing has no text form of its own; only whether one is attached is shown.
  kelmo::detail::RecordPrinter(os, "QueuedUtterance")("scope", utterance.scope())("chunks", utterance.chunks())(
      "timing", utterance.timing() ? "TurnTiming" : "null");
  return os;
}

UtteranceBacklog::UtteranceBacklog(std::int64_t capacity) : capacity_(capacity) {
  if (capacity < 1) throw ValueError("capacity must be a positive integer");
}

aio::Coro<void> UtteranceBacklog::put(QueuedUtterance item) {
  auto guard = co_await condition_.scoped();
  // Waits for room or for closing. With capacity 2 and 2 queued items, it waits until a `get` or
  // discard frees a slot. A `put` woken by `close` then raises.
  co_await condition_.wait_for([this] { return items_.size() < static_cast<std::size_t>(capacity_) || closed_; });
  if (closed_) throw UtteranceBacklogClosedError("utterance backlog is closed");
  items_.push_back(std::move(item));
  condition_.notify_all();
}

aio::Coro<std::optional<QueuedUtterance>> UtteranceBacklog::get() {
  auto guard = co_await condition_.scoped();
  co_await condition_.wait_for([this] { return !items_.empty() || closed_; });
  // Empty here can only mean closed: a closed backlog still hands out its queued items before
  // returning nullopt.
  if (items_.empty()) co_return std::nullopt;
  std::optional<QueuedUtterance> item(std::move(items_.front()));
  items_.pop_front();
  // Freeing a slot wakes a `put` that was waiting for room.
  condition_.notify_all();
  co_return item;
}

aio::Coro<std::vector<QueuedUtterance>> UtteranceBacklog::discard_superseded(frames::WorkScope current_scope) {
  auto guard = co_await condition_.scoped();
  std::deque<QueuedUtterance> kept;
  std::vector<QueuedUtterance> dropped;
  for (auto& item : items_) {
    if (item.scope() == current_scope) {
      kept.push_back(std::move(item));
    } else {
      dropped.push_back(std::move(item));
    }
  }
  items_ = std::move(kept);
  // Dropping items frees room, so waiting puts are woken only when something was removed.
  if (!dropped.empty()) condition_.notify_all();
  co_return dropped;
}

aio::Coro<std::vector<QueuedUtterance>> UtteranceBacklog::close() {
  auto guard = co_await condition_.scoped();
  // Only the first `close` returns the remaining items; a later call returns an empty vector.
  if (closed_) co_return std::vector<QueuedUtterance>{};
  closed_ = true;
  std::vector<QueuedUtterance> remaining(std::make_move_iterator(items_.begin()),
                                         std::make_move_iterator(items_.end()));
  items_.clear();
  condition_.notify_all();
  co_return remaining;
}

}  // namespace kelmo::core::runtime
