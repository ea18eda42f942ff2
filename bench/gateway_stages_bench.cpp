// Library-added latency of the gateway stages: the time from the moment the chunk that completes a
// frame is handed out to the moment that frame reaches the stage's consumer, as p50 and p99 over
// 1,000 stage streams. Each case runs twice: over the scripted fake transport (the chunk hook marks
// the moment; this is the stage's own share) and over loopback TLS through HttpxGatewayTransport
// (the gateway stalls before the completing chunk and the bench releases it, marking the moment).
//
// A case names how to start one stage stream over a given transport and which frame completes:
//
//   const bool registered = register_latency_case<TextStageFrame>({
//       .name = "llm_text_delta",
//       .start = [](Transport transport, Signal signal) {
//         auto stage = std::make_shared<GatewayLlmStage>("bench-key", LlmConfig{.model = "m"}, transport);
//         return stage->generate(messages, std::move(signal), std::nullopt);
//       },
//       .chunks = {"data: {...}\n\n", "data: [DONE]\n\n"},
//       .completing_chunk = 0,
//       .is_measured = [](const TextStageFrame& frame) { return frame.envelope().partial(); }});

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kelmo/aio.hpp>

#include "core/gateway/base64.hpp"
#include "core/gateway/transport.hpp"
#include "core/protocols/frames.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/stages.hpp"
#include "support/scripted_transport.hpp"
#include "support/speech_audio.hpp"
#include "support/tls_gateway.hpp"

namespace {

namespace aio = kelmo::aio;
namespace gw = kelmo::core::gateway;
using kelmo::Bytes;
using kelmo::core::runtime::CancellationScope;
using kelmo::testing::ScriptedReply;
using kelmo::testing::ScriptedTransport;
using kelmo::testing::TlsGateway;
using Clock = std::chrono::steady_clock;

using Transport = std::shared_ptr<gw::GatewayTransport>;
using Signal = std::shared_ptr<kelmo::CancellationSignal>;

constexpr int STREAMS_PER_RUN = 1000;

template <class Frame>
struct LatencyCase {
  std::string name;
  // One stage stream over `transport`, not yet started.
  std::function<aio::AsyncGenerator<Frame>(Transport, Signal)> start;
  // The body of the 200 event-stream answer, chunk by chunk.
  std::vector<std::string> chunks;
  // The index in `chunks` of the chunk that completes the measured frame.
  std::size_t completing_chunk;
  // The measured frame: the first one for which this holds.
  std::function<bool(const Frame&)> is_measured;
};

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Reads one stage stream to its end; notes when the measured frame arrived. False on a failure.
template <class Frame>
aio::Coro<bool> consume(std::shared_ptr<const LatencyCase<Frame>> c, aio::AsyncGenerator<Frame> stream,
                        std::shared_ptr<std::optional<Clock::time_point>> arrived) {
  try {
    while (auto frame = co_await stream.next()) {
      if (!*arrived && c->is_measured(*frame)) *arrived = Clock::now();
    }
  } catch (const std::exception&) {
    co_return false;
  }
  co_return arrived->has_value();
}

template <class Frame>
aio::Coro<void> over_fake(benchmark::State* state, std::shared_ptr<const LatencyCase<Frame>> c) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto handed_out = std::make_shared<Clock::time_point>();
  ScriptedReply reply = ScriptedReply::event_stream(c->chunks);
  reply.on_chunk([handed_out, completing = c->completing_chunk](std::size_t index, const Bytes&) {
    if (index == completing) *handed_out = Clock::now();
  });
  transport->set_default(reply);
  std::vector<double> samples;
  for (auto _ : *state) {
    transport->clear_records();
    auto scope = std::make_shared<CancellationScope>();
    auto arrived = std::make_shared<std::optional<Clock::time_point>>();
    const bool measured = co_await consume(c, c->start(transport, scope), arrived);
    if (!measured) {
      state->SkipWithError("the stream failed or never gave the measured frame");
      break;
    }
    samples.push_back(microseconds(**arrived - *handed_out));
  }
  report(*state, std::move(samples));
}

