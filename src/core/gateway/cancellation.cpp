#include "core/gateway/cancellation.hpp"

#include "core/runtime/cancellation.hpp"

namespace kelmo::core::gateway {

void raise_if_cancelled(const CancellationSignal& signal) {
  if (signal.cancelled()) throw GatewayCancelled();
}

namespace detail {

aio::Coro<void> wait_finished(aio::TaskRef task) {
  while (!task.done()) {
    try {
      co_await task.wait_done();
    } catch (const aio::Cancelled&) {
      // The clean-up completes; the outcome was decided before it began.
    }
  }
}

aio::Coro<void> race(aio::TaskRef work, std::shared_ptr<CancellationSignal> signal) {
  std::optional<runtime::SignalRace> signal_side;
  std::exception_ptr failure;
  try {
    raise_if_cancelled(*signal);
    signal_side.emplace(signal);  // a wait task of its own ends before `signal` is let go, below
    std::vector<aio::TaskRef> racers{work};
    co_await signal_side->wait_first(std::move(racers));
    if (signal_side->ended()) throw GatewayCancelled();  // also when the work is done too
    if (const auto work_failure = work.exception()) std::rethrow_exception(work_failure);
    raise_if_cancelled(*signal);
  } catch (...) {  // GatewayCancelled, the work's failure or the caller's own cancellation
    failure = std::current_exception();
  }
  work.cancel();
  const std::optional<aio::Task<void>> signal_wait = signal_side ? signal_side->wait_task() : std::nullopt;
  if (signal_wait) signal_wait->cancel();
  co_await wait_finished(work);
  if (signal_wait) co_await wait_finished(*signal_wait);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

aio::AsyncGenerator<Bytes> cancellation_aware_chunks(aio::AsyncGenerator<Bytes>& chunks,
                                                     std::shared_ptr<CancellationSignal> signal) {
  while (true) {
    auto next = aio::as_coro(chunks.next());
    std::optional<Bytes> chunk = co_await await_or_cancel(std::move(next), signal);
    if (!chunk) co_return;
    raise_if_cancelled(*signal);
    co_yield std::move(*chunk);
  }
}

}  // namespace kelmo::core::gateway
