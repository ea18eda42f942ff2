// Reading an event-stream body must cost time linear in its bytes, however it is cut into chunks:
// compare the time per byte of 1 MiB and 10 MiB bodies, each in 1-byte and 16 KiB chunks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/gateway/event_stream.hpp"

namespace {

using kelmo::core::gateway::EventStreamDecoder;

// A body of about `size` bytes of audio-delta events with some non-ASCII text mixed in.
std::string make_body(std::size_t size) {
  std::string body;
  body.reserve(size + 4096);
  const std::string audio(1024, 'Q');
  std::size_t n = 0;
  while (body.size() < size) {
    body += "event: delta\n";
    body += (n++ % 4 == 0) ? "data: {\"text\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb5\"}\r\n"
                           : "data: {\"audio\":\"" + audio + "\"}\r\n";
    body += "\n";
  }
  return body;
}

void read_body(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::size_t chunk_size = static_cast<std::size_t>(state.range(1));
  const std::string body = make_body(size);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  std::vector<std::string> items;
  for (auto _ : state) {
    EventStreamDecoder decoder;
    std::size_t count = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
      decoder.feed(bytes.subspan(at, std::min(chunk_size, bytes.size() - at)), items);
      count += items.size();
      items.clear();
    }
    if (decoder.finish()) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

BENCHMARK(read_body)
    ->ArgNames({"MiB", "chunk"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({1, 16384})
    ->Args({10, 16384})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