template <class Frame>
aio::Coro<void> over_tls(benchmark::State* state, std::shared_ptr<const LatencyCase<Frame>> c) {
  TlsGateway gateway;
  const auto options = gateway.client_options();
  auto transport = std::make_shared<gw::HttpxGatewayTransport>(gw::HttpxGatewayTransport::Options{
      .client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
  std::vector<double> samples;
  for (auto _ : *state) {
    auto release = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    kelmo::testing::Reply reply(200);
    reply.header("Content-Type", "text/event-stream").head();
    for (std::size_t i = 0; i < c->chunks.size(); ++i) {
      if (i == c->completing_chunk) reply.stall(release, reached);
      reply.chunk(c->chunks[i]);
    }
    gateway.enqueue(std::move(reply));
    auto scope = std::make_shared<CancellationScope>();
    auto arrived = std::make_shared<std::optional<Clock::time_point>>();
    auto consumer = aio::create_task(consume(c, c->start(transport, scope), arrived));
    co_await reached->wait();
    co_await aio::sleep(200e-6);  // the consumer takes in what came before the stall
    const Clock::time_point released = Clock::now();
    release->set();
    const bool measured = co_await consumer;
    if (!measured) {
      state->SkipWithError("the stream failed or never gave the measured frame");
      break;
    }
    samples.push_back(microseconds(**arrived - released));
  }
  co_await transport->aclose();
  report(*state, std::move(samples));
}

// Registers the case over both transports. Returns true, so a case can be one namespace-scope constant.
template <class Frame>
[[maybe_unused]] bool register_latency_case(LatencyCase<Frame> latency_case) {
  auto c = std::make_shared<const LatencyCase<Frame>>(std::move(latency_case));
  benchmark::RegisterBenchmark(("StageLatency/" + c->name + "/fake").c_str(),
                               [c](benchmark::State& state) { aio::run(over_fake<Frame>(&state, c)); })
      ->Iterations(STREAMS_PER_RUN)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("StageLatency/" + c->name + "/tls").c_str(),
                               [c](benchmark::State& state) { aio::run(over_tls<Frame>(&state, c)); })
      ->Iterations(STREAMS_PER_RUN)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  return true;
}

// Cases follow, one per stage (language model, speech recognition, speech synthesis).

// ---------------------------------------------------------------------------------------------------
// Language model

std::vector<kelmo::core::protocols::StageMessage> llm_bench_messages() {
  return {kelmo::core::protocols::StageMessage({.role = "user", .content = "Tell me something."})};
}

aio::AsyncGenerator<kelmo::core::protocols::TextStageFrame> llm_bench_stream(Transport transport, Signal signal) {
  auto stage = std::make_shared<kelmo::core::stages::gateway::GatewayLlmStage>(
      "bench-key", kelmo::LlmConfig{.model = "m"}, std::move(transport));
  return stage->generate(llm_bench_messages(), std::move(signal), std::nullopt);
}

std::string llm_text_event(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"},\"finish_reason\":null}]}\n\n";
}

std::string llm_fragment_event(const std::string& fragment) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + fragment + "]},\"finish_reason\":null}]}\n\n";
}

const std::string LLM_STOP_EVENT = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
const std::string LLM_TOOL_CALLS_EVENT = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
const std::string LLM_DONE_EVENT = "data: [DONE]\n\n";

[[maybe_unused]] const bool llm_text_delta = register_latency_case<kelmo::core::protocols::TextStageFrame>({
    .name = "llm_text_delta",
    .start = llm_bench_stream,
    .chunks = {llm_text_event("Hello"), llm_text_event(" world"), LLM_STOP_EVENT, LLM_DONE_EVENT},
    .completing_chunk = 1,
    .is_measured = [](const kelmo::core::protocols::TextStageFrame& frame) { return frame.text() == " world"; }});

