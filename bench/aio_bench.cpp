// Speed of kelmo::aio beside the same work written with plain Boost.Asio coroutines.
//
// Every operation is registered as "<operation>/kelmo" and one or more "<operation>/asio..." baselines.
// After the run a summary prints, per operation, the real time per iteration of each and the ratio
// kelmo / baseline (the median over --benchmark_repetitions when given).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <kelmo/aio.hpp>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace aio = kelmo::aio;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using benchmark::State;
using boost::system::error_code;

constexpr int kChainDepth = 1000;
constexpr std::size_t kWorkerThreads = 4;  // the loop's default worker pool size

// Completion handler of the spawned Asio coroutines: a failure escapes io.run().
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}
// Spawns `body` and runs everything spawned on `io` to its end.
void run_asio(asio::io_context& io, awaitable<void> body) {
  asio::co_spawn(io, std::move(body), rethrow);
  io.run();
}

// ---- create a task and await it ---------------------------------------------------------------

aio::Coro<int> kelmo_leaf(int value) { co_return value; }

aio::Coro<void> kelmo_create_await(State& state) {
  for (auto _ : state) {
    auto task = aio::create_task(kelmo_leaf(1));
    benchmark::DoNotOptimize(co_await task);
  }
}

awaitable<int> asio_leaf(int value) { co_return value; }

awaitable<void> asio_create_await(State& state) {
  auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) benchmark::DoNotOptimize(co_await asio::co_spawn(ex, asio_leaf(1), use_awaitable));
}

// ---- Event ping-pong between two tasks ----------------------------------------------------------

aio::Coro<void> kelmo_pong(aio::Event& ping, aio::Event& pong, const bool& stop) {
  while (true) {
    co_await ping.wait();
    ping.clear();
    if (stop) co_return;
    pong.set();
  }
}

aio::Coro<void> kelmo_ping_pong(State& state) {
  aio::Event ping;
  aio::Event pong;
  bool stop = false;
  auto peer = aio::create_task(kelmo_pong(ping, pong, stop));
  for (auto _ : state) {
    ping.set();
    co_await pong.wait();
    pong.clear();
  }
  stop = true;
  ping.set();
  co_await peer;
}

// A steady_timer as an event: expired is "set" (setting it wakes pending waits, later waits pass at
// once), expiring never is "clear".
using TimerEvent = asio::steady_timer;
void timer_set(TimerEvent& timer) { timer.expires_at(TimerEvent::time_point::min()); }
void timer_clear(TimerEvent& timer) { timer.expires_at(TimerEvent::time_point::max()); }

awaitable<void> asio_pong(TimerEvent& ping, TimerEvent& pong, const bool& stop) {
  while (true) {
    co_await ping.async_wait(asio::as_tuple(use_awaitable));
    timer_clear(ping);
    if (stop) co_return;
    timer_set(pong);
  }
}

awaitable<void> asio_ping(State& state, TimerEvent& ping, TimerEvent& pong, bool& stop) {
  for (auto _ : state) {
    timer_set(ping);
    co_await pong.async_wait(asio::as_tuple(use_awaitable));
    timer_clear(pong);
  }
  stop = true;
  timer_set(ping);
}

void asio_ping_pong(State& state) {
  asio::io_context io;
  TimerEvent ping(io, TimerEvent::time_point::max());
  TimerEvent pong(io, TimerEvent::time_point::max());
  bool stop = false;
  asio::co_spawn(io, asio_pong(ping, pong, stop), rethrow);
  run_asio(io, asio_ping(state, ping, pong, stop));
}

// The same with two channels of one message each as the events.
using SignalChannel = asio::experimental::channel<void(error_code)>;

awaitable<void> asio_channel_pong(SignalChannel& ping, SignalChannel& pong) {
  while (true) {
    auto [ec] = co_await ping.async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return;  // closed
    co_await pong.async_send(error_code{}, use_awaitable);
  }
}

awaitable<void> asio_channel_ping(State& state, SignalChannel& ping, SignalChannel& pong) {
  for (auto _ : state) {
    co_await ping.async_send(error_code{}, use_awaitable);
    co_await pong.async_receive(use_awaitable);
  }
  ping.close();
}

void asio_channel_ping_pong(State& state) {
  asio::io_context io;
  SignalChannel ping(io, 1);
  SignalChannel pong(io, 1);
  asio::co_spawn(io, asio_channel_pong(ping, pong), rethrow);
  run_asio(io, asio_channel_ping(state, ping, pong));
}

// ---- a chain of nested awaits -------------------------------------------------------------------

aio::Coro<int> kelmo_nest(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await kelmo_nest(depth - 1);
}

aio::Coro<void> kelmo_chain(State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await kelmo_nest(kChainDepth));
  state.SetItemsProcessed(state.iterations() * kChainDepth);
}

