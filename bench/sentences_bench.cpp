// Sentence cutting of reply text: bytes of UTF-8 input per second, by corpus, size and chunking.
// The cost must be linear in the text however it is chunked, so time per byte at 16 MiB stays within
// 1.5x of that at 1 MiB for every corpus and chunking; the realistic corpus must pass 50 MB/s at every
// chunking, one code point per push included.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/text.hpp"
#include "core/synthesis/sentences.hpp"

namespace {

using kelmo::core::synthesis::SentenceTextAggregator;
namespace platform = kelmo::core::platform;

constexpr std::size_t MIB = 1024 * 1024;

// A few KiB of mixed reply text, as a language model would stream it.
std::string realistic_unit() {
  const std::vector<std::string_view> paragraphs = {
      "Sure! Here is what I found. Dr. Smith arrived at 5 p.m. and the meeting, e.g. the budget review, "
      "took 1.5 hours. Prices rose by 3.14 percent; that is more than expected. Would you like the details? ",
      "Of course \u2014 \u201CThe quick brown fox jumps over the lazy dog.\u201D It's a pangram (it uses "
      "every letter!). Mr. and Mrs. Jones agreed... Then they left. Version 2.0.1 is out; see the notes. ",
      "\u4ECA\u65E5\u306F\u6674\u308C\u3067\u3059\u3002\u660E\u65E5\u3082\u6674\u308C\u308B\u3067\u3057\u3087"
      "\u3046\uFF01\u672C\u5F53\uFF1F\u306F\u3044\u3002\u4ED6\u8BF4\uFF1A\u201C\u4F60\u597D\u3002\u201D ",
      "\u041F\u0440\u0438\u0432\u0435\u0442! \u041A\u0430\u043A \u0434\u0435\u043B\u0430? \u0412\u0441\u0435 "
      "\u0445\u043E\u0440\u043E\u0448\u043E. \u0645\u0631\u062D\u0628\u0627\u061F \u0643\u064A\u0641 "
      "\u062D\u0627\u0644\u0643\u061B \u062C\u064A\u062F\u06D4 \u0928\u092E\u0938\u094D\u0924\u0947\u0964 ",
      "Great news \U0001F389! The temperature is 21.5 \u00B0C today\u2026 Enjoy it \U0001F600. "
      "Step 1. Open the app. Step 2. Sign in, i.e. use your account. That's all! ",
  };
  std::string unit;
  while (unit.size() < 4096) {
    for (const std::string_view paragraph : paragraphs) unit += paragraph;
  }
  return unit;
}

struct Corpus {
  std::string_view name;
  std::string unit;
};

std::vector<Corpus> corpora() {
  return {
      {"realistic", realistic_unit()},
      {"no_ending", "a reply that goes on and on without any ending at all, "},
      {"dr", "Dr. "},
      {"decimal", "3.14 "},
      {"long_word", std::string(1000, 'w') + ". x "},
      {"bang", "! "},
  };
}

// `unit` repeated to `size` bytes, cut back to a character boundary.
std::string repeat(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return std::string(platform::cut_code_points(text, platform::code_point_count(std::string_view(text).substr(0, size))));
}

// Byte offsets of the delta boundaries, the end included.
std::vector<std::uint32_t> boundaries(const std::string& text, std::string_view chunking) {
  std::vector<std::uint32_t> ends;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> llm_size(1, 8);
  if (chunking == "whole") {
    ends.push_back(static_cast<std::uint32_t>(text.size()));
    return ends;
  }
  int left = chunking == "llm" ? llm_size(random) : 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += platform::utf8_sequence_length(std::string_view(text).substr(pos));
    if (--left == 0 || pos == text.size()) {
      ends.push_back(static_cast<std::uint32_t>(pos));
      left = chunking == "llm" ? llm_size(random) : 1;
    }
  }
  return ends;
}

void cut(benchmark::State& state, const std::string& text, const std::vector<std::uint32_t>& ends) {
  const std::string_view view(text);
  // One aggregator for all runs, as a reply session's would serve text after text: `flush` empties it
  // and keeps its buffers, so the runs measure cutting rather than first-touch page faults.
  SentenceTextAggregator aggregator;
  for (auto _ : state) {
    std::size_t sentences = 0;
    std::uint32_t start = 0;
    for (const std::uint32_t end : ends) {
      sentences += aggregator.push(view.substr(start, end - start)).size();
      start = end;
    }
    sentences += aggregator.flush() ? 1 : 0;
    benchmark::DoNotOptimize(sentences);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Kept alive for the whole run: the benchmarks refer to them.
  static std::vector<std::string> texts;
  static std::vector<std::vector<std::uint32_t>> deltas;
  const std::vector<Corpus> all = corpora();
  texts.reserve(all.size() * 2);
  deltas.reserve(all.size() * 2 * 3);
  for (const Corpus& corpus : all) {
    for (const std::size_t mib : {1, 16}) {
      const std::string& text = texts.emplace_back(repeat(corpus.unit, mib * MIB));
      for (const std::string_view chunking : {"whole", "llm", "code_point"}) {
        const auto& ends = deltas.emplace_back(boundaries(text, chunking));
        const std::string name =
            "sentences/" + std::string(corpus.name) + "/" + std::to_string(mib) + "MiB/" + std::string(chunking);
        benchmark::RegisterBenchmark(name.c_str(), [&text, &ends](benchmark::State& state) { cut(state, text, ends); })
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
