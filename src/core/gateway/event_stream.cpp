/*
 * Turns a byte stream of server-sent events into the payloads of its "data:" lines.
 * EventStreamDecoder checks UTF-8 across chunk boundaries, limits every line's length, and keeps
 * an unterminated line in tail_ until a later chunk ends it or finish reads it as the last line. A
 * format error clears the buffer, marks the decoder failed and makes every later call throw
 * StateError, as does any call after finish. read_event_stream_data drives one decoder over a
 * chunk stream and turns its format errors into a GatewayError that carries only the provider.
 */
#include "core/gateway/event_stream.hpp"

#include <cstring>

#include "core/gateway/errors.hpp"
#include "core/platform/text.hpp"

namespace kelmo::core::gateway {
namespace {

constexpr std::string_view DATA_FIELD = "data:";

// Length of the run of ASCII bytes at the start of `bytes`, checked eight at a time.
std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, sizeof word);
    // A set top bit in any of the eight bytes means a non-ASCII byte; the scan stops at that word
    // and the byte loop below finds its exact position.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i;
}

}  // namespace

namespace detail {

std::optional<std::string_view> data_payload(std::string_view raw_line) {
  const std::string_view line = platform::strip(raw_line);
  // Blank lines and lines not starting with "data:" after stripping give no payload; white space
  // is removed only at the front of the payload.
  if (line.empty() || !line.starts_with(DATA_FIELD)) return std::nullopt;
  return platform::lstrip(line.substr(DATA_FIELD.size()));
}

}  // namespace detail

void EventStreamDecoder::fail(const char* message) {
  failed_ = true;
  tail_.clear();
  tail_.shrink_to_fit();
  throw EventStreamFormatError(message);
}

void EventStreamDecoder::check_usable() const {
  if (failed_ || finished_) throw StateError("event stream decoder is no longer usable");
}

void EventStreamDecoder::validate_utf8(std::span<const std::byte> chunk) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
  const std::size_t size = chunk.size();
  std::size_t i = 0;
  while (i < size) {
    if (pending_ == 0) {
      i += ascii_prefix(bytes + i, size - i);
      if (i == size) break;
      const std::uint8_t lead = bytes[i++];
      // pending_ counts the continuation bytes still owed, and next_low_ and next_high_ bound only
      // the first of them; these members survive between feed calls, so a sequence split across
      // chunks is checked as one.
      next_low_ = 0x80;
      next_high_ = 0xbf;
      if (lead >= 0xc2 && lead <= 0xdf) {
        pending_ = 1;
      } else if (lead >= 0xe0 && lead <= 0xef) {
        pending_ = 2;
        if (lead == 0xe0) next_low_ = 0xa0;   // no overlong forms
        if (lead == 0xed) next_high_ = 0x9f;  // no surrogates
      } else if (lead >= 0xf0 && lead <= 0xf4) {
        pending_ = 3;
        if (lead == 0xf0) next_low_ = 0x90;   // no overlong forms
        if (lead == 0xf4) next_high_ = 0x8f;  // nothing above U+10FFFF
      } else {
        fail("event stream is not valid UTF-8");
      }
      continue;
    }
    const std::uint8_t next = bytes[i++];
    if (next < next_low_ || next > next_high_) fail("event stream is not valid UTF-8");
    --pending_;
    // Only the first continuation byte has narrowed bounds; the ones after it take the full 0x80
    // to 0xbf range.
    next_low_ = 0x80;
    next_high_ = 0xbf;
  }
}

void EventStreamDecoder::feed(std::span<const std::byte> chunk, std::vector<std::string>& out) {
  check_usable();
  validate_utf8(chunk);
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());

  // Check every line length before handing out anything of this chunk.
  std::size_t line_start = 0;
  // Only the chunk's first line continues the carried tail, so carried drops to 0 after it. With a
  // 10-byte tail and a limit of 16, a first line of 7 bytes fails (17 > 16) although it alone
  // would fit.
  std::size_t carried = tail_.size();
  for (std::size_t feed_at; (feed_at = text.find('\n', line_start)) != std::string_view::npos;
       line_start = feed_at + 1, carried = 0) {
    if (carried + (feed_at - line_start) > max_line_bytes_) fail("event stream line is too long");
  }
  // The unterminated rest is checked as well, since it joins tail_ and must stay within the limit.
  if (carried + (text.size() - line_start) > max_line_bytes_) fail("event stream line is too long");

  line_start = 0;
  for (std::size_t feed_at; (feed_at = text.find('\n', line_start)) != std::string_view::npos;
       line_start = feed_at + 1) {
    std::optional<std::string_view> payload;
    // Without a carried tail the line is read in place, with no copy.
    if (tail_.empty()) {
      payload = detail::data_payload(text.substr(line_start, feed_at - line_start));
    } else {
      tail_.append(text.substr(line_start, feed_at - line_start));
      payload = detail::data_payload(tail_);
    }
    if (payload) out.emplace_back(*payload);
    tail_.clear();
  }
  // Bytes after the last newline, possibly none, wait in tail_ for the next chunk or for finish.
  tail_.append(text.substr(line_start));
}

std::optional<std::string> EventStreamDecoder::finish() {
  check_usable();
  // finished_ is set only after this check, so a stream ending inside a sequence leaves the
  // decoder failed rather than finished.
  if (pending_ != 0) fail("event stream ends inside a UTF-8 sequence");
  finished_ = true;
  std::optional<std::string> last;
  if (const auto payload = detail::data_payload(tail_)) last.emplace(*payload);
  tail_.clear();
  return last;
}

aio::AsyncGenerator<std::string> read_event_stream_data(aio::AsyncGenerator<Bytes> chunks,
                                                        std::string provider) {
  EventStreamDecoder decoder;
  std::vector<std::string> items;
  while (true) {
    std::optional<Bytes> chunk = co_await chunks.next();
    if (!chunk) break;
    try {
      // feed checks a whole chunk before it appends anything, so a chunk that fails yields none of
      // its lines.
      decoder.feed(chunk->span(), items);
    } catch (const EventStreamFormatError&) {
      throw gateway_error({.provider = provider});  // the decoding failure stays out of it
    }
    for (std::string& item : items) co_yield std::move(item);
    items.clear();
  }
  std::optional<std::string> last;
  try {
    last = decoder.finish();
  } catch (const EventStreamFormatError&) {
    throw gateway_error({.provider = provider});
  }
  // A last line without a trailing newline still yields its payload.
  if (last) co_yield std::move(*last);
}

}  // namespace kelmo::core::gateway
