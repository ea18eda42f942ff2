/*
 * Tests the decoder that splits an event-stream body into lines and yields the payloads of its
 * data lines, and the coroutine that does this over a chunked body. A fixed sample body, built
 * from a table of lines each paired with the item it must yield, is fed to EventStreamDecoder
 * split in every way, one byte at a time, and with invalid UTF-8 inserted at each character
 * boundary. feed() appends the items of lines it has completed, and finish() returns the item of a
 * last line that has no line feed. detail::data_payload is checked on its own, and
 * read_event_stream_data is driven over a fake generator to check that it reads lazily and how
 * decode and source failures reach its reader.
 */
#include "core/gateway/event_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"

namespace kelmo::core::gateway {
namespace {

using Items = std::vector<std::string>;

// Views the characters of text as bytes without copying, so the returned span must not outlive the
// string it points into.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// One line of a sample body and the item it must yield.
struct SampleLine {
  std::string text;  // without its line feed
  // Empty when the line yields no item; an empty string when it is a data line with nothing after
  // the field.
  std::optional<std::string> item;
};

// Built once on first call. The order of entries is the order of expected items, and the failure
// test derives line end offsets by summing text sizes plus one, so adding an entry shifts every
// offset after it.
const std::vector<SampleLine>& sample_lines() {
  // Covers lines the decoder must tell apart: other fields, a comment, a blank line, a trailing CR
  // and spaces that are trimmed, a line with two leading spaces that still counts, an empty
  // payload, a field name in another case, a lone CR that does not end a line, a line whose prefix
  // bytes come before 'data' and so yields nothing, and '[DONE]' passed through as plain text.
  static const std::vector<SampleLine> lines{
      {"event: message", std::nullopt},
      {"data: {\"delta\":\"h\xc3\xa9llo\"}", "{\"delta\":\"h\xc3\xa9llo\"}"},  // 2-byte character
      {"data:   spaced   \r", "spaced"},
      {"", std::nullopt},
      {": comment", std::nullopt},
      {"  data:\xe2\x80\x83\xe3\x80\x80\xe2\x82\xac\xf0\x9f\x8e\xb5\xc2\xa0", "\xe2\x82\xac\xf0\x9f\x8e\xb5"},
      {"data:", ""},
      {"Data: other case", std::nullopt},
      {"data: a\rdata: b", "a\rdata: b"},
      {"\xef\xbb\xbf"
       "data: after bom",
       std::nullopt},
      {"data: \xe2\x80\x8bzero-width", "\xe2\x80\x8bzero-width"},
      {"id: 7", std::nullopt},
      {"data: [DONE]", "[DONE]"},
  };
  return lines;
}

// Every table line gets a line feed, and a last data line gets none, so the body also exercises
// the item that only finish() returns.
std::string sample_body() {
  std::string body;
  for (const auto& line : sample_lines()) body += line.text + "\n";
  return body + "data: unterminated";
}

// Mirrors sample_body: the table's items in order, then the item finish() must return for the
// unterminated tail.
Items sample_items() {
  Items items;
  for (const auto& line : sample_lines()) {
    if (line.item) items.push_back(*line.item);
  }
  items.emplace_back("unterminated");
  return items;
}

// Runs one decoder over the chunks in order and appends whatever finish() returns, so the result
// is all the body yields however it was split.
Items decode_chunks(const std::vector<std::string_view>& chunks) {
  EventStreamDecoder decoder;
  Items items;
  for (const auto chunk : chunks) decoder.feed(bytes_of(chunk), items);
  if (auto last = decoder.finish()) items.push_back(std::move(*last));
  return items;
}

TEST(EventStreamDecoder, EverySplitYieldsTheSameItems) {
  const std::string body = sample_body();
  const std::string_view view = body;
  const Items expected = sample_items();
  // Two chunks cut anywhere, and three with the middle one up to four bytes long (so a character
  // can span all three).
  for (std::size_t first = 0; first <= body.size(); ++first) {
    // second runs from first to at most four past it, clamped to the body's end, so the middle
    // chunk is 0 to 4 bytes long; first = 10 gives middles of 0 to 4 bytes and a third chunk
    // starting at 10 to 14. Empty chunks at either end are included.
    for (std::size_t second = first; second <= std::min(first + 4, body.size()); ++second) {
      const Items items =
          decode_chunks({view.substr(0, first), view.substr(first, second - first), view.substr(second)});
      // ASSERT stops at the first split that fails, and the message names both cuts.
      ASSERT_EQ(items, expected) << "cuts at " << first << " and " << second;
    }
  }
}

// Checks timing as well as content: after each single byte, the items must be exactly those of the
// lines whose line feed has already been fed, so no item arrives early or late.
TEST(EventStreamDecoder, OneByteChunksYieldItemsAsTheirLinesEnd) {
  const std::string body = sample_body();
  EventStreamDecoder decoder;
  Items items;
  std::size_t line = 0;
  Items expected;
  for (std::size_t i = 0; i < body.size(); ++i) {
    decoder.feed(bytes_of(std::string_view(body).substr(i, 1)), items);
    // line counts the line feeds seen so far and indexes the table, since the body has one line
    // feed per entry and the unterminated tail has none.
    if (body[i] == '\n') {
      if (sample_lines()[line].item) expected.push_back(*sample_lines()[line].item);
      ++line;
    }
    ASSERT_EQ(items, expected) << "after byte " << i;
  }
  // The tail 'data: unterminated' never comes out of feed(), only out of finish().
  EXPECT_EQ(decoder.finish(), "unterminated");
}

TEST(EventStreamDecoder, EndingRightAfterALineFeedOrEmptyYieldsNothingMore) {
  // A line feed right before the end leaves nothing for finish() to return, and the blank line
  // after it yields nothing.
  EXPECT_EQ(decode_chunks({"data: x\n"}), (Items{"x"}));
  EXPECT_EQ(decode_chunks({"data: x\n\n"}), (Items{"x"}));
  // No chunks and empty chunks both yield no items.
  EXPECT_EQ(decode_chunks({}), Items{});
  EXPECT_EQ(decode_chunks({"", ""}), Items{});
}

// Feeds `body` with `bad` inserted at `at` one byte a chunk: it must fail, after exactly the items of
// the lines that end before `at`.
void expect_failure_after_earlier_lines(const std::string& body, const std::string& bad, std::size_t at) {
  // The bad bytes go in front of the byte at `at`; at == body.size() appends them after the
  // unterminated tail.
  const std::string corrupted = body.substr(0, at) + bad + body.substr(at);
  Items expected;
  // line_end is the offset just past each line's line feed in the uncorrupted body, and a line
  // counts when line_end <= at, since the bad bytes then come after its line feed; the first
  // line's 14 characters plus its line feed give line_end = 15, so an insertion at 15 or later
  // counts it.
  std::size_t line_end = 0;
  for (const auto& line : sample_lines()) {
    line_end += line.text.size() + 1;
    if (line_end <= at && line.item) expected.push_back(*line.item);
  }
  EventStreamDecoder decoder;
  Items items;
  bool failed = false;
  try {
    // One byte per feed, so items of lines finished before the bad bytes are handed out before the
    // decoder fails.
    for (std::size_t i = 0; i < corrupted.size(); ++i) {
      decoder.feed(bytes_of(std::string_view(corrupted).substr(i, 1)), items);
    }
    // Reached only when no feed() threw, which covers a truncated sequence at the very end that
    // only finish() can reject.
    decoder.finish();
  } catch (const EventStreamFormatError&) {
    failed = true;
  }
  EXPECT_TRUE(failed) << "at " << at;
  EXPECT_EQ(items, expected) << "at " << at;
}

TEST(EventStreamDecoder, InvalidUtf8AtEveryPositionFailsAfterTheLinesBeforeIt) {
  const std::string body = sample_body();
  for (std::size_t at = 0; at <= body.size(); ++at) {
    // Only at character boundaries, so the fault is the inserted bytes alone.
    if (at < body.size() && (static_cast<std::uint8_t>(body[at]) & 0xc0) == 0x80) continue;
    expect_failure_after_earlier_lines(body, "\xff", at);
    expect_failure_after_earlier_lines(body, "\xe2\x82", at);  // truncated
  }
  const std::string invalid[] = {
      "\x80",              // stray continuation
      "\xc0\xaf",          // overlong 2-byte form
      "\xe0\x80\xaf",      // overlong 3-byte form
      "\xf0\x80\x80\xaf",  // overlong 4-byte form
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte beyond the range
      "\xe2\x82"
      "A",  // truncated, then ASCII
  };
  // Offset where the second line starts; ten bytes into it is still an ASCII byte of its payload,
  // so the insertion splits no character. The three positions put the bad bytes at the start,
  // inside a line and at the very end.
  const std::size_t second_line = sample_lines()[0].text.size() + 1;
  for (const auto& bad : invalid) {
    for (const std::size_t at : {std::size_t{0}, second_line + 10, body.size()}) {
      expect_failure_after_earlier_lines(body, bad, at);
    }
  }
}

TEST(EventStreamDecoder, AChunkIsCheckedWholeBeforeAnyOfItsLinesIsHandedOut) {
  EventStreamDecoder decoder;
  Items items;
  // feed() checks the whole chunk before emitting any of its lines, so the two complete lines
  // ahead of the bad byte are not appended.
  EXPECT_THROW(decoder.feed(bytes_of("data: a\ndata: b\n\xff"), items), EventStreamFormatError);
  EXPECT_TRUE(items.empty());
  // After a failure the decoder refuses further input with StateError instead of going on.
  EXPECT_THROW(decoder.feed(bytes_of("data: c\n"), items), StateError);
}

TEST(EventStreamDecoder, BodyEndingInsideACharacterFailsAfterCompleteLines) {
  EventStreamDecoder decoder;
  Items items;
  // The complete first line is delivered by feed(); the character cut off at the end can only be
  // rejected by finish().
  decoder.feed(bytes_of("data: one\ndata: tw\xc3"), items);
  EXPECT_EQ(items, (Items{"one"}));
  EXPECT_THROW(decoder.finish(), EventStreamFormatError);
}

TEST(EventStreamDecoder, LinesAboveTheBoundFail) {
  // The bound counts a line's bytes without its line feed: 'data:123' is 8 bytes and passes,
  // 'data:1234' is 9 and fails, whether it is terminated, split across chunks or left for
  // finish().
  constexpr std::size_t bound = 8;
  const auto run = [](const std::vector<std::string_view>& chunks) {
    EventStreamDecoder decoder(bound);
    Items items;
    for (const auto chunk : chunks) decoder.feed(bytes_of(chunk), items);
    if (auto last = decoder.finish()) items.push_back(*last);
    return items;
  };
  EXPECT_EQ(run({"data:123\ndata:456"}), (Items{"123", "456"}));
  // Three pieces join into one 8-byte line, so the bound applies to the whole line and not to each
  // chunk.
  EXPECT_EQ(run({"data", ":12", "3\n"}), (Items{"123"}));
  EXPECT_THROW(run({"data:1234\n"}), EventStreamFormatError);
  EXPECT_THROW(run({"ok\ndata:", "1234"}), EventStreamFormatError);  // caught before the line ends
  EXPECT_THROW(run({"data:1234"}), EventStreamFormatError);
}

TEST(EventStreamDataPayload, StripsTheFieldAndWhiteSpace) {
  // No payload when the line is not a data line, including blank and white-space-only lines,
  // comments, field names in another case and other fields; otherwise the text after 'data:' with
  // white space and carriage returns trimmed from both ends, and white space before the field name
  // is skipped too.
  const struct {
    std::string line;
    std::optional<std::string> payload;
  } cases[] = {
      {"data: ok\r", "ok"},
      {"data: ok\r\r", "ok"},
      {"data:", ""},
      {"data:    ", ""},
      {"data:\t  x y  \t", "x y"},
      {"   data: indented", "indented"},
      {"\x1c\x1f"
       "data:\x1d"
       "x\xe1\x9a\x80",
       "x"},
      {"\xc2\x85"
       "data:\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe2\x80\x8a",
       "x"},
      {"data:\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // U+FEFF is not white space
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {": data: x", std::nullopt},
      {"DATA: x", std::nullopt},
      {"dat: x", std::nullopt},
      {"retry: 10", std::nullopt},
  };
  for (const auto& c : cases) {
    // The payload is turned into std::optional<std::string> so it compares with the table whatever
    // type data_payload returns.
    const auto payload = detail::data_payload(c.line);
    EXPECT_EQ(payload ? std::optional<std::string>(*payload) : std::nullopt, c.payload) << c.line;
  }
}

// ---- read_event_stream_data ------------------------------------------------------------------------

struct Body {
  std::vector<std::string> chunks;
  bool cancelled_at_end = false;  // the source fails with GatewayCancelled after its chunks
  // Incremented before each yield, so it shows how far the reader has pulled the source.
  std::size_t pulls = 0;
};

// body is shared so the test can read pulls from outside; with cancelled_at_end the source throws
// once its chunks are all yielded.
aio::AsyncGenerator<Bytes> body_chunks(std::shared_ptr<Body> body) {
  for (const auto& chunk : body->chunks) {
    ++body->pulls;
    co_yield Bytes::from_text(chunk);
  }
  if (body->cancelled_at_end) throw GatewayCancelled();
}

struct Read {
  Items items;
  // Pulls made before the first next(), to show that read_event_stream_data does not start reading
  // when created.
  std::size_t pulls_before_first_ask = 0;
  // The exception that ended the read, or null when the stream ended normally.
  std::exception_ptr failure;
};

aio::Coro<Read> read_all(std::shared_ptr<Body> body, std::string provider) {
  Read out;
  aio::AsyncGenerator<std::string> items = read_event_stream_data(body_chunks(body), std::move(provider));
  // Gives the scheduler a turn, so a reader that started eagerly would already have pulled a
  // chunk.
  co_await aio::yield_now();
  out.pulls_before_first_ask = body->pulls;
  // Items delivered before a failure are kept, so tests can check what came through before it.
  try {
    while (std::optional<std::string> item = co_await items.next()) out.items.push_back(std::move(*item));
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

TEST(ReadEventStreamData, DeliversDataPayloadsLazily) {
  auto body = std::make_shared<Body>();
  // The chunks split a CRLF pair, a field name and a multibyte character across chunk boundaries;
  // the blank lines and the event line yield nothing.
  body->chunks = {"data: a\r\n\nevent: x\nda", "ta: b\xe2", "\x82\xac\n\ndata: [DONE]"};
  const Read out = aio::run(read_all(body, "llm"));
  EXPECT_EQ(out.pulls_before_first_ask, 0u);
  EXPECT_EQ(out.items, (Items{"a", "b\xe2\x82\xac", "[DONE]"}));
  EXPECT_EQ(out.failure, nullptr);
}

// Both decode failures surface as a GatewayError naming the provider passed to
// read_event_stream_data, with no status, trace id or cause. Only 'a' comes through: in the first
// case the whole second chunk is rejected before its 'b' line is handed out, and in the second the
// last line never ends.
TEST(ReadEventStreamData, MalformedBodyFailsAsTheProvidersGatewayError) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"invalid byte", {"data: a\n", "data: b\ndata: \xc0\xaf\n"}},
      {"ends inside a character", {"data: a\n", "data: b\xe2\x82"}},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<Body>();
    body->chunks = c.chunks;
    const Read out = aio::run(read_all(body, "tts"));
    EXPECT_EQ(out.items, Items{"a"}) << c.name;
    try {
      std::rethrow_exception(out.failure);
    } catch (const GatewayError& error) {
      EXPECT_STREQ(error.what(), "Gateway request failed") << c.name;
      EXPECT_EQ(error.provider(), "tts");
      EXPECT_EQ(error.status_code(), std::nullopt);
      EXPECT_EQ(error.trace_id(), std::nullopt);
      EXPECT_EQ(error.cause(), nullptr);
    } catch (...) {
      // Any other exception type fails the test and names the case.
      ADD_FAILURE() << c.name << ": not a GatewayError";
    }
  }
}

// The source's own exception passes through unwrapped, not as a GatewayError, and the pending
// unterminated 'data: b' is dropped rather than emitted.
TEST(ReadEventStreamData, SourceFailurePassesUnchangedAndDropsTheUnterminatedLine) {
  auto body = std::make_shared<Body>();
  body->chunks = {"data: a\ndata: b"};
  body->cancelled_at_end = true;
  const Read out = aio::run(read_all(body, "asr"));
  EXPECT_EQ(out.items, Items{"a"});
  EXPECT_THROW(std::rethrow_exception(out.failure), GatewayCancelled);
}

}  // namespace
}  // namespace kelmo::core::gateway