[[maybe_unused]] const bool llm_tool_call = register_latency_case<kelmo::core::protocols::TextStageFrame>({
    .name = "llm_tool_call",
    .start = llm_bench_stream,
    .chunks = {llm_fragment_event(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\":"}})"),
               llm_fragment_event(R"({"index":0,"function":{"arguments":"1}"}})"), LLM_TOOL_CALLS_EVENT,
               LLM_DONE_EVENT},
    .completing_chunk = 3,
    .is_measured = [](const kelmo::core::protocols::TextStageFrame& frame) { return frame.tool_call().has_value(); }});

// Mapping cost per chunk: one whole reply of `chunks` events per iteration, all in memory. The
// per_chunk counter is the time per event; it should not grow with the reply's length.
std::vector<std::string> llm_text_reply(std::size_t chunks) {
  std::vector<std::string> events;
  events.reserve(chunks + 2);
  for (std::size_t i = 0; i < chunks; ++i) events.push_back(llm_text_event("word "));
  events.push_back(LLM_STOP_EVENT);
  events.push_back(LLM_DONE_EVENT);
  return events;
}

std::vector<std::string> llm_tool_reply(std::size_t fragments) {
  std::vector<std::string> events;
  events.reserve(fragments + 3);
  events.push_back(llm_fragment_event(R"({"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"["}})"));
  for (std::size_t i = 1; i < fragments; ++i) {
    events.push_back(llm_fragment_event(R"({"index":0,"function":{"arguments":"1,"}})"));
  }
  events.push_back(LLM_TOOL_CALLS_EVENT);
  events.push_back(LLM_DONE_EVENT);
  return events;
}

