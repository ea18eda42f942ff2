/*
 * Converts between 16-bit little-endian PCM samples and AudioChunk bytes for tests. chunk_of_bytes
 * takes raw byte values with any rate, channel count and format; pcm_chunk encodes signed mono
 * samples low byte first; samples_of decodes pairs back. So pcm_chunk followed by samples_of
 * returns the same samples.
 */
#pragma once
// Building and reading PCM S16LE chunks in tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kelmo/contracts/media.hpp"

namespace kelmo::test {

// Each int is cast to std::byte, which keeps only its low eight bits, so 256 is stored as 0 and -1
// as 0xFF.
inline AudioChunk chunk_of_bytes(std::initializer_list<int> bytes, int sample_rate, int channels = 1,
                                 std::string format = "pcm_s16le") {
  std::vector<std::byte> data;
  for (const int byte : bytes) data.push_back(static_cast<std::byte>(byte));
  return {.data = Bytes(std::move(data)), .sample_rate = sample_rate, .channels = channels, .format = std::move(format)};
}

// Mono samples, little-endian.
inline AudioChunk pcm_chunk(const std::vector<std::int16_t>& samples, int sample_rate) {
  std::vector<std::byte> data;
  for (const std::int16_t sample : samples) {
    // Going through uint16_t gives the two's-complement bits, so -2 becomes 0xFFFE and is stored
    // as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    data.push_back(static_cast<std::byte>(bits & 0xFFU));
    data.push_back(static_cast<std::byte>(bits >> 8U));
  }
  return {.data = Bytes(std::move(data)), .sample_rate = sample_rate};
}

inline std::vector<std::int16_t> samples_of(const AudioChunk& chunk) {
  std::vector<std::int16_t> samples;
  const auto bytes = chunk.data.span();
  // A trailing odd byte is dropped: five bytes give two samples.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = std::to_integer<std::uint16_t>(bytes[i]);
    const auto hi = std::to_integer<std::uint16_t>(bytes[i + 1]);
    // For bytes FE FF, lo | hi << 8 is 0xFFFE, which reads back as -2.
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8U))));
  }
  return samples;
}

}  // namespace kelmo::test
