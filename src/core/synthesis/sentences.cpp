#include "core/synthesis/sentences.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/platform/text.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::synthesis {
namespace {

// Characters that can end a sentence.
constexpr std::array<char32_t, 30> SENTENCE_ENDINGS = {
    U'.',     U'!',     U'?',     U';',     U'\u2026', U'\u3002', U'\uFF1F', U'\uFF01', U'\uFF1B', U'\uFF0E',
    U'\uFF61', U'\u0964', U'\u0965', U'\u061F', U'\u061B', U'\u06D4', U'\u060F', U'\u104A', U'\u104B', U'\u17D4',
    U'\u17D5', U'\u0ECC', U'\u0F0E', U'\u0F0D', U'\u0589', U'\u055C', U'\u055E', U'\u1362', U'\u1367', U'\u1368',
};

// Closing quotes and brackets that may follow an ending and still belong to the sentence.
constexpr std::array<char32_t, 13> SENTENCE_CLOSERS = {
    U'"', U'\'', U'\u201D', U'\u2019', U')', U']', U'}', U'\uFF09', U'\u3011', U'\u300B', U'\u300D', U'\u300F', U'\u3009',
};

// Lower-case words after which a full stop does not end a sentence.
constexpr std::array<std::u32string_view, 12> COMMON_ABBREVIATIONS = {
    U"mr", U"mrs", U"ms", U"dr", U"prof", U"sr", U"jr", U"st", U"vs", U"etc", U"e.g", U"i.e",
};

template <std::size_t N>
constexpr std::array<char32_t, N> sorted(std::array<char32_t, N> set) {
  std::sort(set.begin(), set.end());
  return set;
}

constexpr auto SORTED_ENDINGS = sorted(SENTENCE_ENDINGS);
constexpr auto SORTED_CLOSERS = sorted(SENTENCE_CLOSERS);
static_assert(SORTED_ENDINGS[3] < 0x80 && SORTED_ENDINGS[4] >= 0x80, "four ASCII endings, tested apart");

constexpr std::size_t LONGEST_ABBREVIATION =
    std::max_element(COMMON_ABBREVIATIONS.begin(), COMMON_ABBREVIATIONS.end(), [](auto a, auto b) {
      return a.size() < b.size();
    })->size();

bool is_ending(char32_t c) {
  if (c < 0x80) return c == U'.' || c == U'!' || c == U'?' || c == U';';
  return c >= SORTED_ENDINGS[4] && std::binary_search(SORTED_ENDINGS.begin(), SORTED_ENDINGS.end(), c);
}

bool is_closer(char32_t c) { return std::binary_search(SORTED_CLOSERS.begin(), SORTED_CLOSERS.end(), c); }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// True when `abbreviation` begins with `word` lower-cased (ASCII) followed by `tail`.
bool begins_with_lowered(std::u32string_view abbreviation, std::u32string_view word, std::u32string_view tail) {
  if (abbreviation.size() < word.size() + tail.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(word[k]) != abbreviation[k]) return false;
  }
  return abbreviation.substr(word.size()).starts_with(tail);
}

// True when some character is neither whitespace nor punctuation (general category P*).
bool has_speakable_content(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) {
    return !platform::is_white_space(c) && !platform::is_punctuation(c);
  });
}

// The stripped text when it is non-empty and speakable.
std::optional<std::string> speakable(std::u32string_view text) {
  const std::u32string_view stripped = platform::strip(text);
  if (!has_speakable_content(stripped)) return std::nullopt;
  return platform::encode_utf8(stripped);
}

}  // namespace

std::vector<std::string> SentenceTextAggregator::push(std::string_view delta) {
  // A refused delta must change nothing, so a delta decoded in several pieces is checked whole first;
  // a delta of one piece is checked by its decoding.
  if (delta.size() > SCRATCH_BYTES && !platform::is_valid_utf8(delta)) refuse_delta();
  std::vector<std::string> sentences;
  for (std::size_t start = 0; start < delta.size();) {
    std::size_t stop = std::min(delta.size(), start + SCRATCH_BYTES);
    while (stop < delta.size() && (static_cast<unsigned char>(delta[stop]) & 0xC0U) == 0x80U) --stop;
    decoded_.clear();
    if (!platform::decode_utf8(delta.substr(start, stop - start), decoded_)) refuse_delta();
    take(decoded_, sentences);
    start = stop;
  }
  return sentences;
}

