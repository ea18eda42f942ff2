#pragma once
// Every wait of the gateway client ends promptly once the caller's cancellation signal fires, and
// reports that inside the client as GatewayCancelled.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/media.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::gateway {

// The caller's signal fired while the gateway client was working. An internal control sentinel, not
// a task cancellation and not a GatewayError: the gateway stages end their streams quietly on it.
// No message and no cause.
class GatewayCancelled : public Error {
 public:
  GatewayCancelled() : Error("") {}
};

// Throws GatewayCancelled when the signal is cancelled.
void raise_if_cancelled(const CancellationSignal& signal);

namespace detail {

template <class T>
aio::Coro<void> run_into(aio::Coro<T> work, std::shared_ptr<std::optional<T>> slot) {
  T value = co_await std::move(work);
  slot->emplace(std::move(value));
}

// Waits until `task` has finished, whatever it ends with and even when the waiting task is
// cancelled meanwhile (that cancellation is absorbed).
aio::Coro<void> wait_finished(aio::TaskRef task);

// The race of `work` (already a task) against the signal; the cleaned-up outcome is the result.
aio::Coro<void> race(aio::TaskRef work, std::shared_ptr<CancellationSignal> signal);

}  // namespace detail

// Runs `awaitable` as a task of its own, raced against `signal`, and returns its result. The signal
// wins a tie: GatewayCancelled when the signal was cancelled before the start, fires while the work
// runs, or is found cancelled right after the result. A failure of the work comes out unchanged.
// Either way the work's task, and the task that waits on a host's signal (the library's own signals
// are watched on their event, without one), are cancelled and have finished before the caller goes
// on; the caller's own cancellation during the race propagates after that clean-up.
template <class T>
aio::Coro<T> await_or_cancel(aio::Coro<T> awaitable, std::shared_ptr<CancellationSignal> signal) {
  if constexpr (std::is_void_v<T>) {
    const aio::TaskRef work = aio::create_task(std::move(awaitable));
    co_await detail::race(work, std::move(signal));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    const aio::TaskRef work = aio::create_task(detail::run_into(std::move(awaitable), slot));
    co_await detail::race(work, std::move(signal));
    co_return std::move(**slot);
  }
}

// Hands out the chunks of `chunks` unchanged and in order, racing each step against `signal` with
// await_or_cancel and checking the signal again before each chunk goes out. One step of the source
// is in flight at a time; nothing is read ahead. The source is never closed here, and must outlive
// the returned stream.
aio::AsyncGenerator<Bytes> cancellation_aware_chunks(aio::AsyncGenerator<Bytes>& chunks,
                                                     std::shared_ptr<CancellationSignal> signal);

}  // namespace kelmo::core::gateway
