#include "kelmo/aio/owned.hpp"

#include <utility>

#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"

namespace kelmo::aio {

Coro<bool> await_owned(Task<void> task, std::string cancelled_message) {
  try {
    co_await shield(task);
    co_return false;
  } catch (const Cancelled&) {
    // The waiter was cancelled, or the task itself ended cancelled: told apart below.
  }
  if (!task.done()) {
    co_await task;
    co_return true;
  }
  if (task.cancelled()) throw StateError(std::move(cancelled_message));
  task.result();
  co_return true;
}

}  // namespace kelmo::aio