void SentenceTextAggregator::refuse_delta() { throw TypeError("sentence delta must be a string"); }

void SentenceTextAggregator::take(std::u32string_view chars, std::vector<std::string>& sentences) {
  for (std::size_t pos = 0; pos < chars.size();) {
    if (!candidate_index_) {
      // Without a candidate, everything up to the next ending is only appended: take it in one go.
      const std::size_t begin = pos;
      while (pos < chars.size() && !is_ending(chars[pos])) ++pos;
      text_.append(chars.substr(begin, pos - begin));
      if (pos == chars.size()) break;
    }
    const char32_t c = chars[pos++];
    if (auto sentence = resolve_before(c)) sentences.push_back(std::move(*sentence));
    text_.push_back(c);
    if (is_ending(c)) {
      if (!candidate_index_) candidate_index_ = text_.size() - 1;
      candidate_end_ = text_.size();
    } else if (candidate_index_ && is_closer(c)) {
      candidate_end_ = text_.size();
    }
  }
}

std::optional<std::string> SentenceTextAggregator::flush() {
  std::optional<std::string> sentence = speakable(text_);
  clear();
  return sentence;
}

void SentenceTextAggregator::clear() noexcept {
  text_.clear();
  candidate_index_.reset();
  candidate_end_.reset();
}

std::string SentenceTextAggregator::text() const { return platform::encode_utf8(platform::strip(text_)); }

std::optional<std::string> SentenceTextAggregator::resolve_before(char32_t c) {
  if (!candidate_index_) return std::nullopt;
  if (platform::is_white_space(c) || is_closer(c) || is_ending(c)) return std::nullopt;
  const bool non_boundary = period_is_non_boundary(*candidate_index_, c);
  const std::size_t end = *candidate_end_;
  candidate_index_.reset();
  candidate_end_.reset();
  if (non_boundary) return std::nullopt;
  // Only whitespace follows the candidate end, so the pending text after the cut is empty.
  std::optional<std::string> sentence = speakable(std::u32string_view(text_).substr(0, end));
  text_.clear();
  return sentence;
}

bool SentenceTextAggregator::period_is_non_boundary(std::size_t candidate_index, char32_t next_char) const {
  const std::u32string_view text(text_);
  if (text[candidate_index] != U'.') return false;
  // A decimal number: a digit before the full stop and a digit confirming it.
  if (candidate_index > 0 && platform::is_digit(text[candidate_index - 1]) && platform::is_digit(next_char)) {
    return true;
  }
  // The word before the full stop: the run of ASCII letters and periods ending there (or before one
  // final line feed), from its first letter. The scan reaches back no further than the last cut, and a
  // run longer than any abbreviation is followed by a cut, so scanning stays linear overall.
  std::size_t end = candidate_index;
  if (end > 0 && text[end - 1] == U'\n') --end;
  std::size_t begin = end;
  while (begin > 0 && (is_ascii_letter(text[begin - 1]) || text[begin - 1] == U'.')) --begin;
  while (begin < end && text[begin] == U'.') ++begin;
  if (begin == end) return false;
  const std::u32string_view word = text.substr(begin, end - begin);
  if (word.size() > LONGEST_ABBREVIATION) return false;
  // An abbreviation, in any case.
  if (std::any_of(COMMON_ABBREVIATIONS.begin(), COMMON_ABBREVIATIONS.end(), [&](std::u32string_view abbreviation) {
        return abbreviation.size() == word.size() && begins_with_lowered(abbreviation, word, U"");
      })) {
    return true;
  }
  // The first full stop inside a dotted abbreviation ("e.g", "i.e"), the word lower-cased as above.
  // Lower-casing the confirming character by ASCII is enough: no code point but E and G lower-cases
  // to the letters that follow a period in these words.
  const std::array<char32_t, 2> tail = {U'.', ascii_lower(next_char)};
  return std::any_of(COMMON_ABBREVIATIONS.begin(), COMMON_ABBREVIATIONS.end(), [&](std::u32string_view abbreviation) {
    return abbreviation.find(U'.') != std::u32string_view::npos &&
           begins_with_lowered(abbreviation, word, std::u32string_view(tail.data(), tail.size()));
  });
}

}  // namespace kelmo::core::synthesis
