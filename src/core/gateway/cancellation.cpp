#include "core/gateway/cancellation.hpp"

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
  std::optional<aio::Task<void>> signal_wait;
  std::exception_ptr failure;
  try {
    raise_if_cancelled(*signal);
    signal_wait = aio::create_task(signal->wait());  // ends before `signal` is let go, below
    std::vector<aio::TaskRef> racers{work, *signal_wait};
    co_await aio::wait(std::move(racers), std::nullopt, aio::FIRST_COMPLETED);
    if (signal_wait->done()) throw GatewayCancelled();  // also when the work is done too
    if (const auto work_failure = work.exception()) std::rethrow_exception(work_failure);
    raise_if_cancelled(*signal);
  } catch (...) {  // GatewayCancelled, the work's failure or the caller's own cancellation
    failure = std::current_exception();
  }
  work.cancel();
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
