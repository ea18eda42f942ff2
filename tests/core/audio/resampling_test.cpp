#include "core/audio/resampling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelmo/error.hpp"
#include "support/audio_samples.hpp"
#include "support/reference_resampler.hpp"

namespace kelmo::core::audio {
namespace {

using Samples = std::vector<std::int16_t>;
using test::pcm_chunk;
using test::samples_of;

// Output samples of every call (each push, then finish); an absent result is an empty entry.
std::vector<Samples> run(int source_rate, int target_rate, const std::vector<Samples>& pushes) {
  PcmS16leResampler resampler({.source_sample_rate = source_rate, .target_sample_rate = target_rate});
  std::vector<Samples> results;
  for (const Samples& samples : pushes) {
    const auto out = resampler.push(pcm_chunk(samples, source_rate));
    results.push_back(out ? samples_of(*out) : Samples{});
  }
  const auto tail = resampler.finish();
  results.push_back(tail ? samples_of(*tail) : Samples{});
  return results;
}

Samples joined(const std::vector<Samples>& parts) {
  Samples all;
  for (const Samples& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(Resampler, ConstructionChecksInOrder) {
  struct Case {
    int source;
    int target;
    int channels;
    std::string format;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 0, 2, "wav", "source_sample_rate must be a positive integer"},
      {-8000, 16000, 1, "pcm_s16le", "source_sample_rate must be a positive integer"},
      {16000, 0, 2, "wav", "target_sample_rate must be a positive integer"},
      {16000, -1, 1, "pcm_s16le", "target_sample_rate must be a positive integer"},
      {48000, 16000, 2, "wav", "PCM resampling requires mono audio"},
      {16000, 16000, 0, "pcm_s16le", "PCM resampling requires mono audio"},
      {48000, 16000, 1, "pcm_f32le", "PCM resampling requires pcm_s16le audio"},
  };
  for (const Case& c : cases) {
    try {
      PcmS16leResampler({.source_sample_rate = c.source,
                         .target_sample_rate = c.target,
                         .channels = c.channels,
                         .format = c.format});
      ADD_FAILURE() << "accepted " << c.source << " " << c.target << " " << c.channels << " " << c.format;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(Resampler, UpsamplingInterpolatesAndRoundsHalfToEven) {
  struct Case {
    std::vector<Samples> pushes;
    std::vector<Samples> expected;  // one entry per push, then finish
  };
  const std::vector<Case> cases = {
      // Finish clamps the right neighbour to the last sample.
      {{{0, 100, 200, 300, 400}}, {{0, 50, 100, 150, 200, 250, 300, 350}, {400, 400}}},
      // A lone sample cannot be interpolated until finish.
      {{{-7}}, {{}, {-7, -7}}},
      // Midpoints 1.5 -> 2, 2.5 -> 2, -2.5 -> -2.
      {{{1, 2}}, {{1, 2}, {2, 2}}},
      {{{2, 3}}, {{2, 2}, {3, 3}}},
      {{{-3, -2}}, {{-3, -2}, {-2, -2}}},
      {{{1}, {}, {2}}, {{}, {}, {1, 2}, {2, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(8000, 16000, c.pushes), c.expected);
}

TEST(Resampler, OutputCountsPerCall) {
  struct Case {
    int source;
    int target;
    std::vector<std::size_t> pushes;  // sizes
    std::vector<std::size_t> counts;  // one entry per push, then finish
  };
  const std::vector<Case> cases = {
      {48000, 16000, {480}, {160, 0}},
      {48000, 16000, {100, 380}, {33, 127, 0}},
      // A push emits every output whose neighbours exist, which can exceed the rounded length
      // ratio; finish then adds nothing.
      {44100, 16000, {4}, {2, 0}},
      {44100, 16000, {1, 1, 1, 1}, {0, 1, 0, 1, 0}},
      {96000, 16000, {2}, {1, 0}},
      // Finish completes the rounded length ratio.
      {16000, 48000, {3}, {6, 3}},
      {24000, 16000, {1, 1}, {0, 1, 0}},
      // Nothing pushed, or only empty chunks.
      {48000, 16000, {}, {0}},
      {48000, 16000, {0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Samples> pushes;
    for (const std::size_t size : c.pushes) pushes.emplace_back(size, 100);
    std::vector<std::size_t> counts;
    for (const Samples& out : run(c.source, c.target, pushes)) counts.push_back(out.size());
    EXPECT_EQ(counts, c.counts) << c.source << " -> " << c.target;
  }
}

TEST(Resampler, DownsamplingLagsThroughTheFilterAndSplitsDoNotMatter) {
  const Samples constant(480, 1000);
  const auto whole = run(48000, 16000, {constant});
  ASSERT_EQ(whole.size(), 2u);
  const Samples& out = whole[0];
  ASSERT_EQ(out.size(), 160u);
  EXPECT_TRUE(whole[1].empty());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[15], 92);
  EXPECT_EQ(out[16], 908);
  EXPECT_EQ(out[17], 1045);
  EXPECT_EQ(out[31], 1000);
  EXPECT_THAT(Samples(out.begin() + 32, out.end()), ::testing::Each(1000));

  const auto split = run(48000, 16000, {Samples(100, 1000), Samples(380, 1000)});
  EXPECT_EQ(split[0].size(), 33u);
  EXPECT_EQ(split[1].size(), 127u);
  EXPECT_EQ(joined(split), out);
}

TEST(Resampler, KernelCheckValues) {
  const PcmS16leResampler resampler({.source_sample_rate = 48000, .target_sample_rate = 16000});
  const auto& taps = PcmS16leResamplerTestAccess::taps(resampler);
  EXPECT_NEAR(taps[47], 0.300246, 5e-7);
  EXPECT_NEAR(taps[46], 0.257464, 5e-7);
  EXPECT_EQ(taps[46], taps[48]);
  EXPECT_NEAR(taps[0], 0.000168, 5e-7);
  EXPECT_EQ(taps[0], taps[94]);
  double sum = 0.0;
  for (const double tap : taps) sum += tap;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// The converter against a literal per-sample rendering of the algorithm, on loud noise (which
// drives the filter into clipping) split into chunks of random sizes, empty ones included.
TEST(Resampler, MatchesTheReferenceBitForBitWhateverTheChunking) {
  const std::vector<std::pair<int, int>> rates = {
      {48000, 16000}, {24000, 16000}, {44100, 16000}, {96000, 16000}, {22050, 16000},
      {48000, 44100}, {16000, 8000},  {8000, 16000},  {16000, 48000}, {11025, 16000},
      {7, 3},         {100, 1},
  };
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> amplitude(-32768, 32767);
  for (const auto& [source, target] : rates) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3000}}) {
      Samples input(length);
      for (auto& sample : input) sample = static_cast<std::int16_t>(amplitude(random));
      ReferenceResampler reference(source, target);
      Samples expected = reference.push(input);
      const Samples tail = reference.finish();
      expected.insert(expected.end(), tail.begin(), tail.end());
      const auto total = static_cast<std::int64_t>(length);
      EXPECT_GE(static_cast<std::int64_t>(expected.size()), (total * target + source / 2) / source);

      std::vector<Samples> pushes;
      for (std::size_t at = 0; at < length;) {
        const std::size_t size = std::min<std::size_t>(random() % 700, length - at);
        pushes.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
      }
      EXPECT_EQ(joined(run(source, target, pushes)), expected) << source << " -> " << target << ", " << length;
      EXPECT_EQ(joined(run(source, target, {input})), expected) << source << " -> " << target << ", " << length;
    }
  }
}

// Integer-ratio downsampling reads every step-th filtered value. Its scratch memory follows the
// chunk, whatever the ratio (up to the largest one, two samples to one output), and the output stays
// the direct formulas' bit for bit. Ratios grow, so a failing bound stops before a huge one.
TEST(Resampler, IntegerRatioScratchFollowsTheChunkNotTheRatio) {
  const std::vector<std::pair<int, int>> rates = {
      {48000, 16000}, {9500, 100}, {96000, 1000}, {1'000'000, 1}, {1'040'187'419, 1},
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<int> amplitude(-32768, 32767);
  for (const auto& [source, target] : rates) {
    for (const std::size_t length : {std::size_t{2}, std::size_t{1000}}) {
      Samples input(length);
      for (auto& sample : input) sample = static_cast<std::int16_t>(amplitude(random));
      PcmS16leResampler resampler({.source_sample_rate = source, .target_sample_rate = target});
      const auto pushed = resampler.push(test::pcm_chunk(input, source));
      ASSERT_LE(PcmS16leResamplerTestAccess::scratch_capacity(resampler), length + 2 * 95)
          << source << " -> " << target << ", " << length;
      const auto tail = resampler.finish();
      ReferenceResampler reference(source, target);
      EXPECT_EQ(joined({pushed ? samples_of(*pushed) : Samples{}, tail ? samples_of(*tail) : Samples{}}),
                joined({reference.push(input), reference.finish()}))
          << source << " -> " << target << ", " << length;
    }
  }
}

TEST(Resampler, ClipsTheFilterOvershoot) {
  const Samples loud(3000, 32767);
  const Samples out = joined(run(48000, 16000, {loud}));
  ASSERT_EQ(out.size(), 1000u);
  // Output 17 overshoots by 4.5 % as the filter ramps in; unclipped it would wrap negative.
  EXPECT_EQ(out[17], 32767);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_THAT(Samples(out.begin() + 32, out.end()), ::testing::Each(32767));
}

TEST(Resampler, EqualRatesPassChunksThroughUntouched) {
  PcmS16leResampler resampler({.source_sample_rate = 16000, .target_sample_rate = 16000});
  for (const Samples& samples : {Samples{1, -2, 3}, Samples{}}) {
    const auto chunk = pcm_chunk(samples, 16000);
    const auto out = resampler.push(chunk);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, chunk);
    EXPECT_EQ(out->data.data(), chunk.data.data()) << "passed through without a copy";
  }
  EXPECT_EQ(resampler.finish(), std::nullopt);
}

TEST(Resampler, RefusedPushChangesNothing) {
  struct Case {
    AudioChunk chunk;
    std::string message;
  };
  const std::vector<Case> cases = {
      {pcm_chunk({1, 2}, 44100), "audio sample_rate changed within one utterance"},
      {test::chunk_of_bytes({0, 0, 0, 0}, 48000, 2), "audio channels changed within one utterance"},
      {test::chunk_of_bytes({0, 0}, 48000, 1, "pcm_f32le"), "audio format changed within one utterance"},
      {test::chunk_of_bytes({1, 2, 3}, 48000), "pcm_s16le audio must contain complete samples"},
      // The rate is checked first.
      {test::chunk_of_bytes({1, 2, 3}, 8000, 2, "wav"), "audio sample_rate changed within one utterance"},
  };
  std::mt19937 random(7);
  Samples first(700);
  Samples second(900);
  for (auto& sample : first) sample = static_cast<std::int16_t>(random());
  for (auto& sample : second) sample = static_cast<std::int16_t>(random());
  const auto expected = run(48000, 16000, {first, second});
  for (const Case& c : cases) {
    PcmS16leResampler resampler({.source_sample_rate = 48000, .target_sample_rate = 16000});
    const auto a = resampler.push(pcm_chunk(first, 48000));
    try {
      resampler.push(c.chunk);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    const auto b = resampler.push(pcm_chunk(second, 48000));
    const auto tail = resampler.finish();
    EXPECT_EQ((std::vector<Samples>{samples_of(*a), samples_of(*b), tail ? samples_of(*tail) : Samples{}}),
              expected)
        << c.message;
  }
}

TEST(Resampler, NothingIsAcceptedAfterFinish) {
  for (const int source : {48000, 16000}) {
    PcmS16leResampler resampler({.source_sample_rate = source, .target_sample_rate = 16000});
    resampler.push(pcm_chunk({1, 2, 3}, source));
    resampler.finish();
    EXPECT_THROW(
        {
          try {
            resampler.push(pcm_chunk({1}, source));
          } catch (const StateError& error) {
            EXPECT_STREQ(error.what(), "resampler is already finished");
            throw;
          }
        },
        StateError);
    EXPECT_THROW(resampler.finish(), StateError);
  }
}

TEST(Resampler, WholeUtterance) {
  std::mt19937 random(3);
  std::vector<AudioChunk> chunks;
  std::vector<Samples> pushes;
  for (const std::size_t size : {960u, 0u, 17u, 2000u}) {
    Samples samples(size);
    for (auto& sample : samples) sample = static_cast<std::int16_t>(random());
    chunks.push_back(pcm_chunk(samples, 48000));
    pushes.push_back(samples);
  }
  const auto out = resample_pcm_s16le(chunks, 16000);
  std::vector<Samples> produced;
  for (const AudioChunk& chunk : out) {
    EXPECT_EQ(chunk.sample_rate, 16000);
    EXPECT_EQ(chunk.channels, 1);
    EXPECT_EQ(chunk.format, "pcm_s16le");
    produced.push_back(samples_of(chunk));
  }
  EXPECT_EQ(joined(produced), joined(run(48000, 16000, pushes)));
  EXPECT_LE(out.size(), chunks.size() + 1);

  // Equal rates hand back the input chunks themselves.
  const std::vector<AudioChunk> same = {pcm_chunk({1, 2}, 16000), pcm_chunk({3}, 16000)};
  EXPECT_EQ(resample_pcm_s16le(same, 16000), same);
}

TEST(Resampler, WholeUtteranceFailures) {
  EXPECT_TRUE(resample_pcm_s16le({}, 0).empty());
  struct Case {
    std::vector<AudioChunk> chunks;
    int target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{test::chunk_of_bytes({0, 0, 0, 0}, 16000, 2)}, 8000, "PCM resampling requires mono audio"},
      {{pcm_chunk({1}, 16000)}, 0, "target_sample_rate must be a positive integer"},
      {{pcm_chunk({1}, 16000), pcm_chunk({1}, 24000)}, 8000, "audio sample_rate changed within one utterance"},
  };
  for (const Case& c : cases) {
    try {
      resample_pcm_s16le(c.chunks, c.target);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelmo::core::audio