aio::Coro<void> llm_mapping_run(benchmark::State* state, std::vector<std::string> events) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->set_default(ScriptedReply::event_stream(events));
  for (auto _ : *state) {
    transport->clear_records();
    std::size_t frames = 0;
    bool failed = false;
    try {
      auto stream = llm_bench_stream(transport, std::make_shared<CancellationScope>());
      while (auto frame = co_await stream.next()) ++frames;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed || frames == 0) {
      state->SkipWithError("the reply failed");
      break;
    }
    benchmark::DoNotOptimize(frames);
  }
  state->counters["per_chunk"] = benchmark::Counter(static_cast<double>(events.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_LlmMappingText(benchmark::State& state) {
  aio::run(llm_mapping_run(&state, llm_text_reply(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_LlmMappingText)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LlmMappingToolCall(benchmark::State& state) {
  aio::run(llm_mapping_run(&state, llm_tool_reply(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_LlmMappingToolCall)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------
// Speech recognition: the done event's chunk to the final frame.

// Half a second of 16 kHz mono in 20 ms chunks, at the configured rate: nothing is resampled.
const std::vector<kelmo::AudioChunk> ASR_UTTERANCE =
    kelmo::testing::split_chunks(kelmo::testing::white_noise_pcm(0.5, 16000, -30), 16000, 1, 20);

aio::AsyncGenerator<kelmo::AudioChunk> utterance(std::vector<kelmo::AudioChunk> chunks) {
  for (kelmo::AudioChunk& chunk : chunks) co_yield std::move(chunk);
}

aio::AsyncGenerator<kelmo::core::protocols::TextStageFrame> transcribe_one(Transport transport, Signal signal) {
  const auto stage = std::make_shared<kelmo::core::stages::gateway::GatewayAsrStage>(
      "bench-key", kelmo::AsrConfig{.model = "asr-1", .sample_rate = 16000}, std::move(transport));
  return stage->transcribe(utterance(ASR_UTTERANCE), std::move(signal));
}

const bool asr_latency = register_latency_case<kelmo::core::protocols::TextStageFrame>({
    .name = "asr_final_text",
    .start = transcribe_one,
    .chunks = {"data: {\"type\":\"transcript.text.delta\",\"delta\":\"Open the\"}\n\n",
               "data: {\"type\":\"transcript.text.delta\",\"delta\":\" window\"}\n\n",
               "data: {\"type\":\"transcript.text.done\",\"text\":\"Open the window.\"}\n\n",
               "data: [DONE]\n\n"},
    .completing_chunk = 2,
    .is_measured = [](const kelmo::core::protocols::TextStageFrame& frame) { return frame.envelope().final(); }});

// ---------------------------------------------------------------------------------------------------
// Speech synthesis: the done event's chunk to the final frame, and the whole mapping's throughput.

aio::AsyncGenerator<std::string> one_sentence(std::string sentence) { co_yield std::move(sentence); }

aio::AsyncGenerator<kelmo::core::protocols::AudioStageFrame> synthesize_one(Transport transport, Signal signal) {
  const auto stage = std::make_shared<kelmo::core::stages::gateway::GatewayTtsStage>(
      "bench-key", kelmo::TtsConfig{.model = "speech-1"}, std::move(transport));
  return stage->synthesize(one_sentence("Hello there."), std::move(signal));
}

// The event of a delta of `bytes` bytes of PCM.
std::string tts_delta(std::size_t bytes) {
  std::vector<std::byte> pcm(bytes);
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::byte>(i * 131 + 7);
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + gw::base64_encode(pcm) + "\"}\n\n";
}

const std::string TTS_DONE = "data: {\"type\":\"speech.audio.done\"}\n\n";

const bool tts_latency = register_latency_case<kelmo::core::protocols::AudioStageFrame>({
    .name = "tts_final_audio",
    .start = synthesize_one,
    .chunks = {tts_delta(960), tts_delta(960), TTS_DONE},  // 20 ms deltas at 24 kHz
    .completing_chunk = 2,
    .is_measured = [](const kelmo::core::protocols::AudioStageFrame& frame) { return frame.envelope.final(); }});

// One item's answer of about 4 MB of base64 text in deltas of `delta_bytes` PCM bytes, read in
// 16 KiB chunks; counted in MB/s of base64 text.
aio::Coro<void> tts_throughput(benchmark::State* state, std::size_t delta_bytes) {
  const std::string event = tts_delta(delta_bytes);
  const std::size_t base64_per_delta = (delta_bytes + 2) / 3 * 4;
  const std::size_t deltas = std::max<std::size_t>(1, (std::size_t{4} << 20) / base64_per_delta);
  std::string body;
  body.reserve(deltas * event.size() + TTS_DONE.size());
  for (std::size_t i = 0; i < deltas; ++i) body += event;
  body += TTS_DONE;
  ScriptedReply reply(200);
  reply.header("Content-Type", "text/event-stream");
  for (std::size_t at = 0; at < body.size(); at += 16384) reply.chunk(std::string_view(body).substr(at, 16384));
  auto transport = std::make_shared<ScriptedTransport>();
  transport->set_default(reply);
  std::size_t frames = 0;
  for (auto _ : *state) {
    transport->clear_records();
    auto stream = synthesize_one(transport, std::make_shared<CancellationScope>());
    while (auto frame = co_await stream.next()) ++frames;
  }
  if (frames != deltas * static_cast<std::size_t>(state->iterations())) state->SkipWithError("the mapping did not give one frame per delta");
  state->counters["base64_MB"] = benchmark::Counter(
      static_cast<double>(base64_per_delta * deltas) * static_cast<double>(state->iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_TtsDeltaThroughput(benchmark::State& state) {
  aio::run(tts_throughput(&state, static_cast<std::size_t>(state.range(0))));
}
// One second of 24 kHz mono S16LE, and 20 ms of it.
BENCHMARK(BM_TtsDeltaThroughput)->Arg(48000)->Arg(960)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
