#pragma once
// Reading of the event-stream bodies the gateway answers with: one text item per "data:" line.
// Only lines and the "data:" field are understood; every other line is dropped, consecutive data
// lines are not joined, and no payload is parsed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::gateway {

// Longest line the reader holds, line feed excluded: room for a large base64 audio delta, while a
// body that never ends its line cannot take the memory of the process.
inline constexpr std::size_t MAX_EVENT_STREAM_LINE_BYTES = std::size_t{16} << 20;

// A body that is not UTF-8 or holds a line above the bound. Stays inside the gateway client.
class EventStreamFormatError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The pure core of the reader. Bytes are validated as strict UTF-8 as they arrive, an incomplete
// sequence at the end of a chunk is completed by the next one, and each byte is examined a bounded
// number of times however the body is cut into chunks.
class EventStreamDecoder {
 public:
  explicit EventStreamDecoder(std::size_t max_line_bytes = MAX_EVENT_STREAM_LINE_BYTES)
      : max_line_bytes_(max_line_bytes) {}

  // Appends to `out` the payloads of the data lines that `chunk` completes, in order. The whole
  // chunk is checked first: on EventStreamFormatError nothing is appended, and the decoder refuses
  // any further use.
  void feed(std::span<const std::byte> chunk, std::vector<std::string>& out);

  // Ends the body: the payload of the unterminated last line, if it is a data line. Throws
  // EventStreamFormatError when the body ends inside a multi-byte sequence.
  std::optional<std::string> finish();

 private:
  void check_usable() const;
  void validate_utf8(std::span<const std::byte> chunk);
  [[noreturn]] void fail(const char* message);

  std::size_t max_line_bytes_;
  std::string tail_;  // bytes after the last line feed seen (valid UTF-8 but for a pending sequence)
  // Incremental UTF-8 state: continuation bytes still expected, and the range the next one must be in.
  unsigned pending_ = 0;
  std::uint8_t next_low_ = 0x80;
  std::uint8_t next_high_ = 0xbf;
  bool failed_ = false;
  bool finished_ = false;
};

// The payload of every "data:" line of the body `chunks`, in order, decoded as strict UTF-8. Lazy:
// nothing is read before the first item is asked for, and no further than the next item needs. A
// body that is not UTF-8 (also one that ends inside a character) or holds a line above
// MAX_EVENT_STREAM_LINE_BYTES fails with the GatewayError of `provider` alone; a failure of `chunks`
// comes out unchanged, and the unterminated last line is then not delivered. `chunks` is never
// closed, only dropped with the stream.
aio::AsyncGenerator<std::string> read_event_stream_data(aio::AsyncGenerator<Bytes> chunks,
                                                        std::string provider);

namespace detail {

// The payload of one line (without its line feed): after stripping white space from both ends,
// the text after a leading "data:" with its leading white space removed; absent for other lines.
std::optional<std::string_view> data_payload(std::string_view raw_line);

}  // namespace detail

}  // namespace kelmo::core::gateway
