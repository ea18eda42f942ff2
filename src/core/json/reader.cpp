/*
 * Parses text into a boost::json::value with one loop over an explicit stack of open containers,
 * so nesting costs heap rather than call stack and is capped by max_depth. Each pass of the outer
 * loop reads one value: an opening bracket pushes a Frame (for an object after reading its first
 * member name), anything else is read as a scalar. The finished value then goes to the top frame,
 * and every container that closes there is popped and handed to its parent in turn. Every error
 * throws ReadError with the byte offset where reading stopped.
 */
#include "core/json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/platform/text.hpp"

namespace kelmo::core::json {

ReadError::ReadError(const std::string& reason, std::size_t offset)
    : ValueError("invalid JSON at offset " + std::to_string(offset) + ": " + reason), offset_(offset) {}

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number literal that the floating-point conversion reported as out of range: an infinity when its
// magnitude is huge, a (signed) zero when it is tiny. The literal is already known to be well formed.
double out_of_range_double(std::string_view literal) {
  const bool negative = literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  // Decimal order of the first non-zero digit: digits before the point, less the leading zeros, plus
  // the exponent. Out-of-range literals lie hundreds of orders of magnitude from 1, so its sign decides.
  std::int64_t order = 0;
  // A positive order means the value is at least 1. Example "123.4e2": three integer digits give 3
  // and the exponent adds 2, order 5; "0.0005e-400": three fraction zeros give -3 and the exponent
  // -400, order -403.
  bool seen_nonzero = false;
  std::size_t i = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (literal[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++order;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      // Once a non-zero digit is seen, fraction digits leave the order alone; before it, each
      // fraction zero moves the first significant digit one place lower.
      if (seen_nonzero) continue;
      if (literal[i] != '0') {
        seen_nonzero = true;
      } else {
        --order;
      }
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    // The literal is well formed, so a sign or digit follows the 'e'.
    if (literal[i] == '+' || literal[i] == '-') exponent_negative = literal[i++] == '-';
    std::int64_t exponent = 0;
    // Past 2^40 the exponent stops growing while the loop still skips its digits; below it,
    // exponent * 10 + 9 stays far inside 64 bits, and any such exponent already decides the sign
    // of order.
    constexpr std::int64_t SATURATED = std::int64_t{1} << 40;
    for (; i < literal.size(); ++i) {
      if (exponent < SATURATED) exponent = exponent * 10 + (literal[i] - '0');
    }
    order += exponent_negative ? -exponent : exponent;
  }
  // A literal of only zeros gives 0.0 whatever its exponent; otherwise "1e400" (order 401) gives
  // infinity and "1e-400" (order -399) gives zero.
  const double magnitude = (seen_nonzero && order > 0) ? INF : 0.0;
  return negative ? -magnitude : magnitude;
}

// One container being filled; `key` is the member name waiting for its value.
struct Frame {
  boost::json::value container;
  std::string key;
};

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  boost::json::value run() {
    std::vector<Frame> stack;
    for (;;) {
      skip_whitespace();
      boost::json::value item;
      const char c = peek();
      if (c == '{' || c == '[') {
        // Counts containers already open: with max_depth 1, "[]" reads but "[[]]" fails at the
        // inner '[', though it is empty.
        if (stack.size() >= max_depth_) {
          fail("nesting deeper than " + std::to_string(max_depth_));
        }
        ++pos_;
        skip_whitespace();
        if (c == '{') {
          if (peek() == '}') {
            ++pos_;
            item = boost::json::object();
          } else {
            // The first member name is read before its value, so the next pass reads that value;
            // "{}" never pushes a frame.
            stack.push_back(Frame{boost::json::object(), read_member_name()});
            continue;
          }
        } else {
          if (peek() == ']') {
            ++pos_;
            item = boost::json::array();
          } else {
            stack.push_back(Frame{boost::json::array(), std::string()});
            continue;
          }
        }
      } else {
        item = read_scalar();
      }

      // Hand the finished item to its container, closing every container that ends here.
      for (;;) {
        // An empty stack means the item is the whole document: only whitespace may follow, so "1
        // 2" fails at the '2'.
        if (stack.empty()) {
          skip_whitespace();
          if (pos_ != text_.size()) fail("extra data after the value");
          return item;
        }
        Frame& top = stack.back();
        const bool is_object = top.container.is_object();
        if (is_object) {
          // insert_or_assign keeps a repeated name at its first place and takes the last value.
          top.container.get_object().insert_or_assign(top.key, std::move(item));
        } else {
          top.container.get_array().push_back(std::move(item));
        }
        skip_whitespace();
        const char next = peek();
        // peek throws at the end of the text, so "[1" fails with "unexpected end of text".
        ++pos_;
        // After ',' the next pass must find a value, so "[1,]" fails on ']' as an unexpected
        // character and {"a":1,} fails for want of a member name.
        if (next == ',') {
          if (is_object) {
            skip_whitespace();
            top.key = read_member_name();
          }
          break;
        }
        if (next != (is_object ? '}' : ']')) {
          // Step back so the error offset points at the offending character, not past it.
          --pos_;
          fail(is_object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        // The closed container becomes the finished item, handed on to its parent or returned in
        // the next round.
        item = std::move(top.container);
        stack.pop_back();
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const { throw ReadError(reason, pos_); }

  char peek() const {
    if (pos_ >= text_.size()) fail("unexpected end of text");
    return text_[pos_];
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // substr clamps at the end of the text, so a short remainder simply compares unequal.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // After '{' or ',' inside an object: a member name, then ':'.
  std::string read_member_name() {
    if (peek() != '"') fail("expected a member name");
    std::string name = read_string();
    skip_whitespace();
    if (peek() != ':') fail("expected ':'");
    ++pos_;
    return name;
  }

  boost::json::value read_scalar() {
    const char c = peek();
    if (c == '"') return boost::json::string(read_string());
    if (c == '-' || is_digit(c)) {
      // -Infinity is tried before a number, as both start with '-'; "-NaN" is not taken and fails
      // in read_number with "expected a digit".
      if (consume("-Infinity")) return -INF;
      return read_number();
    }
    if (consume("true")) return true;
    if (consume("false")) return false;
    if (consume("null")) return nullptr;
    if (consume("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (consume("Infinity")) return INF;
    fail("unexpected character");
  }

  boost::json::value read_number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("expected a digit");
    // A leading 0 is the whole integer part, so top-level "01" reads 0 and then fails on the '1'
    // as extra data.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      skip_digits();
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("expected a digit");
      skip_digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("expected a digit");
      skip_digits();
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (integral) {
      std::int64_t signed_value = 0;
      // Integral literals try int64, then uint64: "-9223372036854775808" stays signed,
      // "18446744073709551615" becomes unsigned, and "18446744073709551616" fits neither and falls
      // to the double conversion below.
      if (std::from_chars(first, last, signed_value).ec == std::errc()) return signed_value;
      std::uint64_t unsigned_value = 0;
      if (literal.front() != '-' && std::from_chars(first, last, unsigned_value).ec == std::errc()) {
        return unsigned_value;
      }
    }
    double value = 0.0;
    const auto result = std::from_chars(first, last, value);
    // An out-of-range literal becomes a signed infinity or zero by its order of magnitude instead
    // of failing.
    if (result.ec == std::errc::result_out_of_range) return out_of_range_double(literal);
    if (result.ec != std::errc() || result.ptr != last) fail("invalid number");
    return value;
  }

  void skip_digits() {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  // At the opening quote; leaves the position after the closing one.
  std::string read_string() {
    ++pos_;
    std::string out;
    for (;;) {
      const std::size_t run_start = pos_;
      // Plain ASCII runs are copied in one append; the scan stops at a quote, backslash, control
      // byte or the first byte of a multibyte sequence.
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        read_escape(out);
      } else if (c < 0x20) {
        fail("control character in string");
      } else {
        // A non-ASCII byte must start a valid UTF-8 sequence, copied unchanged; a length of 0
        // means it does not.
        const std::size_t length = platform::utf8_sequence_length(text_.substr(pos_));
        if (length == 0) fail("invalid UTF-8");
        out.append(text_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  void read_escape(std::string& out) {
    // Errors rewind to the backslash, so the reported offset is the escape's start.
    const std::size_t escape_start = pos_;
    ++pos_;
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default:
        pos_ = escape_start;
        fail("invalid escape");
    }
    std::uint32_t cp = read_hex4();
    // A low surrogate may only follow a high one, never stand first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      pos_ = escape_start;
      fail("lone surrogate escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!consume("\\u")) {
        pos_ = escape_start;
        fail("lone surrogate escape");
      }
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        pos_ = escape_start;
        fail("lone surrogate escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::append_utf8(out, static_cast<char32_t>(cp));
  }

  std::uint32_t read_hex4() {
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(peek());
      if (digit < 0) fail("invalid \\u escape");
      cp = cp * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return cp;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

boost::json::value read(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).run();
}

}  // namespace kelmo::core::json
