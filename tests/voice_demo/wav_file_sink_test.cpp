/*
 * Tests WavFileSink, a sink that takes mono pcm_s16le chunks at one configured rate through
 * enqueue(), records what it played, and writes that audio to a WAV file on stop(). Without
 * realtime, drain() ends at once. With realtime, drain() waits out the audio's duration, and
 * flush() drops the unplayed rest and releases a pending drain. Each test drives the sink inside
 * aio::run and then checks played(), played_seconds() and the file read back with read_wav_file().
 * Chunks of another rate, channel count or format are refused with ValueError, and a failed write
 * surfaces as WavError and in write_error().
 */
#include "voice_demo/wav_file_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelmo/aio.hpp"
#include "kelmo/error.hpp"
#include "voice_demo/temp_dir_fixture.hpp"
#include "voice_demo/wav.hpp"

namespace voice_demo {
namespace {

namespace aio = kelmo::aio;
using kelmo::AudioChunk;

// The rate every sink here is built with; a chunk at any other rate is refused.
constexpr int RATE = 24000;

// `ms` of distinct samples (a ramp from `first`) at 24 kHz.
AudioChunk ramp(int ms, int first, int rate = RATE, int channels = 1) {
  std::vector<std::byte> pcm;
  // There are rate * ms / 1000 * channels samples, each first + i cut to 16 bits and stored low
  // byte first. For example, 100 ms at 24000 Hz gives 2400 samples (4800 bytes). Every position
  // differs, so any reordering shows up as a byte mismatch.
  for (int i = 0; i < rate * ms / 1000 * channels; ++i) {
    const auto v = static_cast<std::uint16_t>(first + i);
    pcm.push_back(static_cast<std::byte>(v & 0xFFU));
    pcm.push_back(static_cast<std::byte>(v >> 8U));
  }
  return {.data = kelmo::Bytes(std::move(pcm)), .sample_rate = rate, .channels = channels};
}

std::vector<std::byte> bytes_of(const kelmo::Bytes& b) { return {b.begin(), b.end()}; }

// out() lies in the fixture's per-test temporary directory, so each test writes a fresh reply.wav.
class WavFileSinkTest : public TempDirTest {
 protected:
  [[nodiscard]] std::filesystem::path out() const { return dir_ / "reply.wav"; }
};

TEST_F(WavFileSinkTest, WithoutRealtimeEverythingPlaysAtOnceAndStopWritesIt) {
  auto sink = std::make_shared<WavFileSink>(WavFileSinkOptions{.out = out(), .sample_rate = RATE});
  const bool drained_at_once = aio::run([](std::shared_ptr<WavFileSink> sink) -> aio::Coro<bool> {
    const auto a = ramp(100, 0);
    const auto b = ramp(50, 7000);
    co_await sink->enqueue(a);
    co_await sink->enqueue(b);
    // The drain waits for nothing: it has ended by the loop turn after its first step.
    auto drain = aio::create_task(sink->drain());
    // One sleep(0) gives the drain task its loop turn; done() being true then shows it did not
    // wait for playback.
    co_await aio::sleep(0);
    const bool at_once = drain.done();
    co_await drain;
    // Everything has already played, so this flush drops nothing, which the played() check below
    // confirms.
    co_await sink->flush();
    co_await sink->stop();
    co_return at_once;
  }(sink));
  EXPECT_TRUE(drained_at_once);
  std::vector<std::byte> expected = bytes_of(ramp(100, 0).data);
  const auto b = bytes_of(ramp(50, 7000).data);
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(bytes_of(sink->played()), expected);
  // 2400 + 1200 samples at 24000 Hz is 0.15 s.
  EXPECT_DOUBLE_EQ(sink->played_seconds(), 0.15);
  // written() reports that stop() produced the file.
  ASSERT_TRUE(sink->written());
  const WavAudio file = read_wav_file(out());
  EXPECT_EQ(file.sample_rate, RATE);
  EXPECT_EQ(bytes_of(file.pcm), expected);
}

TEST_F(WavFileSinkTest, RealtimeDrainWaitsUntilPlayed) {
  auto sink = std::make_shared<WavFileSink>(WavFileSinkOptions{.out = out(), .sample_rate = RATE, .realtime = true});
  const double took = aio::run([](std::shared_ptr<WavFileSink> sink) -> aio::Coro<double> {
    const double begun = aio::get_running_loop().time();
    co_await sink->enqueue(ramp(60, 0));
    co_await sink->enqueue(ramp(40, 3000));
    co_await sink->drain();
    const double took = aio::get_running_loop().time() - begun;
    co_await sink->stop();
    co_return took;
  }(sink));
  // 60 ms + 40 ms is 0.1 s of audio, so a realtime drain takes at least that on the loop clock;
  // the 1 ms slack absorbs clock rounding.
  EXPECT_GE(took, 0.1 - 1e-3);
  EXPECT_LT(took, 0.1 + 0.5);  // bounded, not hung
  EXPECT_DOUBLE_EQ(sink->played_seconds(), 0.1);
  EXPECT_EQ(bytes_of(read_wav_file(out()).pcm), bytes_of(sink->played()));
}

TEST_F(WavFileSinkTest, RealtimeFlushDropsTheUnplayedRestAndReleasesTheDrain) {
  auto sink = std::make_shared<WavFileSink>(WavFileSinkOptions{.out = out(), .sample_rate = RATE, .realtime = true});
  // Loop-clock seconds from the enqueue to the flush, and to the drain's end.
  struct Times {
    double flushed;
    double drained;
  };
  constexpr int LONG_MS = 5000;  // far longer than the test runs, however busy the machine
  const Times times = aio::run([](std::shared_ptr<WavFileSink> sink) -> aio::Coro<Times> {
    auto& loop = aio::get_running_loop();
    const double begun = loop.time();
    co_await sink->enqueue(ramp(LONG_MS, 0));
    auto drain = aio::create_task(sink->drain());
    // Waiting 50 ms lets part of the long chunk play before the flush cuts it off.
    co_await aio::sleep(0.05);
    co_await sink->flush();
    const double flushed = loop.time() - begun;
    co_await drain;
    const double drained = loop.time() - begun;
    // After a flush the device is idle: new audio plays from its start.
    co_await sink->enqueue(ramp(20, 20000));
    co_await sink->drain();
    co_await sink->stop();
    co_return Times{.flushed = flushed, .drained = drained};
  }(sink));
  EXPECT_LT(times.drained, LONG_MS / 1000.0);  // released by the flush, not by the end of the audio
  const std::vector<std::byte> played = bytes_of(sink->played());
  const std::vector<std::byte> whole = bytes_of(ramp(LONG_MS, 0).data);
  const std::vector<std::byte> tail = bytes_of(ramp(20, 20000).data);
  ASSERT_GT(played.size(), tail.size());
  const std::size_t head = played.size() - tail.size();
  // What played before the flush: a prefix of the first chunk, at least the 50 ms waited and no more
  // than the time that passed until the flush.
  EXPECT_GE(head, 2u * RATE * 45 / 1000);
  // The upper bound is the flush time in samples plus one for rounding, times 2 bytes per sample.
  EXPECT_LE(head, 2 * static_cast<std::size_t>(times.flushed * RATE + 1));
  EXPECT_LT(head, whole.size());
  // Played must be exactly `head` bytes of the first chunk followed by the whole 20 ms tail, with
  // nothing of the dropped rest between them.
  EXPECT_TRUE(std::equal(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(head), whole.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), played.begin() + static_cast<std::ptrdiff_t>(head)));
  // The file holds exactly what played, not everything that was enqueued.
  EXPECT_EQ(bytes_of(read_wav_file(out()).pcm), played);
}

TEST_F(WavFileSinkTest, RefusesOtherFormatsAndReportsAFailedWrite) {
  // The parent directory does not exist, so the write on stop() must fail.
  auto sink = std::make_shared<WavFileSink>(
      WavFileSinkOptions{.out = dir_ / "missing-dir" / "reply.wav", .sample_rate = RATE});
  const std::vector<std::string> failures = aio::run([](std::shared_ptr<WavFileSink> sink) -> aio::Coro<std::vector<std::string>> {
    std::vector<std::string> out;
    // Three refused chunks: 16000 Hz mono, 24000 Hz stereo, and 24000 Hz mono relabelled
    // pcm_f32le. The relabel changes only the format field, not the s16le bytes.
    std::vector<AudioChunk> wrong = {ramp(20, 0, 16000), ramp(20, 0, RATE, 2), ramp(20, 0)};
    wrong.back().format = "pcm_f32le";
    for (AudioChunk& chunk : wrong) {
      try {
        co_await sink->enqueue(std::move(chunk));
        out.push_back("accepted");
      } catch (const kelmo::ValueError& error) {
        out.push_back(error.what());
      }
    }
    try {
      co_await sink->stop();
      out.push_back("written");
    } catch (const WavError& error) {
      out.push_back("write failed");
    }
    co_return out;
  }(sink));
  // Each message states the expected format, then the format, channel count and rate that were
  // received.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "the output plays mono pcm_s16le at 24000 Hz; got pcm_s16le with 1 channel(s) at 16000 Hz",
                          "the output plays mono pcm_s16le at 24000 Hz; got pcm_s16le with 2 channel(s) at 24000 Hz",
                          "the output plays mono pcm_s16le at 24000 Hz; got pcm_f32le with 1 channel(s) at 24000 Hz",
                          "write failed"}));
  EXPECT_FALSE(sink->written());
  ASSERT_TRUE(sink->write_error().has_value());
  EXPECT_NE(sink->write_error()->find("cannot be written"), std::string::npos);
  // No chunk was accepted, so nothing played.
  EXPECT_EQ(sink->played_seconds(), 0.0);
}

}  // namespace
}  // namespace voice_demo
