/*
 * Tests the gateway speech-to-text stage from audio in to text frames out. The stage collects
 * chunks from a generator, checks their format, resamples mono audio at another rate, sends one
 * multipart upload, and maps the event-stream answer into partial and final frames. Most tests run
 * over a ScriptedTransport, which records requests and replays scripted replies; the last runs
 * over a real loopback TLS gateway. drain turns each frame stream into checked description lines
 * plus an ending label. audio_of logs how far the stage read the audio and how that stream ended,
 * so tests can see when the stage stopped reading.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio/resampling.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/transport.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/detail.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/scripted_transport.hpp"
#include "support/stage_outcomes.hpp"
#include "support/speech_audio.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::stages::gateway {
namespace {

namespace gw = core::gateway;
using testing::ending_of;
using protocols::TextStageFrame;
using runtime::CancellationScope;
using testing::ScriptedReply;
using testing::ScriptedTransport;

// Base text of every failed ending. Cases below append " with status N", ": <error type>" and "
// #<trace id>" when the failure carries them.
const std::string FAILED = "Gateway request failed";
const std::string MODEL = "whisper-test";

// Frames one payload as a server-sent event: a "data: " prefix and a blank line after it.
std::string line(const std::string& payload) { return "data: " + payload + "\n\n"; }
// The text is spliced in without JSON escaping, so callers pass only text with no quotes or
// backslashes. The mapping test shows deltas accumulate: "Hel" then "lo" gives the partial
// "Hello".
std::string delta(const std::string& text) { return line(R"({"type":"transcript.text.delta","delta":")" + text + "\"}"); }
// Carries the whole final transcript, which replaces the accumulated deltas rather than extending
// them, e.g. deltas "Hel", "lo" then done "Hello there." gives the final "Hello there.".
std::string done(const std::string& text) { return line(R"({"type":"transcript.text.done","text":")" + text + "\"}"); }
// Stream terminator. The stage requires it after the final event and treats anything after it as a
// violation.
const std::string DONE = line("[DONE]");


// Each frame as "<sequence> partial|final <text>"; checks what every frame of one stream shares.
std::vector<std::string> described(const std::vector<TextStageFrame>& frames) {
  std::vector<std::string> lines;
  for (const TextStageFrame& frame : frames) {
    const protocols::FrameEnvelope& envelope = frame.envelope();
    EXPECT_EQ(envelope.kind(), "asr");
    // Every frame must share the first frame's stream id, so one transcribe call yields exactly
    // one stream.
    EXPECT_EQ(envelope.stream_id(), frames[0].envelope().stream_id());
    // rfind at position 0 tests for a prefix only.
    EXPECT_EQ(envelope.stream_id().rfind("gateway-asr-", 0), 0u);
    EXPECT_EQ(envelope.turn_id(), std::nullopt);
    // Each frame is exactly one of partial or final, never both or neither.
    EXPECT_NE(envelope.partial(), envelope.final());
    EXPECT_EQ(frame.tool_call(), std::nullopt);
    // A frame without a sequence prints as -1, so a missing sequence shows up as a mismatch in the
    // compared lines.
    lines.push_back(std::to_string(envelope.sequence().value_or(-1)) + (envelope.final() ? " final " : " partial ") +
                    frame.text());
  }
  return lines;
}

// Result of one drained stream: its frame lines and an ending label, compared below against "end",
// "cancelled" or a failure message.
struct Transcribed {
  std::vector<std::string> frames;
  std::string ending;
};

// Catches whatever ends the stream, including cancellation of the task running it. The frames
// received before a failure are still returned alongside its ending.
aio::Coro<Transcribed> drain(aio::AsyncGenerator<TextStageFrame> stream) {
  std::vector<TextStageFrame> frames;
  std::exception_ptr failure;
  try {
    while (auto frame = co_await stream.next()) frames.push_back(std::move(*frame));
  } catch (...) {
    failure = std::current_exception();
  }
  // described runs its per-frame EXPECT checks here, once the stream is over.
  Transcribed transcribed{described(frames), ending_of(failure)};
  co_return transcribed;
}

// What became of an audio stream: chunks taken by the stage, and how the stream ended ("open", "end",
// or "closed" when the stage closed it while it waited at a chunk).
struct AudioLog {
  // Counted before each yield, so a chunk counts as taken as soon as the stage asks for it.
  std::size_t taken = 0;
  std::string ending = "open";
};

// Yields `chunks`; `before(i)` runs as chunk i is taken, `at_end` is set as the last step begins.
aio::AsyncGenerator<AudioChunk> audio_of(std::vector<AudioChunk> chunks, std::shared_ptr<AudioLog> log,
                                         std::function<void(std::size_t)> before = nullptr,
                                         std::shared_ptr<aio::Event> at_end = nullptr) {
  // Holds an exception delivered at the suspended co_yield, which is how the stage's close reaches
  // this generator.
  std::exception_ptr exit;
  try {
    for (AudioChunk& chunk : chunks) {
      // before receives the count of chunks already taken. For example, before(1) runs as the
      // second chunk is requested.
      if (before) before(log->taken);
      ++log->taken;
      co_yield std::move(chunk);
    }
  } catch (...) {
    exit = std::current_exception();
  }
  if (exit) {
    co_await aio::sleep(0);  // a clean-up that awaits
    log->ending = "closed";
    // Rethrown once the log is updated, so the generator ends with the exception. Otherwise
    // control would fall through and overwrite ending with "end".
    std::rethrow_exception(exit);
  }
  // Reached only after the last chunk was yielded and the stage asked for more, so at that moment
  // the stage holds the whole utterance.
  if (at_end) at_end->set();
  log->ending = "end";
}

// `size` bytes counting up from `seed`, so joined chunks show their order.
Bytes pcm(std::size_t size, int seed = 1) {
  std::vector<std::byte> data(size);
  // Byte i is seed + i, truncated to a byte; e.g. pcm(4, 9) is 9, 10, 11, 12. A joined upload
  // therefore exposes any reordered or dropped chunk.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>(seed + static_cast<int>(i));
  return Bytes(std::move(data));
}

// The defaults match the stage's configured 16000 Hz mono input built by stage_over, so a plain
// chunk(...) needs no resampling.
AudioChunk chunk(Bytes data, int sample_rate = 16000, int channels = 1, std::string format = "pcm_s16le") {
  return AudioChunk{.data = std::move(data), .sample_rate = sample_rate, .channels = channels, .format = std::move(format)};
}

// Concatenates raw bytes in chunk order. This is the expected upload body whenever no resampling
// happens.
Bytes joined(const std::vector<AudioChunk>& chunks) {
  std::vector<std::byte> all;
  for (const AudioChunk& c : chunks) all.insert(all.end(), c.data.begin(), c.data.end());
  return Bytes(std::move(all));
}

// sample_rate is the rate the stage uploads at; every test keeps the default 16000.
std::shared_ptr<GatewayAsrStage> stage_over(std::shared_ptr<gw::GatewayTransport> transport, int sample_rate = 16000) {
  return std::make_shared<GatewayAsrStage>("test-key", AsrConfig{.model = MODEL, .sample_rate = sample_rate},
                                           std::move(transport));
}

// Every request gets the same event-stream reply carrying trace id "t-asr", which appears in
// failure endings as " #t-asr".
std::shared_ptr<ScriptedTransport> answering(std::vector<std::string> events = {done("ok"), DONE}) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->set_default(ScriptedReply::event_stream(events).header("corvane-trace-id", "t-asr"));
  return transport;
}

// Runs one whole transcription to completion on a fresh stage with a scope that is never
// cancelled. log is passed in so the caller can inspect it afterwards.
Transcribed transcribe(const std::shared_ptr<gw::GatewayTransport>& transport, std::vector<AudioChunk> chunks,
                       std::shared_ptr<AudioLog> log = std::make_shared<AudioLog>()) {
  auto stage = stage_over(transport);
  return aio::run(drain(stage->transcribe(audio_of(std::move(chunks), std::move(log)),
                                          std::make_shared<CancellationScope>())));
}

// The five fields of an upload at `sample_rate` with `channels`, in sending order.
std::vector<std::pair<std::string, std::string>> fields(int sample_rate, int channels) {
  // Compared as an ordered vector, so the stage must send the fields in exactly this order.
  // sample_rate is the rate after any resampling.
  return {{"model", MODEL},
          {"stream", "true"},
          {"audio_format", "pcm"},
          {"sample_rate", std::to_string(sample_rate)},
          {"channels", std::to_string(channels)}};
}

// ---------------------------------------------------------------------------------------------------
// Collection and upload

TEST(GatewayAsrStage, CollectsTheWholeUtteranceOrRefusesItBeforeSending) {
  struct Case {
    const char* name;
    std::vector<AudioChunk> chunks;
    // Also absent when the audio must be refused; in that case no request reaches the transport.
    std::optional<int> channels_sent;  // absent: the call fails and nothing is sent
    std::size_t taken;                 // chunks the stage took before it stopped reading
  };
  // The taken counts show where the checks fire. A malformed chunk stops reading at that chunk: in
  // "odd mono length", the 3-byte second chunk is not whole 2-byte samples, so taken is 2. In "two
  // channels, two bytes over", 6 bytes exceed one 4-byte stereo frame, so taken is 1. Zero or
  // negative channels are refused even with no bytes. Stereo at 48000 Hz passes every per-chunk
  // check, so both chunks are read, but it is refused before sending because only mono is
  // resampled. With no chunk at all, the stage fails after the stream ends.
  const std::vector<Case> cases = {
      {"mono at the configured rate", {chunk(pcm(4, 1)), chunk(pcm(6, 9)), chunk(pcm(2, 40))}, 1, 3},
      {"two channels at the configured rate", {chunk(pcm(8), 16000, 2), chunk(pcm(4, 50), 16000, 2)}, 2, 2},
      {"empty chunk passes", {chunk(pcm(4)), chunk(Bytes()), chunk(pcm(2, 7))}, 1, 3},
      {"only empty chunks", {chunk(Bytes()), chunk(Bytes())}, 1, 2},
      {"two channels at another rate", {chunk(pcm(8), 48000, 2), chunk(pcm(8), 48000, 2)}, std::nullopt, 2},
      {"odd mono length", {chunk(pcm(4)), chunk(pcm(3)), chunk(pcm(4))}, std::nullopt, 2},
      {"two channels, two bytes over whole frames", {chunk(pcm(6), 16000, 2), chunk(pcm(4), 16000, 2)}, std::nullopt,
       1},
      {"no chunk", {}, std::nullopt, 0},
      {"later chunk at another rate", {chunk(pcm(4)), chunk(pcm(4), 8000), chunk(pcm(4))}, std::nullopt, 2},
      {"later chunk with other channels", {chunk(pcm(4)), chunk(pcm(4), 16000, 2), chunk(pcm(4))}, std::nullopt, 2},
      {"another format", {chunk(pcm(4)), chunk(pcm(4), 16000, 1, "pcm_f32le"), chunk(pcm(4))}, std::nullopt, 2},
      {"zero channels", {chunk(pcm(4), 16000, 0), chunk(pcm(4))}, std::nullopt, 1},
      {"zero channels, no bytes", {chunk(Bytes(), 16000, 0), chunk(pcm(4))}, std::nullopt, 1},
      {"negative channels", {chunk(pcm(4), 16000, -1), chunk(pcm(4))}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    auto transport = answering();
    auto log = std::make_shared<AudioLog>();
    const Transcribed got = transcribe(transport, c.chunks, log);
    // Shows exactly where the stage stopped reading.
    EXPECT_EQ(log->taken, c.taken) << c.name;
    // Read to its end, or closed where the stage stopped reading.
    EXPECT_EQ(log->ending, c.taken == c.chunks.size() ? "end" : "closed") << c.name;
    if (!c.channels_sent) {
      // The failure comes before any request, so no trace id is appended to it.
      EXPECT_EQ(got.ending, FAILED) << c.name << ": no trace id";
      EXPECT_TRUE(got.frames.empty()) << c.name;
      EXPECT_TRUE(transport->requests().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.ending, "end") << c.name;
    // The default answer yields one final frame, "ok", with sequence 0.
    EXPECT_EQ(got.frames, std::vector<std::string>{"0 final ok"}) << c.name;
    ASSERT_EQ(transport->requests().size(), 1u) << c.name;
    const gw::GatewayRequest& request = transport->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, gw::gateway_url(gw::ASR_PATH));
    // The upload is multipart, so the bearer headers are built without a JSON content type.
    EXPECT_EQ(request.headers, gw::bearer_headers("test-key", {.json_content = false}));
    const auto& body = std::get<gw::MultipartBody>(request.body);
    // The uploaded rate is the configured 16000; the channel count is the one the chunks declared.
    EXPECT_EQ(body.fields, fields(16000, *c.channels_sent)) << c.name;
    // The file is the exact concatenation of the chunks; empty chunks add no bytes.
    EXPECT_EQ(body.file, (gw::MultipartFile{.field_name = "file",
                                            .filename = "audio.pcm",
                                            .content_type = "application/octet-stream",
                                            .data = joined(c.chunks)}))
        << c.name;
  }
}

TEST(GatewayAsrStage, MonoAtAnotherRateIsResampledToTheConfiguredRate) {
  // 22050 Hz mono noise, split into chunks at that rate.
  const std::vector<AudioChunk> chunks = testing::split_chunks(testing::white_noise_pcm(0.25, 22050, -20), 22050, 1, 20);
  auto transport = answering();
  const Transcribed got = transcribe(transport, chunks);
  EXPECT_EQ(got.ending, "end");
  ASSERT_EQ(transport->requests().size(), 1u);
  const auto& body = std::get<gw::MultipartBody>(transport->requests()[0].body);
  EXPECT_EQ(body.fields, fields(16000, 1));
  // The expected upload is the library resampler applied to the same chunks, so the stage must
  // resample with it and report the configured rate in the fields.
  EXPECT_EQ(body.file.data, joined(audio::resample_pcm_s16le(chunks, 16000)));
}

// Refused before any resampling: a chunk declared at a tiny rate would be upsampled without bound.
TEST(GatewayAsrStage, AChunkAtARateNoDeviceHasIsRefusedBeforeResampling) {
  struct Case {
    int rate;
    bool accepted;
  };
  // Rates 4000 and 768000 are accepted and the values one step outside are refused, so the
  // accepted range is inclusive at both ends.
  const Case cases[] = {{3999, false}, {4000, true}, {768000, true}, {768001, false}};
  for (const Case& c : cases) {
    // Two chunks at the same rate: 4000 must be upsampled to 16000, and 768000 downsampled.
    const std::vector<AudioChunk> chunks = {chunk(pcm(8), c.rate), chunk(pcm(8, 20), c.rate)};
    auto transport = answering();
    const Transcribed got = transcribe(transport, chunks);
    if (!c.accepted) {
      EXPECT_EQ(got.ending, FAILED) << c.rate << " Hz";
      EXPECT_TRUE(transport->requests().empty()) << c.rate << " Hz";
      continue;
    }
    EXPECT_EQ(got.ending, "end") << c.rate << " Hz";
    ASSERT_EQ(transport->requests().size(), 1u) << c.rate << " Hz";
    const auto& body = std::get<gw::MultipartBody>(transport->requests()[0].body);
    EXPECT_EQ(body.fields, fields(16000, 1)) << c.rate << " Hz";
    EXPECT_EQ(body.file.data, joined(audio::resample_pcm_s16le(chunks, 16000))) << c.rate << " Hz";
  }
}

// Calls the collection step directly. One 3-byte mono chunk is not a whole number of samples, so
// collection fails before any request exists.
TEST(GatewayAsrStage, FailuresOfTheCollectionCarryTheProviderAlone) {
  auto scope = std::make_shared<CancellationScope>();
  std::vector<AudioChunk> chunks = {chunk(pcm(3))};
  std::exception_ptr failure;
  try {
    // The third argument is the target rate that collection works toward.
    aio::run(detail::collect_asr_audio(audio_of(std::move(chunks), std::make_shared<AudioLog>()), scope, 16000));
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  // A failure of any other type escapes this try, and gtest reports it as a test failure.
  try {
    std::rethrow_exception(failure);
  } catch (const GatewayError& e) {
    EXPECT_EQ(e.provider(), "asr");
    EXPECT_EQ(e.status_code(), std::nullopt);
    EXPECT_EQ(e.trace_id(), std::nullopt);
    // A refused chunk has no underlying cause; the error names only the provider.
    EXPECT_EQ(e.cause(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------
// Mapping of the answer

TEST(GatewayAsrStage, MapsTranscriptEventsThroughTheStateTable) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> frames;
    std::string ending;
  };
  // Protocol violations carry no detail, only the trace id of the reply.
  const std::string violation = FAILED + " #t-asr";
  // An error object in place of a transcript event.
  const std::string quota = line(R"({"error":{"type":"quota"}})");
  // Sequences count emitted frames from 0. An empty delta still emits a frame that repeats the
  // transcript so far. Frames already emitted stay delivered when a later event fails the stream.
  // An error object before [DONE] fails with its type, e.g. ": quota"; after [DONE] it is only a
  // violation, like any other trailing line. A body that ends before [DONE] is also a violation,
  // even after a valid final.
  const std::vector<Case> cases = {
      {"two deltas, done, [DONE]",
       {delta("Hel"), delta("lo"), done("Hello there."), DONE},
       {"0 partial Hel", "1 partial Hello", "2 final Hello there."},
       "end"},
      {"done without delta", {done("Yes."), DONE}, {"0 final Yes."}, "end"},
      {"empty delta repeats the transcript", {delta("a"), delta(""), done("a"), DONE},
       {"0 partial a", "1 partial a", "2 final a"}, "end"},
      {"[DONE] first", {DONE, done("x")}, {}, violation},
      {"a payload after [DONE]", {done("x"), DONE, delta("y")}, {"0 final x"}, violation},
      {"a second [DONE]", {done("x"), DONE, DONE}, {"0 final x"}, violation},
      {"a line that is not JSON after [DONE]", {done("x"), DONE, line("oops")}, {"0 final x"}, violation},
      {"an embedded error after [DONE] is no more than a violation", {done("x"), DONE, quota}, {"0 final x"},
       violation},
      {"an embedded error before", {delta("a"), quota}, {"0 partial a"}, FAILED + ": quota #t-asr"},
      {"a delta after the final", {done("x"), delta("y"), DONE}, {"0 final x"}, violation},
      {"a second final", {done("x"), done("y"), DONE}, {"0 final x"}, violation},
      {"an unknown type", {delta("a"), line(R"({"type":"transcript.text.other"})")}, {"0 partial a"}, violation},
      {"a missing type", {line(R"({"delta":"a"})")}, {}, violation},
      {"a type that is a number", {line(R"({"type":1})")}, {}, violation},
      {"delta missing", {line(R"({"type":"transcript.text.delta"})")}, {}, violation},
      {"delta a number", {line(R"({"type":"transcript.text.delta","delta":3})")}, {}, violation},
      {"text missing", {delta("a"), line(R"({"type":"transcript.text.done"})")}, {"0 partial a"}, violation},
      {"text a number", {line(R"({"type":"transcript.text.done","text":3})")}, {}, violation},
      {"a line that is not an object", {line("[1]")}, {}, violation},
      {"the body ends after the final without [DONE]", {delta("a"), done("b")}, {"0 partial a", "1 final b"},
       violation},
      {"the body ends before the final", {delta("a")}, {"0 partial a"}, violation},
      {"an empty body", {}, {}, violation},
  };
  for (const Case& c : cases) {
    auto transport = answering(c.events);
    const Transcribed got = transcribe(transport, {chunk(pcm(4))});
    EXPECT_EQ(got.frames, c.frames) << c.name;
    EXPECT_EQ(got.ending, c.ending) << c.name;
    // Whatever the outcome, the response is closed exactly once.
    EXPECT_EQ(transport->response(0).close_calls, 1u) << c.name;
  }
}

TEST(GatewayAsrStage, FailedStatusComesBeforeAnyFrame) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->enqueue(ScriptedReply(503).header("corvane-trace-id", "t-503").chunk(R"({"error":{"type":"busy"}})"));
  const Transcribed got = transcribe(transport, {chunk(pcm(4))});
  EXPECT_TRUE(got.frames.empty());
  // A non-success status fails before the body is mapped; the ending carries the status, the error
  // type and the reply's trace id.
  EXPECT_EQ(got.ending, FAILED + " with status 503: busy #t-503");
  EXPECT_EQ(transport->response(0).close_calls, 1u);
}

// ---------------------------------------------------------------------------------------------------
// Cancellation and closed transports

TEST(GatewayAsrStage, SignalCancelledBeforeTheAudioEndsSendsNothing) {
  auto transport = answering();
  auto scope = std::make_shared<CancellationScope>();
  auto log = std::make_shared<AudioLog>();
  auto stage = stage_over(transport);
  std::vector<AudioChunk> chunks = {chunk(pcm(4)), chunk(pcm(4)), chunk(pcm(4))};
  // The scope is cancelled as the second chunk is requested. The stage then takes that chunk,
  // stops reading and closes the audio stream.
  const Transcribed got = aio::run(drain(stage->transcribe(
      audio_of(std::move(chunks), log, [scope](std::size_t i) { if (i == 1) scope->cancel(); }), scope)));
  // Signal cancellation ends the stream quietly with "end", not as a failure, and sends no
  // request.
  EXPECT_EQ(got.ending, "end");
  EXPECT_TRUE(got.frames.empty());
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_EQ(log->taken, 2u);
  EXPECT_EQ(log->ending, "closed");
}

TEST(GatewayAsrStage, SignalCancelledWhileFramesArriveEndsQuietly) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = answering({delta("a"), delta("b"), done("ab"), DONE});
    auto scope = std::make_shared<CancellationScope>();
    std::vector<AudioChunk> chunks = {chunk(pcm(4))};
    auto stream = stage_over(transport)->transcribe(audio_of(std::move(chunks), std::make_shared<AudioLog>()), scope);
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    // Cancelling the signal after the first frame suppresses the remaining frames but still closes
    // the response once.
    scope->cancel();
    const Transcribed rest = co_await drain(std::move(stream));
    EXPECT_TRUE(rest.frames.empty());
    EXPECT_EQ(rest.ending, "end");
    EXPECT_EQ(transport->response(0).close_calls, 1u);
  }());
}

TEST(GatewayAsrStage, ConsumerClosingEarlyClosesTheResponse) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = answering({delta("a"), delta("b"), done("ab"), DONE});
    std::vector<AudioChunk> chunks = {chunk(pcm(4))};
    auto stream = stage_over(transport)->transcribe(audio_of(std::move(chunks), std::make_shared<AudioLog>()),
                                                    std::make_shared<CancellationScope>());
    auto first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    // Closing the frame stream early must close the underlying HTTP response.
    co_await stream.aclose();
    EXPECT_EQ(transport->response(0).close_calls, 1u);
  }());
}

TEST(GatewayAsrStage, TaskCancelledDuringResamplingStopsAtOnceAndSendsNothing) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = answering();
    auto at_end = std::make_shared<aio::Event>();
    auto log = std::make_shared<AudioLog>();
    // One second of 48000 Hz mono audio, so the stage must resample it before sending.
    std::vector<AudioChunk> chunks = testing::split_chunks(testing::white_noise_pcm(1.0, 48000, -20), 48000, 1, 20);
    auto stream = stage_over(transport)->transcribe(audio_of(std::move(chunks), log, nullptr, at_end),
                                                    std::make_shared<CancellationScope>());
    auto task = aio::create_task(drain(std::move(stream)));
    co_await at_end->wait();  // the stage has the whole utterance and is now waiting for the worker
    // Cancelling the task, unlike the signal, surfaces as "cancelled". The audio was read to its
    // end, yet no request goes out.
    task.cancel();
    const Transcribed got = co_await task;
    EXPECT_EQ(got.ending, "cancelled");
    EXPECT_EQ(log->ending, "end");
    EXPECT_TRUE(transport->requests().empty());
  }());
}

TEST(GatewayAsrStage, TaskCancelledWhileTheBodyIsAwaitedClosesTheResponse) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    auto reached = std::make_shared<aio::Event>();
    // The reply delivers one delta and then stalls; reached lets the test cancel while the stage
    // awaits more body.
    transport->enqueue(ScriptedReply::event_stream({delta("a")}).stall(nullptr, reached));
    std::vector<AudioChunk> chunks = {chunk(pcm(4))};
    auto stream = stage_over(transport)->transcribe(audio_of(std::move(chunks), std::make_shared<AudioLog>()),
                                                    std::make_shared<CancellationScope>());
    auto task = aio::create_task(drain(std::move(stream)));
    co_await reached->wait();
    task.cancel();
    const Transcribed got = co_await task;
    // The frame produced before the stall is kept, and the response is still closed once.
    EXPECT_EQ(got.frames, std::vector<std::string>{"0 partial a"});
    EXPECT_EQ(got.ending, "cancelled");
    EXPECT_EQ(transport->response(0).close_calls, 1u);
  }());
}

TEST(GatewayAsrStage, ClosedTransportFailsAsAGatewayError) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<gw::HttpxGatewayTransport>();
    // The transport is closed before the stage uses it.
    co_await transport->aclose();
    std::vector<AudioChunk> chunks = {chunk(pcm(4))};
    const Transcribed got = co_await drain(stage_over(transport)->transcribe(
        audio_of(std::move(chunks), std::make_shared<AudioLog>()), std::make_shared<CancellationScope>()));
    EXPECT_TRUE(got.frames.empty());
    // Using a closed transport becomes a plain gateway failure, with no status or trace id.
    EXPECT_EQ(got.ending, FAILED);
  }());
}

// ---------------------------------------------------------------------------------------------------
// Real speech over loopback TLS

TEST(GatewayAsrStage, RealSpeechOverLoopbackTls) {
  const testing::SpeechPcm speech = testing::speech_pcm("Open the window, please.");
  // The expected upload depends on resampling from this rate, so a different rate would make the
  // comparison meaningless.
  ASSERT_EQ(speech.sample_rate, 22050);
  const std::vector<AudioChunk> chunks = testing::split_chunks(speech.pcm, speech.sample_rate, 1, 20);
  const Bytes expected_file = joined(audio::resample_pcm_s16le(chunks, 16000));

  const Transcribed got = aio::run([&expected_file](std::vector<AudioChunk> audio) -> aio::Coro<Transcribed> {
    testing::TlsGateway gateway;
    // The answer cut into HTTP chunks inside "é" and inside "ö".
    const std::string body = delta("Op\xc3\xa9n") + delta(" the w\xc3\xb6ndow") + done("Open the window, please.") + DONE;
    // find gives the start of the two-byte sequence; +1 places the cut between its bytes. The
    // stage must join HTTP chunks before decoding text.
    const std::size_t in_e = body.find("\xc3\xa9") + 1;
    const std::size_t in_o = body.find("\xc3\xb6") + 1;
    testing::Reply reply(200);
    reply.header("Content-Type", "text/event-stream")
        .chunk(body.substr(0, in_e))
        .chunk(body.substr(in_e, in_o - in_e))
        .chunk(body.substr(in_o));
    gateway.enqueue(reply);
    const auto options = gateway.client_options();
    // Builds its HTTPS clients from the loopback gateway's client options.
    auto transport = std::make_shared<gw::HttpxGatewayTransport>(gw::HttpxGatewayTransport::Options{
        .client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
    Transcribed result = co_await drain(stage_over(transport)->transcribe(
        audio_of(std::move(audio), std::make_shared<AudioLog>()), std::make_shared<CancellationScope>()));
    // Closed inside the coroutine, so it is shut down before aio::run returns.
    co_await transport->aclose();

    EXPECT_EQ(gateway.requests().size(), 1u);
    // Returns early so the indexing below never runs on an empty request list.
    if (gateway.requests().size() != 1) co_return result;
    const testing::RecordedRequest& request = gateway.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, gw::ASR_PATH);
    EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
    const std::vector<testing::FormPart> parts = request.form_parts();
    std::vector<std::pair<std::string, std::string>> sent;
    // All parts except the last are plain form fields and carry no filename.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      EXPECT_EQ(parts[i].filename, std::nullopt) << parts[i].name;
      sent.emplace_back(parts[i].name, parts[i].data);
    }
    EXPECT_EQ(sent, fields(16000, 1));
    // Five fields plus the audio file.
    EXPECT_EQ(parts.size(), 6u);
    if (parts.size() != 6) co_return result;
    EXPECT_EQ(parts[5].name, "file");
    EXPECT_EQ(parts[5].filename, "audio.pcm");
    EXPECT_EQ(parts[5].content_type, "application/octet-stream");
    // The received file must match the resampled audio byte for byte.
    EXPECT_EQ(Bytes::from_text(parts[5].data), expected_file);
    co_return result;
  }(chunks));
  EXPECT_EQ(got.ending, "end");
  // Each split character arrives intact in the partials, and the final text replaces them.
  EXPECT_EQ(got.frames, (std::vector<std::string>{"0 partial Op\xc3\xa9n", "1 partial Op\xc3\xa9n the w\xc3\xb6ndow",
                                                  "2 final Open the window, please."}));
}

}  // namespace
}  // namespace kelmo::core::stages::gateway
