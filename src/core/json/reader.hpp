#pragma once
// The library's one JSON reader, for every text that comes from outside: tool-call arguments from the
// language model, gateway event payloads and gateway error bodies.
//
// Reading rules beyond strict JSON:
// - the text is exactly one value, with optional JSON whitespace around it;
// - the literals NaN, Infinity and -Infinity read as non-finite floating-point numbers, and a number
//   literal beyond the floating-point range reads as an infinity (so that type checks, not the reader,
//   refuse them);
// - integer literals stay integers (64-bit, signed or unsigned); an integer beyond 64 bits reads as the
//   nearest floating-point number, or as an infinity of its sign where the reader is told so;
// - a member name repeated within one object keeps its last value, at the place where it first appeared;
// - containers nest at most `max_depth` deep;
// - strings must be valid UTF-8, and a \u escape of a lone surrogate is refused (it has no UTF-8 form).

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "kelmo/error.hpp"

namespace kelmo::core::json {

// Deep enough for every document the gateway and the model produce; shallow enough that the recursive
// destruction and copying of a value stays far from the stack's end.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 256;

// The text is not one JSON value by the rules above. `offset` is the byte at which reading stopped.
class ReadError : public ValueError {
 public:
  ReadError(const std::string& reason, std::size_t offset);

  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// How an integer literal beyond 64 bits reads.
enum class WideIntegers {
  nearest_double,  // the nearest floating-point number
  infinity,        // an infinity of its sign, so that a type check refuses it rather than round it
};

struct ReadOptions {
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
  WideIntegers wide_integers = WideIntegers::nearest_double;
};

// Reads `text` as one JSON value; throws ReadError when it is not one.
boost::json::value read(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);
boost::json::value read(std::string_view text, const ReadOptions& options);

}  // namespace kelmo::core::json
