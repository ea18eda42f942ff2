#include "kelmo/contracts/media.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kelmo {
namespace {

TEST(AudioChunk, DefaultsToMonoPcmAndPrintsNoSamples) {
  const AudioChunk chunk{.data = Bytes::from_text("\x01\x02\x03\x04"), .sample_rate = 16000};
  EXPECT_EQ(chunk.channels, 1);
  EXPECT_EQ(chunk.format, "pcm_s16le");
  EXPECT_EQ(chunk, (AudioChunk{.data = Bytes::from_text("\x01\x02\x03\x04"), .sample_rate = 16000}));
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

}  // namespace
}  // namespace kelmo