awaitable<int> asio_nest(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await asio_nest(depth - 1);
}

awaitable<void> asio_chain(State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await asio_nest(kChainDepth));
  state.SetItemsProcessed(state.iterations() * kChainDepth);
}

// ---- Lock hand-off between two tasks --------------------------------------------------------------
// Each side takes the lock, yields once while holding it (so the other side queues), and releases:
// every acquisition is a hand-off from the other task.

aio::Coro<void> kelmo_lock_peer(aio::Lock& lock, const bool& stop) {
  while (true) {
    co_await lock.acquire();
    if (stop) break;
    co_await aio::yield_now();
    lock.release();
  }
  lock.release();
}

aio::Coro<void> kelmo_lock_handoff(State& state) {
  aio::Lock lock;
  bool stop = false;
  auto peer = aio::create_task(kelmo_lock_peer(lock, stop));
  for (auto _ : state) {
    co_await lock.acquire();
    co_await aio::yield_now();
    lock.release();
  }
  stop = true;
  co_await peer;
}

// A channel with room for one message as a lock: sending takes it, receiving releases it and hands it
// to the first queued sender.
using LockChannel = SignalChannel;

awaitable<void> asio_lock_peer(LockChannel& lock, const bool& stop) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    co_await lock.async_send(error_code{}, use_awaitable);
    if (stop) break;
    co_await asio::post(ex, use_awaitable);
    lock.try_receive([](error_code) {});
  }
  lock.try_receive([](error_code) {});
}

awaitable<void> asio_lock_main(State& state, LockChannel& lock, bool& stop) {
  auto ex = co_await asio::this_coro::executor;
  for (auto _ : state) {
    co_await lock.async_send(error_code{}, use_awaitable);
    co_await asio::post(ex, use_awaitable);
    lock.try_receive([](error_code) {});
  }
  stop = true;
}

void asio_lock_handoff(State& state) {
  asio::io_context io;
  LockChannel lock(io, 1);
  bool stop = false;
  asio::co_spawn(io, asio_lock_peer(lock, stop), rethrow);
  run_asio(io, asio_lock_main(state, lock, stop));
}

// ---- Queue throughput between a producer and a consumer task --------------------------------------

aio::Coro<void> kelmo_producer(aio::Queue<int>& queue) {
  for (int i = 0;; ++i) co_await queue.put(i);
}

aio::Coro<void> kelmo_queue(State& state, std::size_t capacity) {
  aio::Queue<int> queue(capacity);
  auto producer = aio::create_task(kelmo_producer(queue));
  for (auto _ : state) benchmark::DoNotOptimize(co_await queue.get());
  state.SetItemsProcessed(state.iterations());
  producer.cancel();
  co_await producer.ref().wait_done();
}

using IntChannel = asio::experimental::channel<void(error_code, int)>;

awaitable<void> asio_producer(IntChannel& channel) {
  for (int i = 0;; ++i) {
    auto [ec] = co_await channel.async_send(error_code{}, i, asio::as_tuple(use_awaitable));
    if (ec) co_return;  // closed
  }
}

awaitable<void> asio_consumer(State& state, IntChannel& channel) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await channel.async_receive(use_awaitable));
  state.SetItemsProcessed(state.iterations());
  // Closing alone leaves a sender parked on a channel without a buffer; cancelling completes it.
  channel.close();
  channel.cancel();
}

void asio_queue(State& state, std::size_t capacity) {
  asio::io_context io;
  IntChannel channel(io, capacity);
  asio::co_spawn(io, asio_producer(channel), rethrow);
  run_asio(io, asio_consumer(state, channel));
}

// ---- async generator yield / next round trip ------------------------------------------------------

aio::AsyncGenerator<int> kelmo_counter() {
  for (int i = 0;; ++i) co_yield i;
}

aio::Coro<void> kelmo_generator(State& state) {
  auto counter = kelmo_counter();
  for (auto _ : state) {
    auto item = co_await counter.next();
    benchmark::DoNotOptimize(item);
  }
  co_await counter.aclose();
}

// Asio's own lazy generator coroutine, resumed from the consumer.
asio::experimental::coro<int> asio_counter(asio::any_io_executor) {
  for (int i = 0;; ++i) co_yield i;
}

awaitable<void> asio_coro_generator(State& state) {
  auto counter = asio_counter(co_await asio::this_coro::executor);
  for (auto _ : state) {
    auto item = co_await counter.async_resume(use_awaitable);
    benchmark::DoNotOptimize(item);
  }
}

// The same stream as a producer coroutine handing each item over a channel without a buffer.
void asio_channel_generator(State& state) { asio_queue(state, 0); }

// ---- to_thread round trip -----------------------------------------------------------------------------
// Dominated by the two thread wake-ups of each round trip, so it swings with the machine's load.

