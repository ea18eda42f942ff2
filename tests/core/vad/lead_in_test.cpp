/*
 * Tests for LeadInBuffer, which keeps only the newest window_ms of mono pcm_s16le audio from the
 * chunks appended to it. start_utterance hands the held chunks back, empties the buffer and begins
 * a new session. In these cases the capacity in samples is window_ms * rate / 1000 rounded down,
 * and any overflow is removed from the oldest chunks, either dropping them whole or cutting them
 * from the front. The first accepted chunk of a session fixes its sample rate, and reset also ends
 * the session.
 */
#include "core/vad/lead_in.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelmo/error.hpp"
#include "support/audio_samples.hpp"

namespace kelmo::core::vad {
namespace {

using Samples = std::vector<std::int16_t>;
using test::chunk_of_bytes;
using test::pcm_chunk;
using test::samples_of;

// Reduces held chunks to their sample counts so they can be compared with the case tables.
std::vector<std::size_t> sizes_of(const std::vector<AudioChunk>& chunks) {
  std::vector<std::size_t> sizes;
  for (const AudioChunk& chunk : chunks) sizes.push_back(samples_of(chunk).size());
  return sizes;
}

// Fails the test if fn returns normally; an exception of any other type escapes the helper and
// fails the test through gtest.
template <typename Fn>
void expect_value_error(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "accepted: " << message;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.what(), message);
  }
}

TEST(LeadInBuffer, KeepsTheNewestSamplesOfTheWindow) {
  struct Case {
    int window_ms;
    int rate;
    std::vector<std::size_t> appended;  // chunk sizes in samples
    std::vector<std::size_t> held;      // sizes of the chunks held afterwards
  };
  const std::vector<Case> cases = {
      // 3200 samples: an oldest chunk equal to the overflow goes whole, a longer one is cut.
      {200, 16000, {480, 2720, 480}, {2720, 480}},
      {200, 16000, {512, 2688, 480}, {32, 2688, 480}},
      {200, 16000, {100, 100, 4000}, {3200}},
      {200, 16000, {3200}, {3200}},
      // Capacities round down: 1.5 -> 1 sample, 8 samples.
      {15, 100, {3}, {1}},
      {1, 8000, {5, 5}, {3, 5}},
      {1, 8000, {4, 4, 4}, {4, 4}},
      // Window 0: samples never stay; empty chunks do until samples arrive.
      {0, 16000, {0, 5}, {}},
      {0, 16000, {0, 0}, {0, 0}},
      {0, 16000, {5, 0}, {0}},
  };
  for (const Case& c : cases) {
    LeadInBuffer buffer({.window_ms = c.window_ms});
    Samples all;
    // Numbering every sample uniquely lets the check below prove which samples survived and in
    // what order.
    std::int16_t next = 1;
    for (const std::size_t size : c.appended) {
      Samples samples(size);
      for (auto& sample : samples) sample = next++;
      all.insert(all.end(), samples.begin(), samples.end());
      buffer.append(pcm_chunk(samples, c.rate));
    }
    const auto held = buffer.start_utterance();
    EXPECT_EQ(sizes_of(held), c.held) << c.window_ms << " ms at " << c.rate;
    Samples kept;
    for (const AudioChunk& chunk : held) {
      EXPECT_EQ(chunk.sample_rate, c.rate);
      const Samples samples = samples_of(chunk);
      kept.insert(kept.end(), samples.begin(), samples.end());
    }
    // The kept samples must equal the tail of everything appended, which shows trimming only ever
    // removes from the front.
    EXPECT_EQ(kept, Samples(all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end()));
  }
}

TEST(LeadInBuffer, HeldChunksAreTheAppendedOnes) {
  LeadInBuffer buffer({.window_ms = 200});
  const AudioChunk first = pcm_chunk(Samples(100, 7), 16000);
  const AudioChunk second = pcm_chunk(Samples(200, 8), 16000);
  buffer.append(first);
  buffer.append(second);
  const auto held = buffer.start_utterance();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], first);
  // The held chunk's bytes sit at the same address as the appended chunk's bytes.
  EXPECT_EQ(held[0].data.data(), first.data.data()) << "held without a copy";
  EXPECT_EQ(held[1], second);
}

TEST(LeadInBuffer, RefusesBadChunksWithoutChange) {
  struct Case {
    AudioChunk chunk;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The layout is checked before the byte count.
      {chunk_of_bytes({0, 0, 0}, 16000, 2), "lead-in requires mono pcm_s16le audio"},
      {chunk_of_bytes({0, 0, 0}, 16000, 1, "pcm_f32le"), "lead-in requires mono pcm_s16le audio"},
      {chunk_of_bytes({0, 0, 0}, 16000), "pcm_s16le audio must contain complete samples"},
      {pcm_chunk({1}, 24000), "lead-in sample_rate changed within one session"},
  };
  for (const Case& c : cases) {
    LeadInBuffer buffer({.window_ms = 200});
    const AudioChunk held = pcm_chunk({1, 2, 3}, 16000);
    buffer.append(held);
    expect_value_error([&] { buffer.append(c.chunk); }, c.message);
    EXPECT_EQ(buffer.start_utterance(), std::vector<AudioChunk>{held}) << c.message;
  }

  // A refused first chunk fixes no rate.
  LeadInBuffer buffer({.window_ms = 200});
  expect_value_error([&] { buffer.append(chunk_of_bytes({0, 0, 0}, 8000)); },
                     "pcm_s16le audio must contain complete samples");
  buffer.append(pcm_chunk({1}, 24000));
  EXPECT_EQ(buffer.start_utterance().size(), 1u);
}

TEST(LeadInBuffer, StartUtteranceAndResetBeginANewSession) {
  LeadInBuffer buffer({.window_ms = 200});
  EXPECT_TRUE(buffer.start_utterance().empty());
  buffer.append(pcm_chunk({1, 2}, 16000));
  EXPECT_EQ(buffer.start_utterance().size(), 1u);
  // start_utterance emptied the buffer, so a second call right away returns nothing.
  EXPECT_TRUE(buffer.start_utterance().empty());
  // A new session may run at another rate.
  buffer.append(pcm_chunk(Samples(5000, 3), 24000));
  // At 24 kHz the capacity is 200 * 24000 / 1000 = 4800 samples, so the 5000-sample chunk is cut
  // to 4800.
  EXPECT_EQ(sizes_of(buffer.start_utterance()), std::vector<std::size_t>{4800});

  buffer.append(pcm_chunk({1}, 16000));
  // reset drops the held 16 kHz chunk and frees the next session to use 48 kHz.
  buffer.reset();
  EXPECT_TRUE(buffer.start_utterance().empty());
  buffer.append(pcm_chunk({1}, 48000));
  EXPECT_EQ(buffer.start_utterance().size(), 1u);
}

TEST(LeadInBuffer, WindowMustNotBeNegative) {
  EXPECT_EQ(LeadInBuffer({.window_ms = 0}).window_ms(), 0);
  EXPECT_EQ(LeadInBuffer({.window_ms = 200}).window_ms(), 200);
  // The check runs at construction, so no buffer ever exists with a negative window.
  expect_value_error([] { LeadInBuffer({.window_ms = -1}); }, "window_ms must be a non-negative integer");
}

}  // namespace
}  // namespace kelmo::core::vad
