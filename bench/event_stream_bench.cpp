// Reading an event-stream body must cost time linear in its bytes, however it is cut into chunks:
// compare the time per byte (bytes_per_second) of 1 MiB and 10 MiB bodies, each in 1-byte and
// 16 KiB chunks, for the decoder alone and for the whole asynchronous reader.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/gateway/event_stream.hpp"
#include "kelmo/aio.hpp"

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
  const auto bytes = std::as_bytes(std::span(body.data(), body.size()));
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

// The whole reader as the gateway stages use it: chunks arrive from an asynchronous stream, each
// one a buffer of its own.
kelmo::aio::AsyncGenerator<kelmo::Bytes> chunks_of(const std::string& body, std::size_t chunk_size) {
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    kelmo::Bytes chunk(std::as_bytes(std::span(body.data() + at, std::min(chunk_size, body.size() - at))));
    co_yield std::move(chunk);
  }
}

kelmo::aio::Coro<std::size_t> count_items(const std::string& body, std::size_t chunk_size) {
  auto items = kelmo::core::gateway::read_event_stream_data(chunks_of(body, chunk_size), "tts");
  std::size_t count = 0;
  while (auto item = co_await items.next()) ++count;
  co_return count;
}

void read_event_stream(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::size_t chunk_size = static_cast<std::size_t>(state.range(1));
  const std::string body = make_body(size);
  for (auto _ : state) benchmark::DoNotOptimize(kelmo::aio::run(count_items(body, chunk_size)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void sizes_and_chunks(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"MiB", "chunk"})->Unit(benchmark::kMillisecond);
  for (const std::int64_t chunk : {1, 16384}) {
    for (const std::int64_t mebibytes : {1, 10}) bench->Args({mebibytes, chunk});
  }
}

BENCHMARK(read_body)->Apply(sizes_and_chunks);

BENCHMARK(read_event_stream)->Apply(sizes_and_chunks);

}  // namespace

BENCHMARK_MAIN();
