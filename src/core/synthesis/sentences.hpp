#pragma once
// Sentence cutting of one streamed assistant reply, for speech synthesis with low latency: each
// sentence is released by the very `push` that delivers the first character showing it is complete.
//
// Texts are UTF-8 at the edges and code points inside. A candidate boundary starts at the first
// sentence ending of a run and extends over later endings and closing quotes or brackets; the next
// character that is none of those nor whitespace confirms it, unless a full-stop exemption (decimal
// number, common abbreviation) drops it. Nothing but a confirming character or `flush` resolves a
// candidate: there is no timer and no size limit.
//
// Cost is linear in the text received, however it is chunked: every code point is decoded once,
// appended once and encoded at most once; the word before a full stop is scanned back no further than
// the last cut; and a push that cuts nothing allocates nothing once the buffers have grown.
//
// One owner, one thread; no operation waits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::core::synthesis {

class SentenceTextAggregator {
 public:
  SentenceTextAggregator() = default;

  // Processes `delta` one code point at a time and returns the sentences it completed, in order:
  // each stripped, non-empty and speakable (unspeakable cut text, such as "...", is dropped). A delta
  // that is not well-formed UTF-8 (truncated sequence, overlong form, encoded surrogate, beyond
  // U+10FFFF) is a TypeError and changes nothing.
  std::vector<std::string> push(std::string_view delta);
  // The whole pending text, stripped, as the final sentence when it is non-empty and speakable;
  // empties the aggregator in every case.
  std::optional<std::string> flush();
  // Drops the pending text and any candidate boundary.
  void clear() noexcept;
  // The pending text, stripped.
  [[nodiscard]] std::string text() const;

 private:
  [[noreturn]] static void refuse_delta();
  // Processes code points of a delta, appending the sentences they complete.
  void take(std::u32string_view chars, std::vector<std::string>& sentences);
  // The sentence that the arrival of `c` completes, if any; called before `c` is appended.
  std::optional<std::string> resolve_before(char32_t c);
  // True when the full stop starting the candidate at `candidate_index` does not end a sentence.
  [[nodiscard]] bool period_is_non_boundary(std::size_t candidate_index, char32_t next_char) const;

  // A delta is decoded in pieces of at most this many bytes, so the scratch buffer stays small and
  // its capacity is reused from push to push.
  static constexpr std::size_t SCRATCH_BYTES = 4096;
  std::u32string decoded_;  // the code points of the piece being taken

  std::u32string text_;  // everything received since the last cut, clear or flush
  // Both absent, or candidate_index_ < candidate_end_ <= text_.size() with only whitespace after the end.
  std::optional<std::size_t> candidate_index_;  // the first ending of the candidate boundary
  std::optional<std::size_t> candidate_end_;    // just after its last ending or closer
};

}  // namespace kelmo::core::synthesis
