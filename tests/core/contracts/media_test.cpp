/*
 * Tests the media value types and the mic input interface. AudioChunk defaults to one channel of
 * pcm_s16le, and it compares and prints without its sample data. CameraSnapshot prints absent
 * dimensions as null. A list-backed MicInputSource, driven through the base pointer, stops
 * yielding once its cancellation signal reads true.
 */
#include "kelmo/contracts/media.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "kelmo/aio.hpp"

namespace kelmo {
namespace {

TEST(AudioChunk, DefaultsToMonoPcmAndPrintsNoSamples) {
  const AudioChunk chunk{.data = Bytes::from_text("\x01\x02\x03\x04"), .sample_rate = 16000};
  EXPECT_EQ(chunk.channels, 1);
  EXPECT_EQ(chunk.format, "pcm_s16le");
  EXPECT_EQ(chunk, (AudioChunk{.data = Bytes::from_text("\x01\x02\x03\x04"), .sample_rate = 16000}));
  // The same data with a different sample rate makes the chunks unequal.
  EXPECT_NE(chunk, (AudioChunk{.data = chunk.data, .sample_rate = 24000}));
  std::ostringstream os;
  os << chunk;
  EXPECT_EQ(os.str(), R"(AudioChunk(data=<4 bytes>, sample_rate=16000, channels=1, format="pcm_s16le"))");
}

TEST(CameraSnapshot, DimensionsAreOptional) {
  const CameraSnapshot snapshot{.data = Bytes::from_text("jpeg"), .mime_type = "image/jpeg"};
  std::ostringstream os;
  os << snapshot;
  EXPECT_EQ(os.str(), R"(CameraSnapshot(data=<4 bytes>, mime_type="image/jpeg", width=null, height=null))");
}

// A source that streams its chunks until its signal reads cancelled.
class ListSource final : public MicInputSource {
 public:
  explicit ListSource(std::vector<AudioChunk> chunks) : chunks_(std::move(chunks)) {}
  aio::Coro<void> start() override { co_return; }
  aio::Coro<void> stop() override { co_return; }
  aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) override {
    for (const auto& chunk : chunks_) {
      // The signal is checked before each chunk, so a cancel set after one chunk is yielded takes
      // effect at the next; a null signal never stops the stream.
      if (signal && signal->cancelled()) co_return;
      co_yield chunk;
    }
  }

 private:
  std::vector<AudioChunk> chunks_;
};

class FlagSignal final : public CancellationSignal {
 public:
  bool flag = false;
  [[nodiscard]] bool cancelled() const override { return flag; }
  // Completes at once; the list source only polls cancelled().
  aio::Coro<void> wait() override { co_return; }
};

aio::Coro<std::vector<int>> read_until_cancelled() {
  std::shared_ptr<MicInputSource> source = std::make_shared<ListSource>(std::vector<AudioChunk>{
      {.data = {}, .sample_rate = 8000}, {.data = {}, .sample_rate = 16000}, {.data = {}, .sample_rate = 24000}});
  auto signal = std::make_shared<FlagSignal>();
  co_await source->start();
  auto frames = source->frames(signal);
  std::vector<int> rates;
  while (auto chunk = co_await frames.next()) {
    rates.push_back(chunk->sample_rate);
    // The flag is set after the second chunk, so the source stops before the third and the rates
    // end as 8000 and 16000.
    signal->flag = rates.size() == 2;
  }
  co_await source->stop();
  co_return rates;
}

TEST(MicInputSource, StreamsThroughTheInterfaceUntilTheSignalReadsCancelled) {
  EXPECT_EQ(aio::run(read_until_cancelled()), (std::vector<int>{8000, 16000}));
}

}  // namespace
}  // namespace kelmo
