/*
 * Tests WavMicSource, which plays a list of recordings as if from a microphone. After start(),
 * frames() gives a stream whose next() returns each recording in 20 ms chunks, then gap_ms of
 * silence at the same rate. Once the stream is asked for more than it holds, the source counts as
 * delivered and calls on_delivered once. The stream still stays open until its cancellation scope
 * is cancelled or stop() is called. After stop(), a later start() resumes where playback left off,
 * and realtime paces chunks to their recorded time.
 */
#include "voice_demo/wav_mic_source.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"

namespace voice_demo {
namespace {

namespace aio = kelmo::aio;
using kelmo::AudioChunk;
using kelmo::core::runtime::CancellationScope;

// `ms` of a ramp at `rate`, mono PCM S16LE; sample i holds `first + i`.
WavAudio ramp(int rate, int ms, int first) {
  std::vector<std::byte> pcm;
  // For example, 50 ms at 16000 Hz is 800 samples, or 1600 bytes.
  for (int i = 0; i < rate * ms / 1000; ++i) {
    const auto v = static_cast<std::uint16_t>(first + i);
    pcm.push_back(static_cast<std::byte>(v & 0xFFU));
    pcm.push_back(static_cast<std::byte>(v >> 8U));
  }
  return {.pcm = kelmo::Bytes(std::move(pcm)), .sample_rate = rate, .source_channels = 1};
}

// The two recordings in the test differ in rate, so filtering by rate separates them back out of
// one stream.
std::vector<std::byte> joined(const std::vector<AudioChunk>& chunks, int rate) {
  std::vector<std::byte> out;
  for (const AudioChunk& c : chunks) {
    if (c.sample_rate == rate) out.insert(out.end(), c.data.begin(), c.data.end());
  }
  return out;
}

// Whether the stream's next step is still pending after a few loop turns.
aio::Coro<bool> still_open(aio::Task<std::optional<AudioChunk>>& next) {
  // Five loop turns give a ready next() time to complete; a still-pending one is taken to mean the
  // stream is open.
  for (int i = 0; i < 5; ++i) co_await aio::sleep(0);
  co_return !next.done();
}

TEST(WavMicSource, DeliversEachRecordingThenItsGapInChunksAndStaysOpenUntilCancelled) {
  struct Seen {
    std::vector<AudioChunk> chunks;
    bool delivered_early = false;
    int delivered_calls = 0;
    bool open_after_delivery = false;
    std::optional<AudioChunk> after_cancel;
  };
  const Seen seen = aio::run([]() -> aio::Coro<Seen> {
    Seen s;
    // Two recordings at different rates let joined() tell them apart; on_delivered counts how
    // often it is called.
    WavMicSource source({ramp(16000, 50, 1), ramp(22050, 30, 1000)},
                        {.gap_ms = 40, .on_delivered = [&s] { ++s.delivered_calls; }});
    co_await source.start();
    auto scope = std::make_shared<CancellationScope>();
    // The scope is how this test ends the stream: cancelling it makes the pending next() return
    // nullopt.
    auto frames = source.frames(scope);
    // Nine requests take exactly the nine chunks there are, so delivered() must stay false until
    // the tenth request.
    for (int i = 0; i < 9; ++i) {
      auto chunk = co_await frames.next();
      if (!chunk) break;
      s.chunks.push_back(std::move(*chunk));
      // Delivered only once the agent asks for more than there is.
      if (source.delivered()) s.delivered_early = true;
    }
    // as_coro wraps next() so create_task can run it; this tenth request is the one that asks for
    // more than there is.
    auto next = aio::create_task(aio::as_coro(frames.next()));
    s.open_after_delivery = co_await still_open(next) && source.delivered();
    scope->cancel();
    s.after_cancel = co_await next;
    co_return s;
  }());
  // 16 kHz: 50 ms of speech in 20 ms chunks (320 samples), then 40 ms of silence; 22.05 kHz: 30 ms
  // (661 samples) in chunks of 441, then 40 ms (882 samples) of silence.
  std::vector<std::size_t> sizes;
  for (const AudioChunk& c : seen.chunks) sizes.push_back(c.data.size());
  // Speech and silence are chunked separately: the 16 kHz speech ends in a 320-byte remainder, and
  // the silence then starts fresh 640-byte chunks rather than filling that remainder.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{640, 640, 320, 640, 640, 882, 440, 882, 882}));
  const WavAudio first = ramp(16000, 50, 1);
  std::vector<std::byte> expected16(first.pcm.begin(), first.pcm.end());
  // 40 ms of silence at 16 kHz is 640 samples; resize appends their 1280 zero bytes.
  expected16.resize(expected16.size() + 1280);
  EXPECT_EQ(joined(seen.chunks, 16000), expected16);
  const WavAudio second = ramp(22050, 30, 1000);
  std::vector<std::byte> expected22(second.pcm.begin(), second.pcm.end());
  // 40 ms at 22050 Hz is 882 samples, so 1764 zero bytes.
  expected22.resize(expected22.size() + 1764);
  EXPECT_EQ(joined(seen.chunks, 22050), expected22);
  EXPECT_FALSE(seen.delivered_early);
  // on_delivered is called once, even though the stream stays open afterwards.
  EXPECT_EQ(seen.delivered_calls, 1);
  EXPECT_TRUE(seen.open_after_delivery);
  EXPECT_FALSE(seen.after_cancel.has_value());
}

TEST(WavMicSource, StopEndsTheStreamAndARestartGoesOnWhereItStopped) {
  struct Seen {
    int first_stream = 0;
    bool first_ended = false;
    bool stopped_stream_empty = false;
    std::vector<std::size_t> second_stream;
    bool second_open = false;
    bool ended_by_stop = false;
  };
  const Seen seen = aio::run([]() -> aio::Coro<Seen> {
    Seen s;
    // With gap_ms 0 the stream is exactly five 640-byte chunks (100 ms at 16 kHz) and no silence.
    WavMicSource source({ramp(16000, 100, 0)}, {.gap_ms = 0});
    // Not started: a stream ends at once.
    auto early = source.frames(nullptr);
    auto none = co_await early.next();
    s.stopped_stream_empty = !none.has_value();
    co_await source.start();
    auto first = source.frames(nullptr);
    for (int i = 0; i < 2; ++i) {
      auto chunk = co_await first.next();
      if (chunk) ++s.first_stream;
    }
    co_await source.stop();
    auto after_stop = co_await first.next();
    s.first_ended = !after_stop.has_value();
    co_await source.start();
    auto second = source.frames(nullptr);
    // After the restart, these three chunks are the rest of the five: 2 + 3 chunks cover all 100
    // ms.
    for (int i = 0; i < 3; ++i) {
      auto chunk = co_await second.next();
      if (chunk) s.second_stream.push_back(chunk->data.size());
    }
    auto next = aio::create_task(aio::as_coro(second.next()));
    s.second_open = co_await still_open(next);
    // Nothing is left, yet next() is pending; stop() is what releases it with nullopt.
    co_await source.stop();
    auto last = co_await next;
    s.ended_by_stop = !last.has_value();
    co_return s;
  }());
  EXPECT_TRUE(seen.stopped_stream_empty);
  EXPECT_EQ(seen.first_stream, 2);
  EXPECT_TRUE(seen.first_ended);
  EXPECT_EQ(seen.second_stream, (std::vector<std::size_t>{640, 640, 640}));
  EXPECT_TRUE(seen.second_open);
  EXPECT_TRUE(seen.ended_by_stop);
}

TEST(WavMicSource, RealtimeDeliversAtThePaceOfRecording) {
  // Loop-clock seconds at which each chunk of `speech_ms` of speech and 60 ms of silence arrived,
  // from the first request.
  const auto arrivals = [](bool realtime, int speech_ms) {
    return aio::run([](bool realtime, int speech_ms) -> aio::Coro<std::vector<double>> {
      WavMicSource source({ramp(16000, speech_ms, 0)}, {.gap_ms = 60, .realtime = realtime});
      co_await source.start();
      auto frames = source.frames(nullptr);
      const double begun = aio::get_running_loop().time();
      std::vector<double> times;
      // One request per 20 ms chunk: (100 + 60) / 20 = 8, and (5000 + 60) / 20 = 253.
      for (int i = 0; i < (speech_ms + 60) / 20; ++i) {
        auto chunk = co_await frames.next();
        if (chunk) times.push_back(aio::get_running_loop().time() - begun);
      }
      co_await source.stop();
      co_return times;
    }(realtime, speech_ms));
  };
  // 100 ms of speech and 60 ms of silence: eight chunks, each no earlier than its time.
  const std::vector<double> paced = arrivals(true, 100);
  ASSERT_EQ(paced.size(), 8u);
  for (std::size_t i = 0; i < paced.size(); ++i) {
    // Chunk i (0-based) must not arrive before (i + 1) × 20 ms, the moment its audio would have
    // been recorded; the 1e-6 absorbs floating-point error.
    EXPECT_GE(paced[i], 0.02 * static_cast<double>(i + 1) - 1e-6) << i;
  }
  EXPECT_LT(paced.back(), 0.16 + 0.5);  // bounded, not hung
  // Five seconds of speech arrive far sooner than their pace would allow.
  const std::vector<double> fast = arrivals(false, 5000);
  ASSERT_EQ(fast.size(), 253u);
  // Without realtime, 5.06 s of audio arrives in under 2.5 s of loop time.
  EXPECT_LT(fast.back(), 2.5);
}

TEST(WavMicSource, WithNothingToSayIsDeliveredAtOnceAndStaysOpen) {
  // With no recordings, wait_delivered() completes even before start(). The stream still stays
  // open until cancelled, and delivered_seconds() is 0.
  const bool ok = aio::run([]() -> aio::Coro<bool> {
    WavMicSource source({}, {});
    co_await source.wait_delivered();
    co_await source.start();
    auto scope = std::make_shared<CancellationScope>();
    auto frames = source.frames(scope);
    auto next = aio::create_task(aio::as_coro(frames.next()));
    const bool open = co_await still_open(next);
    scope->cancel();
    auto last = co_await next;
    co_return open && !last.has_value() && source.delivered_seconds() == 0.0;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace voice_demo
