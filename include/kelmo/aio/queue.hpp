#pragma once
// Queue<T>: FIFO queue between tasks, unbounded or bounded, with asyncio's semantics.

#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/detail/wait_list.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::aio {

class QueueEmpty : public StateError {
 public:
  QueueEmpty() : StateError("queue is empty") {}
};
class QueueFull : public StateError {
 public:
  QueueFull() : StateError("queue is full") {}
};

template <class T>
class Queue {
 public:
  // Unbounded.
  Queue() = default;
  // Holds at most `maxsize` items; 0 means unbounded.
  explicit Queue(std::size_t maxsize) : maxsize_(maxsize) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  [[nodiscard]] std::size_t qsize() const noexcept { return items_.size(); }
  [[nodiscard]] std::size_t maxsize() const noexcept { return maxsize_; }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] bool full() const noexcept { return maxsize_ > 0 && items_.size() >= maxsize_; }

  // Adds an item; raises QueueFull when there is no room.
  void put_nowait(T item) {
    if (full()) throw QueueFull();
    items_.push_back(std::move(item));
    getters_.wake_first();
  }
  // Removes the first item; raises QueueEmpty when there is none.
  T get_nowait() {
    if (empty()) throw QueueEmpty();
    T item = std::move(items_.front());
    items_.pop_front();
    putters_.wake_first();
    return item;
  }

  // Waits for room, then adds the item. A cancelled put adds nothing.
  Coro<void> put(T item) {
    while (full()) co_await park(putters_, [this] { return !full(); });
    put_nowait(std::move(item));
  }
  // Waits for an item and removes it. A cancelled get takes no item, also when its wake-up raced
  // the cancellation (the wake-up then passes to the next getter).
  Coro<T> get() {
    while (empty()) co_await park(getters_, [this] { return !empty(); });
    co_return get_nowait();
  }

 private:
  template <class Ready>
  static Coro<void> park(detail::WaitList& list, Ready ready) {
    std::exception_ptr cancelled;
    detail::ParkedWaiter waiter(list);
    try {
      co_await waiter;
    } catch (const Cancelled&) {
      cancelled = std::current_exception();
    }
    if (cancelled) {
      if (waiter.woken() && ready()) list.wake_first();
      std::rethrow_exception(cancelled);
    }
  }

  std::size_t maxsize_ = 0;
  std::deque<T> items_;
  detail::WaitList getters_;
  detail::WaitList putters_;
};

}  // namespace kelmo::aio
