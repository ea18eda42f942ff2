/*
 * Drives GatewayTtsStage::synthesize with scripted and real gateway replies and checks the audio
 * frames, requests and endings it produces. Text items come from items_of, whose TextLog records
 * how many were taken and how the stream ended; drain collects every frame and turns the final
 * exception into an ending text. Each reply is a server-sent event stream of base64 PCM deltas
 * closed by a done event. The stage cuts the bytes at whole 16-bit samples and holds the latest
 * block back until the next block or the done event decides whether it is final. It sends the next
 * item's request only after the previous item's final frame, and the last test repeats all this
 * over loopback TLS.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/gateway/base64.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/gateway/transport.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/scripted_transport.hpp"
#include "support/stage_outcomes.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::stages::gateway {
namespace {

namespace gw = core::gateway;
using testing::ending_of;
using testing::text_of;
using protocols::AudioStageFrame;
using std::string_literals::operator""s;
using runtime::CancellationScope;
using testing::ScriptedReply;
using testing::ScriptedTransport;

// Start of every failure ending; the tests append a status, an error type or a trace id to it.
const std::string FAILED = "Gateway request failed";
// Expected when the stream stops with an odd byte still carried, i.e. half of a 16-bit sample.
const std::string INCOMPLETE = "Gateway TTS response ended with an incomplete PCM channel frame";
// The event that ends one item's audio; frames held back before it are released as final.
const std::string DONE = "data: {\"type\":\"speech.audio.done\"}\n\n";

// The event of a delta carrying `pcm`, encoded here.
std::string delta(const std::string& pcm) {
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + gw::base64_encode(Bytes::from_text(pcm).span()) +
         "\"}\n\n";
}

// Wraps any payload as one event, so tests can send malformed JSON, foreign types or a bare [DONE]
// marker.
std::string line(const std::string& payload) { return "data: " + payload + "\n\n"; }



// A whole run: every frame handed out, then the ending text for the exception (or its absence)
// that stopped the stream.
struct Synthesized {
  std::vector<AudioStageFrame> frames;
  std::string ending;
};

// Pulls frames until the stream ends or throws, so a failure after some frames still leaves those
// frames in the result.
aio::Coro<Synthesized> drain(aio::AsyncGenerator<AudioStageFrame> stream) {
  Synthesized run;
  std::exception_ptr failure;
  // The exception is kept, not rethrown, so the frames already collected can be compared alongside
  // the ending.
  try {
    while (auto frame = co_await stream.next()) run.frames.push_back(std::move(*frame));
  } catch (...) {
    failure = std::current_exception();
  }
  run.ending = ending_of(failure);
  co_return run;
}

// What became of a text stream: items taken by the stage, and how it ended ("open", "end", "failed",
// or "closed" when the stage closed it while it waited at an item).
struct TextLog {
  // Incremented before each yield, so an item counts as taken as soon as the stage asks for it.
  std::size_t taken = 0;
  std::string ending = "open";
};

// Yields `items` in order, then ends cleanly or throws `failure`; TextLog is shared because the
// generator outlives the call that creates it.
aio::AsyncGenerator<std::string> items_of(std::vector<std::string> items, std::shared_ptr<TextLog> log,
                                          std::exception_ptr failure = nullptr) {
  std::exception_ptr exit;
  // An exception here comes from the stage closing the generator while it is suspended at a
  // co_yield.
  try {
    for (std::string& item : items) {
      ++log->taken;
      co_yield std::move(item);
    }
  } catch (...) {
    exit = std::current_exception();
  }
  // Because the ending is set only after the awaited sleep, a test seeing "closed" proves the
  // stage waited for this clean-up to finish.
  if (exit) {
    co_await aio::sleep(0);  // a clean-up that awaits
    log->ending = "closed";
    std::rethrow_exception(exit);
  }
  // Reached only when every item was yielded without the stage closing the stream early.
  log->ending = failure ? "failed" : "end";
  if (failure) std::rethrow_exception(failure);
}

// Builds a stage with a fixed key; the default config leaves every optional request member unset.
std::shared_ptr<GatewayTtsStage> stage_over(std::shared_ptr<gw::GatewayTransport> transport,
                                            TtsConfig config = TtsConfig{.model = "speech-1"}) {
  return std::make_shared<GatewayTtsStage>("test-key", std::move(config), std::move(transport));
}

// ---------------------------------------------------------------------------------------------------
// Mapping of one answer

TEST(GatewayTtsStage, MapsDeltasIntoAlignedFramesWithOneBlockHeldBack) {
  // One expected frame: its bytes and whether it is the last of the item.
  struct Expected {
    std::string data;
    bool final;
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<Expected> frames;
    std::string ending;
  };
  // Errors are expected to end with the trace id the scripted reply sends in its corvane-trace-id
  // header.
  const std::string violation = FAILED + " #t-tts";
  const std::string incomplete = INCOMPLETE + " #t-tts";
  // Trace of "a byte carried over twice": abc gives ab held and c carried; def makes cdef,
  // releasing ab; g alone is half a sample; h makes gh, releasing cdef; done marks gh final. On
  // any violation the block still held back is dropped, never emitted.
  const std::vector<Case> cases = {
      {"3 then 1 bytes", {delta("\x00\xff\x80"s), delta("\x7f"), DONE}, {{"\x00\xff"s, false}, {"\x80\x7f", true}}, "end"},
      {"4 bytes", {delta("abcd"), DONE}, {{"abcd", true}}, "end"},
      {"three times 2 bytes", {delta("ab"), delta("cd"), delta("ef"), DONE},
       {{"ab", false}, {"cd", false}, {"ef", true}}, "end"},
      {"1 and 1 byte", {delta("a"), delta("b"), DONE}, {{"ab", true}}, "end"},
      {"a byte carried over twice", {delta("abc"), delta("def"), delta("g"), delta("h"), DONE},
       {{"ab", false}, {"cdef", false}, {"gh", true}}, "end"},
      {"1 byte then done", {delta("a"), DONE}, {}, incomplete},
      {"1 byte then end of body", {delta("ab"), delta("c")}, {}, incomplete},
      {"done first", {DONE, delta("ab")}, {}, violation},
      {"body ending without done", {delta("ab"), delta("cd")}, {{"ab", false}}, violation},
      {"delta after done", {delta("ab"), DONE, delta("cd")}, {{"ab", true}}, violation},
      {"[DONE] after done", {delta("ab"), DONE, line("[DONE]")}, {{"ab", true}}, violation},
      {"[DONE] before done", {delta("ab"), line("[DONE]"), DONE}, {}, violation},
      {"audio of the done event ignored", {delta("ab"), line(R"({"type":"speech.audio.done","audio":"!"})")},
       {{"ab", true}}, "end"},
      {"further members of a delta ignored", {line(R"({"type":"speech.audio.delta","audio":"YWI=","x":[1]})"), DONE},
       {{"ab", true}}, "end"},
      {"empty audio", {delta("ab"), line(R"({"type":"speech.audio.delta","audio":""})"), DONE}, {}, violation},
      {"line break in audio", {line(R"({"type":"speech.audio.delta","audio":"YW\nI="})"), DONE}, {}, violation},
      {"missing final padding", {line(R"({"type":"speech.audio.delta","audio":"YWI"})"), DONE}, {}, violation},
      {"URL-safe alphabet -", {line(R"({"type":"speech.audio.delta","audio":"-w=="})"), DONE}, {}, violation},
      {"URL-safe alphabet _", {line(R"({"type":"speech.audio.delta","audio":"_w=="})"), DONE}, {}, violation},
      {"audio a number", {line(R"({"type":"speech.audio.delta","audio":5})"), DONE}, {}, violation},
      {"audio absent", {line(R"({"type":"speech.audio.delta"})"), DONE}, {}, violation},
      {"another type", {line(R"({"type":"transcript.text.delta","audio":"YWI="})"), DONE}, {}, violation},
      {"no type", {line(R"({"audio":"YWI="})"), DONE}, {}, violation},
      {"type not text", {line(R"({"type":1})"), DONE}, {}, violation},
      {"not JSON", {line("audio"), DONE}, {}, violation},
      {"embedded error", {delta("ab"), line(R"({"type":"speech.audio.delta","error":{"type":"quota_exceeded"}})")}, {},
       FAILED + ": quota_exceeded #t-tts"},
  };
  // Each case gets a fresh transport, stage and text stream, so nothing carries over between
  // cases.
  for (const Case& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream(c.events).header("corvane-trace-id", "t-tts"));
    auto text_log = std::make_shared<TextLog>();
    // A non-default rate is set to prove the frames copy the configured sample rate rather than a
    // fixed one.
    const auto stage = stage_over(transport, TtsConfig{.model = "speech-1", .sample_rate = 16000});
    // One item only: every case is about how a single answer maps to frames.
    const Synthesized run = aio::run(drain(stage->synthesize(items_of({"Hello."}, text_log), std::make_shared<CancellationScope>())));
    EXPECT_EQ(run.ending, c.ending) << c.name;
    ASSERT_EQ(run.frames.size(), c.frames.size()) << c.name;
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
      const AudioStageFrame& frame = run.frames[i];
      EXPECT_EQ(text_of(frame.chunk.data), c.frames[i].data) << c.name << " #" << i;
      EXPECT_EQ(frame.envelope.final(), c.frames[i].final) << c.name << " #" << i;
      EXPECT_EQ(frame.envelope.partial(), !c.frames[i].final) << c.name << " #" << i;
      // Sequence numbers start at 0 for each item and rise by one per frame.
      EXPECT_EQ(frame.envelope.sequence(), static_cast<std::int64_t>(i)) << c.name << " #" << i;
      EXPECT_EQ(frame.envelope.kind(), "tts.audio");
      EXPECT_EQ(frame.envelope.turn_id(), std::nullopt);
      // All frames of one item share a stream id, compared against the first frame's.
      EXPECT_EQ(frame.envelope.stream_id(), run.frames[0].envelope.stream_id()) << c.name;
      // rfind at position 0 checks that the id starts with the prefix.
      EXPECT_EQ(frame.envelope.stream_id().rfind("gateway-tts-", 0), 0u) << c.name;
      EXPECT_EQ(frame.chunk.sample_rate, 16000);
      EXPECT_EQ(frame.chunk.channels, 1);
      EXPECT_EQ(frame.chunk.format, "pcm_s16le");
    }
    // Whether the answer ends well or badly, the response is closed exactly once, and that close
    // is the last thing the transport logs.
    EXPECT_EQ(transport->response(0).close_calls, 1u) << c.name;
    EXPECT_EQ(transport->log().back(), "close") << c.name;
    // Any failure closes the text stream, even when the text itself had already yielded its only
    // item.
    EXPECT_EQ(text_log->ending, c.ending == "end" ? "end" : "closed") << c.name;
  }
}

// Shows that a first block is not handed out on its own: either the next delta (making it
// non-final) or the done event (making it final) must arrive first.
TEST(GatewayTtsStage, FirstFrameWaitsForTheSecondBlockOrTheDoneEvent) {
  aio::run([]() -> aio::Coro<void> {
    for (const std::string& releasing : {delta("cd"), DONE}) {
      auto transport = std::make_shared<ScriptedTransport>();
      auto release = std::make_shared<aio::Event>();
      auto reached = std::make_shared<aio::Event>();
      // The reply hands out delta("ab"), sets `reached` and stalls until `release`; only then does
      // the releasing chunk follow.
      transport->enqueue(ScriptedReply::event_stream({delta("ab")}).stall(release, reached).chunk(releasing));
      auto stream = stage_over(transport)->synthesize(items_of({"Hi."}, std::make_shared<TextLog>()),
                                                      std::make_shared<CancellationScope>());
      // next() runs as a separate task so the test can look at it while the transport is stalled.
      auto first = aio::create_task(aio::as_coro(stream.next()));
      co_await reached->wait();
      // Gives the pending task a turn, so a frame emitted without waiting would already have
      // completed it.
      co_await aio::sleep(0);
      EXPECT_FALSE(first.done()) << "held back until " << releasing;
      // Lets the releasing chunk through; the awaited frame is then "ab" with final set only when
      // that chunk was DONE.
      release->set();
      const std::optional<AudioStageFrame> frame = co_await first;
      EXPECT_TRUE(frame.has_value());
      if (frame) {
        EXPECT_EQ(text_of(frame->chunk.data), "ab");
        EXPECT_EQ(frame->envelope.final(), releasing == DONE);
      }
      // Closes the stream explicitly, since after cd there is no done event and the loop moves on
      // to the next transport.
      co_await stream.aclose();
    }
  }());
}

// ---------------------------------------------------------------------------------------------------
// Requests

TEST(GatewayTtsStage, SendsOneJsonRequestPerItemWithOptionalMembersOnlyWhenPresent) {
  // One request config and item, with the exact JSON body expected for them.
  struct Case {
    const char* name;
    TtsConfig config;
    std::string item;
    std::string body;
  };
  // Optional members appear only when set: an empty voice and rates of 0 are still sent,
  // speaking_rate goes out as "speed", pitch as "pitch_rate", and sample_rate defaults to 24000.
  const std::vector<Case> cases = {
      {"no optional members", {.model = "speech-1"}, "Hello.",
       R"({"model":"speech-1","input":"Hello.","response_format":"pcm","stream_format":"event_stream","sample_rate":24000})"},
      {"all three", {.model = "m", .sample_rate = 16000, .voice = "alloy", .speaking_rate = 1.25, .pitch = -0.5}, "Hi.",
       R"({"model":"m","input":"Hi.","response_format":"pcm","stream_format":"event_stream","sample_rate":16000,)"
       R"("voice":"alloy","speed":1.25,"pitch_rate":-0.5})"},
      {"empty voice", {.model = "m", .voice = ""}, "Hi.",
       R"({"model":"m","input":"Hi.","response_format":"pcm","stream_format":"event_stream","sample_rate":24000,"voice":""})"},
      {"rates of 0", {.model = "m", .speaking_rate = 0.0, .pitch = 0.0}, "Hi.",
       R"({"model":"m","input":"Hi.","response_format":"pcm","stream_format":"event_stream","sample_rate":24000,)"
       R"("speed":0.0,"pitch_rate":0.0})"},
      {"blanks around the item kept", {.model = "m"}, " \tHi there. \u3000",
       R"({"model":"m","input":" \tHi there. )" "\u3000" R"(","response_format":"pcm","stream_format":"event_stream",)"
       R"("sample_rate":24000})"},
  };
  // Every case sends one item and must produce exactly one request with the expected body.
  for (const Case& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream({delta("ab"), DONE}));
    const auto stage = std::make_shared<GatewayTtsStage>("test-key", c.config, transport);
    const Synthesized run = aio::run(drain(stage->synthesize(items_of({c.item}, std::make_shared<TextLog>()),
                                                     std::make_shared<CancellationScope>())));
    EXPECT_EQ(run.ending, "end") << c.name;
    ASSERT_EQ(transport->requests().size(), 1u) << c.name;
    const gw::GatewayRequest& request = transport->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, gw::gateway_url(gw::TTS_PATH));
    EXPECT_EQ(request.headers, gw::bearer_headers("test-key", {.json_content = true}));
    // The body is serialised again so member order and number formatting are compared as well.
    EXPECT_EQ(json::write(std::get<JsonObject>(request.body)), c.body) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Items

TEST(GatewayTtsStage, TwoItemsGoOneAfterTheOtherEachWithItsOwnStream) {
  // Two items share one scripted reply and must produce two requests, one after the other.
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    // set_default answers every request with the same reply, unlike enqueue, which scripts a
    // single one.
    transport->set_default(ScriptedReply::event_stream({delta("ab"), delta("cd"), DONE}));
    auto text_log = std::make_shared<TextLog>();
    auto stream = stage_over(transport)->synthesize(items_of({"One.", "Two."}, text_log),
                                                    std::make_shared<CancellationScope>());
    std::vector<AudioStageFrame> frames;
    while (auto frame = co_await stream.next()) {
      // Just before the first item's final frame is stored, only one request exists and only one
      // item has been taken, so the second item is read only after the first answer is done.
      if (frames.size() == 1) {
        EXPECT_EQ(transport->requests().size(), 1u) << "the first item's final frame is out";
        EXPECT_EQ(text_log->taken, 1u);
      }
      frames.push_back(std::move(*frame));
    }
    // Each item runs send, its three chunks and close before the next send begins.
    EXPECT_EQ(transport->log(), (std::vector<std::string>{"send", "chunk", "chunk", "chunk", "close", "send", "chunk",
                                                          "chunk", "chunk", "close"}));
    EXPECT_EQ(frames.size(), 4u);
    if (frames.size() == 4) {
      EXPECT_EQ(frames[0].envelope.stream_id(), frames[1].envelope.stream_id());
      EXPECT_EQ(frames[2].envelope.stream_id(), frames[3].envelope.stream_id());
      EXPECT_NE(frames[0].envelope.stream_id(), frames[2].envelope.stream_id());
      for (std::size_t i = 0; i < 4; ++i) {
        // Each item has two frames, ab then cd; the sequence restarts at 0 and the second frame of
        // each is the final one.
        EXPECT_EQ(frames[i].envelope.sequence(), static_cast<std::int64_t>(i % 2));
        EXPECT_EQ(frames[i].envelope.final(), i % 2 == 1);
      }
    }
    const auto& requests = transport->requests();
    EXPECT_EQ(std::get<JsonObject>(requests.at(0).body).at("input"), "One.");
    EXPECT_EQ(std::get<JsonObject>(requests.at(1).body).at("input"), "Two.");
    EXPECT_EQ(text_log->ending, "end");
  }());
}

// Covers items the stage refuses before sending and text streams that throw, checking how far each
// run gets.
TEST(GatewayTtsStage, RefusedItemsAndFailingTextStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::exception_ptr text_failure;
    std::size_t requests;
    std::string ending;
    std::string text_ending;
  };
  // Blank, empty or non-UTF-8 items fail without a request; reading stops at the refused item, and
  // the text stream is closed, except when it failed on its own.
  const std::vector<Case> cases = {
      {"no items", {}, nullptr, 0, "end", "end"},
      {"blank second item", {"One.", " \t\u3000"}, nullptr, 1, FAILED, "closed"},
      {"empty item", {""}, nullptr, 0, FAILED, "closed"},
      {"item not UTF-8", {"caf\xe9"}, nullptr, 0, FAILED, "closed"},
      {"text stream failing", {"One."}, std::make_exception_ptr(ValueError("source broke")), 1, FAILED, "failed"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->set_default(ScriptedReply::event_stream({delta("ab"), DONE}).header("corvane-trace-id", "t-1"));
    auto text_log = std::make_shared<TextLog>();
    const Synthesized run = aio::run(drain(stage_over(transport)->synthesize(items_of(c.items, text_log, c.text_failure),
                                                                    std::make_shared<CancellationScope>())));
    // Each successful request yields one frame, so the frame count equals the request count.
    EXPECT_EQ(run.frames.size(), c.requests) << c.name << ": the first item's frame";
    // The ending is exactly FAILED with no trace id, because no gateway reply caused the failure.
    EXPECT_EQ(run.ending, c.ending) << c.name << ": no trace id";
    EXPECT_EQ(transport->requests().size(), c.requests) << c.name;
    // The generator counts an item as taken when it yields it, so no further item is ever pulled
    // after a refused one.
    EXPECT_EQ(text_log->taken, c.items.size()) << c.name << ": nothing read after a refused item";
    EXPECT_EQ(text_log->ending, c.text_ending) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Cancellation, early close and a failed status

TEST(GatewayTtsStage, SignalFiringWhileFramesArriveEndsQuietly) {
  // Cancellation comes from the scope passed to synthesize, which the chunk callback can reach.
  auto transport = std::make_shared<ScriptedTransport>();
  auto scope = std::make_shared<CancellationScope>();
  // The third delta would release the second frame; the signal fires as it is handed out.
  transport->enqueue(ScriptedReply::event_stream({delta("ab"), delta("cd"), delta("ef"), DONE})
                         .on_chunk([scope](std::size_t index, const Bytes&) {
                           // Chunk index 2 is delta("ef"), the one that would release the second
                           // frame, cd.
                           if (index == 2) scope->cancel();
                         }));
  auto text_log = std::make_shared<TextLog>();
  const Synthesized run = aio::run(drain(stage_over(transport)->synthesize(items_of({"One.", "Two."}, text_log), scope)));
  // Cancellation ends the stream as a normal end, not a failure, and hands out only the frame
  // already released.
  EXPECT_EQ(run.ending, "end");
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(text_of(run.frames[0].chunk.data), "ab");
  EXPECT_EQ(transport->response(0).close_calls, 1u);
  // The second item is never requested; its text stream is closed instead.
  EXPECT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(text_log->ending, "closed");
}

// Closing the frame stream after the first frame must close both the gateway response and the text
// stream.
TEST(GatewayTtsStage, ConsumerClosingMidItemClosesResponseAndText) {
  aio::run([]() -> aio::Coro<void> {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->enqueue(ScriptedReply::event_stream({delta("ab"), delta("cd"), delta("ef"), DONE}));
    auto text_log = std::make_shared<TextLog>();
    auto stream = stage_over(transport)->synthesize(items_of({"One.", "Two."}, text_log),
                                                    std::make_shared<CancellationScope>());
    const std::optional<AudioStageFrame> first = co_await stream.next();
    EXPECT_TRUE(first.has_value());
    co_await stream.aclose();
    EXPECT_EQ(transport->response(0).close_calls, 1u);
    // Two chunks were needed to release ab (ab itself, then cd); nothing more is read after the
    // close.
    EXPECT_EQ(transport->response(0).chunks_handed_out, 2u);
    EXPECT_EQ(text_log->ending, "closed");
    EXPECT_EQ(text_log->taken, 1u);
  }());
}

// A non-200 status fails before any frame, using the error type from the JSON body and the trace
// id header.
TEST(GatewayTtsStage, FailedStatusGivesNoFrameAndCarriesStatusAndTraceId) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The header is written in mixed case here, so the trace id is looked up without regard to case.
  transport->enqueue(ScriptedReply(500).header("Corvane-Trace-Id", "t-500").chunk(R"({"error":{"type":"overloaded"}})"));
  auto text_log = std::make_shared<TextLog>();
  const Synthesized run = aio::run(drain(stage_over(transport)->synthesize(items_of({"One.", "Two."}, text_log),
                                                                  std::make_shared<CancellationScope>())));
  EXPECT_TRUE(run.frames.empty());
  // Expected form: FAILED, " with status", the code, the error type, then the trace id.
  EXPECT_EQ(run.ending, FAILED + " with status 500: overloaded #t-500");
  EXPECT_EQ(transport->response(0).close_calls, 1u);
  // Only the first item was taken; the failure closes the text before the second is read.
  EXPECT_EQ(text_log->taken, 1u);
  EXPECT_EQ(text_log->ending, "closed");
}

// ---------------------------------------------------------------------------------------------------
// Over loopback TLS

// PCM of `samples` samples whose bytes differ from sample to sample.
std::string pcm_of(std::size_t samples, unsigned seed) {
  // Two bytes per sample, each byte given by (i * 37 + seed) & 0xff, so a lost, doubled or
  // reordered byte shows up in the comparison.
  std::string pcm;
  // For example, seed 1 gives bytes 1, 38, 75, and seed 2 gives 2, 39, 76.
  for (std::size_t i = 0; i < samples * 2; ++i) pcm.push_back(static_cast<char>((i * 37 + seed) & 0xff));
  return pcm;
}

// An answer carrying `pcm` in deltas of odd lengths, cut into HTTP chunks inside the base64 text.
testing::Reply tls_answer(const std::string& pcm) {
  // The whole event-stream body, built first and only afterwards cut into HTTP chunks.
  std::string body;
  std::size_t at = 0;
  // Delta lengths alternate 333, 501, 333, ...; each odd delta leaves one byte that must be
  // carried into the next.
  for (std::size_t length = 333; at < pcm.size(); length = length == 333 ? 501 : 333) {
    body += delta(pcm.substr(at, length));
    at += length;
  }
  body += DONE;
  testing::Reply reply(200);
  reply.header("Content-Type", "text/event-stream");
  // 97-byte chunks cut through the base64 text and event boundaries, so the stage must reassemble
  // events across reads.
  for (std::size_t cut = 0; cut < body.size(); cut += 97) reply.chunk(body.substr(cut, 97));
  return reply;
}

// Runs two items against a loopback TLS gateway through HttpxGatewayTransport instead of the
// scripted transport.
TEST(GatewayTtsStage, TwoSentencesOverLoopbackTls) {
  aio::run([]() -> aio::Coro<void> {
    testing::TlsGateway gateway;
    // 834 samples: deltas of 333 and 501 bytes, ending on a whole sample.
    const std::vector<std::string> pcm = {pcm_of(834, 1), pcm_of(834, 2)};
    // Answers are served in order: the first to the first request, the second to the second.
    gateway.enqueue(tls_answer(pcm[0]));
    gateway.enqueue(tls_answer(pcm[1]));
    const auto options = gateway.client_options();
    // Every client the transport makes uses the gateway's own TLS client options.
    auto transport = std::make_shared<gw::HttpxGatewayTransport>(
        gw::HttpxGatewayTransport::Options{.client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
    const TtsConfig config{.model = "speech-1", .voice = "alloy"};
    auto stage = std::make_shared<GatewayTtsStage>("test-key", config, transport);
    auto stream = stage->synthesize(items_of({"First sentence.", "Second one."}, std::make_shared<TextLog>()),
                                    std::make_shared<CancellationScope>());
    std::vector<std::string> joined(2);
    std::size_t item = 0;
    while (auto frame = co_await stream.next()) {
      // Every frame holds whole samples, even though each delta of 333 bytes ends in half of one.
      EXPECT_EQ(frame->chunk.data.size() % 2, 0u);
      joined.at(item) += text_of(frame->chunk.data);
      if (frame->envelope.final()) {
        // At each item's final frame, the gateway has seen only that item's request and none for
        // the next.
        EXPECT_EQ(gateway.requests().size(), item + 1) << "one request in flight";
        ++item;
      }
    }
    EXPECT_EQ(item, 2u);
    // Joined per item, the frames reproduce each PCM exactly, so no byte was lost across deltas or
    // chunk cuts.
    EXPECT_EQ(joined, pcm);
    const auto& requests = gateway.requests();
    EXPECT_EQ(requests.size(), 2u);
    const std::vector<std::string> inputs = {"First sentence.", "Second one."};
    for (std::size_t i = 0; i < requests.size() && i < 2; ++i) {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, gw::TTS_PATH);
      EXPECT_EQ(requests[i].header("Authorization"), "Bearer test-key");
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
      EXPECT_EQ(requests[i].body, R"({"model":"speech-1","input":")" + inputs[i] +
                                      R"(","response_format":"pcm","stream_format":"event_stream",)"
                                      R"("sample_rate":24000,"voice":"alloy"})");
    }
    if (requests.size() == 2) {
      // Both requests share one connection, as the gateway reports it.
      EXPECT_EQ(requests[0].connection, requests[1].connection) << "the second request on the same connection";
    }
    // Closes the transport before the gateway goes out of scope at the end of the coroutine.
    co_await transport->aclose();
  }());
}

}  // namespace
}  // namespace kelmo::core::stages::gateway
