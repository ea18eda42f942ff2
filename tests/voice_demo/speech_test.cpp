/*
 * Checks that speak() renders text as 22050 Hz mono PCM of plausible length, and that shell-like
 * text is only spoken: the marker file it would create stays absent.
 */
#include "voice_demo/speech.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace voice_demo {
namespace {

TEST(Speak, RendersTheSentenceAsMonoPcm) {
  const WavAudio audio = speak("Please turn on the kitchen light.");
  EXPECT_EQ(audio.sample_rate, 22050);
  EXPECT_EQ(audio.source_channels, 1);
  // About two seconds of speech.
  EXPECT_GT(audio.pcm.size(), 2u * 22050);
}

TEST(Speak, TheTextIsSpokenNeverRun) {
  const auto marker = std::filesystem::temp_directory_path() / "kelmo-speak-test-marker";
  // Removing a leftover marker first keeps an earlier run from failing this check.
  std::filesystem::remove(marker);
  const WavAudio audio = speak("--version $(touch " + marker.string() + "); `touch " + marker.string() + "`");
  EXPECT_GT(audio.pcm.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace voice_demo
