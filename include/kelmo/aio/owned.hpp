#pragma once
// Waiting for a transition that the waiter started and that its own cancellation must not abort.

#include <string>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/task.hpp"

namespace kelmo::aio {

// Waits for `task` shielded and answers whether the waiter was cancelled meanwhile; the task's own
// failure propagates. A waiter cancelled while the task runs waits for it a second time, now
// forwarding, so a further cancellation of the waiter reaches the task; then it answers true (or
// raises what that second wait raised). A task that ended cancelled is a StateError with
// `cancelled_message`.
Coro<bool> await_owned(Task<void> task, std::string cancelled_message);

}  // namespace kelmo::aio
