// Loopback HTTPS: requests per second and first-byte latency of small streamed responses, with and
// without connection reuse. Client and test server share one event loop, as in the tests.

#include <benchmark/benchmark.h>

#include <chrono>
#include <kelmo/aio.hpp>

#include "core/gateway/https_client.hpp"
#include "support/tls_gateway.hpp"

namespace {

using kelmo::core::gateway::HttpsClient;
using kelmo::core::gateway::HttpsRequest;
using kelmo::testing::Reply;
using kelmo::testing::TlsGateway;
namespace aio = kelmo::aio;

// Gateway and client live for the whole benchmark run, so with reuse later iterations can take an
// idle connection left by earlier ones.
aio::Coro<void> exchange_loop(benchmark::State* state, bool reuse) {
  TlsGateway gateway;
  gateway.set_default_reply(Reply::event_stream({"data: {\"delta\":\"Hello\"}\n\n", "data: {\"delta\":\" there\"}\n\n",
                                                 "data: [DONE]\n\n"}));
  auto options = gateway.client_options();
  // Zero idle connections per host keeps none pooled, so every request opens a fresh TLS
  // connection.
  if (!reuse) options.max_idle_per_host = 0;
  HttpsClient client(options);
  double first_byte_seconds = 0;
  for (auto _ : *state) {
    HttpsRequest request{.method = "POST",
                         .url = gateway.url("/llm/v1/chat/completions"),
                         .headers = {{"Authorization", "Bearer bench"}},
                         .body = boost::json::object{{"stream", true}}};
    auto start = std::chrono::steady_clock::now();
    auto response = co_await client.send(std::move(request));
    auto first = co_await response.next_chunk();
    // Accumulates send plus first chunk only; the remaining chunks are drained below so the stream
    // ends before the next request.
    first_byte_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(first);
    while (auto chunk = co_await response.next_chunk()) benchmark::DoNotOptimize(chunk);
  }
  // kIsRate divides the iteration count by elapsed time, wall time here because of UseRealTime.
  state->counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state->iterations()), benchmark::Counter::kIsRate);
  // kAvgIterations divides the summed microseconds by iterations, e.g. 3000 us over 10 iterations
  // reports 300 us.
  state->counters["first_byte_us"] = benchmark::Counter(first_byte_seconds * 1e6, benchmark::Counter::kAvgIterations);
}

// aio::run drives the coroutine to completion; Arg(1) means reuse and Arg(0) means none.
void BM_StreamedExchange(benchmark::State& state) { aio::run(exchange_loop(&state, state.range(0) != 0)); }
BENCHMARK(BM_StreamedExchange)->ArgName("reuse")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