aio::Coro<void> kelmo_to_thread(State& state) {
  aio::get_running_loop().set_worker_threads(kWorkerThreads);
  aio::get_running_loop().worker_pool();  // start the threads before timing
  for (auto _ : state) {
    auto call = [] { return 1; };
    benchmark::DoNotOptimize(co_await aio::to_thread(std::move(call)));
  }
}

awaitable<int> asio_on_pool() { co_return 1; }

awaitable<void> asio_to_thread(State& state, asio::thread_pool& pool) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await asio::co_spawn(pool, asio_on_pool(), use_awaitable));
}

void asio_to_thread_bench(State& state) {
  asio::thread_pool pool(kWorkerThreads);
  asio::io_context io;
  run_asio(io, asio_to_thread(state, pool));
  pool.join();
}

// ---- registration and the ratio summary -------------------------------------------------------------

// A benchmark body run as the main coroutine of a fresh kelmo loop or Asio io_context.
template <aio::Coro<void> (*Body)(State&)>
void on_kelmo(State& state) {
  aio::run(Body(state));
}
template <awaitable<void> (*Body)(State&)>
void on_asio(State& state) {
  asio::io_context io;
  run_asio(io, Body(state));
}

void register_benchmarks() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("create_await/kelmo", on_kelmo<kelmo_create_await>);
  RegisterBenchmark("create_await/asio", on_asio<asio_create_await>);

  RegisterBenchmark("event_ping_pong/kelmo", on_kelmo<kelmo_ping_pong>);
  RegisterBenchmark("event_ping_pong/asio_timer", asio_ping_pong);
  RegisterBenchmark("event_ping_pong/asio_channel", asio_channel_ping_pong);

  RegisterBenchmark("await_chain_1000/kelmo", on_kelmo<kelmo_chain>);
  RegisterBenchmark("await_chain_1000/asio", on_asio<asio_chain>);

  RegisterBenchmark("lock_handoff/kelmo", on_kelmo<kelmo_lock_handoff>);
  RegisterBenchmark("lock_handoff/asio_channel", asio_lock_handoff);

  for (const std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
    const std::string op = "queue_cap" + std::to_string(capacity);
    RegisterBenchmark((op + "/kelmo").c_str(), [capacity](State& s) { aio::run(kelmo_queue(s, capacity)); });
    RegisterBenchmark((op + "/asio_channel").c_str(), [capacity](State& s) { asio_queue(s, capacity); });
  }

  RegisterBenchmark("generator_next/kelmo", on_kelmo<kelmo_generator>);
  RegisterBenchmark("generator_next/asio_coro", on_asio<asio_coro_generator>);
  RegisterBenchmark("generator_next/asio_channel", asio_channel_generator);

  RegisterBenchmark("to_thread/kelmo", on_kelmo<kelmo_to_thread>)->UseRealTime();
  RegisterBenchmark("to_thread/asio_pool", asio_to_thread_bench)->UseRealTime();
}

// The console output, followed by the kelmo / baseline ratio of each operation.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median_row = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median_row) || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string op = name.substr(0, slash);
      if (times_.find(op) == times_.end()) order_.emplace_back(run.family_index, op);
      const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto& times = times_[op][name.substr(slash + 1)];
      if (median_row) {
        times.median = ns;
      } else {
        times.samples.push_back(ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    auto& out = GetOutputStream();
    out << "\nkelmo::aio / plain Asio, real time per iteration (aim: ratio <= 2.0)\n";
    char line[160];
    std::sort(order_.begin(), order_.end());  // registration order, also with random interleaving
    for (const auto& [family, op] : order_) {
      const auto& impls = times_[op];
      const auto kelmo = impls.find("kelmo");
      if (kelmo == impls.end()) continue;
      const double ours = kelmo->second.value();
      for (const auto& [impl, times] : impls) {
        if (impl == "kelmo") continue;
        const double theirs = times.value();
        std::snprintf(line, sizeof line, "%-18s kelmo %10.1f ns   %-13s %10.1f ns   ratio %5.2f%s\n", op.c_str(), ours,
                      impl.c_str(), theirs, ours / theirs, ours > 2 * theirs ? "  > 2x" : "");
        out << line;
      }
    }
    ConsoleReporter::Finalize();
  }

 private:
  // Nanoseconds per iteration of one benchmark: the library's median over repetitions when it
  // reported one (it may report aggregates only), else the median of the runs seen.
  struct Times {
    std::vector<double> samples;
    std::optional<double> median;
    [[nodiscard]] double value() const {
      if (median) return *median;
      auto sorted = samples;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t n = sorted.size();
      return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
  };

  std::vector<std::pair<std::int64_t, std::string>> order_;
  std::map<std::string, std::map<std::string, Times>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
