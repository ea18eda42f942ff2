#include "core/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmo/error.hpp"

namespace kelmo::core::json {
namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_string(std::string& out, std::string_view text) { out += boost::json::serialize(text); }

// What a NaN or an infinity becomes: refused in JSON text, spelled as Boost.JSON spells it in a text
// form, which must not throw.
enum class NonFinite { refuse, spell_as_boost };

// Python's float repr: the shortest digits that read back to the same value, fixed notation for a
// decimal exponent from -4 to 15, else exponent notation.
void append_double(std::string& out, double value, NonFinite non_finite) {
  if (!std::isfinite(value)) {
    if (non_finite == NonFinite::refuse) throw ValueError("a NaN or an infinity has no JSON form");
    // Boost.JSON writes a NaN of either sign as "NaN".
    if (std::isnan(value)) {
      out += "NaN";
    } else {
      out += value < 0 ? "-Infinity" : "Infinity";
    }
    return;
  }
  // As d[.ddd]e±XX: the exponent already has its sign and at least two digits.
  std::array<char, 32> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e_at = scientific.find('e');
  const int exponent = std::atoi(scientific.data() + e_at + 1);
  if (exponent < -4 || exponent > 15) {
    out += scientific;
    return;
  }
  std::string_view mantissa = scientific.substr(0, e_at);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // past the point
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, integer_digits);
    out += '.';
    out.append(digits, integer_digits);
  }
}

// Writes a value with a stack of its own rather than by recursion, so a host's value nested however
// deep cannot overflow the thread's stack.
class Writer {
 public:
  explicit Writer(NonFinite non_finite) : non_finite_(non_finite) {}

  std::string write(const boost::json::value& value) {
    put(value);
    return finish();
  }

  std::string write(const boost::json::object& object) {
    open(object);
    return finish();
  }

 private:
  // An open container, `array` or `object` (the other is null), and how many of its items or members
  // are written.
  struct Frame {
    const boost::json::array* array = nullptr;
    const boost::json::object* object = nullptr;
    std::size_t written = 0;
  };

  void open(const boost::json::array& array) {
    out_ += '[';
    stack_.push_back({.array = &array});
  }

  void open(const boost::json::object& object) {
    out_ += '{';
    stack_.push_back({.object = &object});
  }

  // Writes a scalar whole; opens a container, whose contents `finish` writes.
  void put(const boost::json::value& value) {
    switch (value.kind()) {
      case boost::json::kind::null:
        out_ += "null";
        return;
      case boost::json::kind::bool_:
        out_ += value.get_bool() ? "true" : "false";
        return;
      case boost::json::kind::int64:
        append_integer(out_, value.get_int64());
        return;
      case boost::json::kind::uint64:
        append_integer(out_, value.get_uint64());
        return;
      case boost::json::kind::double_:
        append_double(out_, value.get_double(), non_finite_);
        return;
      case boost::json::kind::string:
        append_string(out_, value.get_string());
        return;
      case boost::json::kind::array:
        open(value.get_array());
        return;
      case boost::json::kind::object:
        open(value.get_object());
        return;
    }
  }

  std::string finish() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.written == (top.array != nullptr ? top.array->size() : top.object->size())) {
        out_ += top.array != nullptr ? ']' : '}';
        stack_.pop_back();
        continue;
      }
      if (top.written > 0) out_ += ',';
      const boost::json::value* next = nullptr;
      if (top.array != nullptr) {
        next = &(*top.array)[top.written];
      } else {
        const boost::json::key_value_pair& member = top.object->begin()[top.written];
        append_string(out_, member.key());
        out_ += ':';
        next = &member.value();
      }
      ++top.written;
      put(*next);  // may push a frame: `top` is not used after this
    }
    return std::move(out_);
  }

  NonFinite non_finite_;
  std::string out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string write(const boost::json::value& value) { return Writer(NonFinite::refuse).write(value); }

std::string write(const boost::json::object& object) { return Writer(NonFinite::refuse).write(object); }

void print(std::ostream& os, const boost::json::value& value) {
  os << Writer(NonFinite::spell_as_boost).write(value);
}

void print(std::ostream& os, const boost::json::object& object) {
  os << Writer(NonFinite::spell_as_boost).write(object);
}

bool has_non_finite(const boost::json::value& value) {
  // Order does not matter for the answer, so the values still to look at are kept as a plain pile.
  std::vector<const boost::json::value*> pending{&value};
  while (!pending.empty()) {
    const boost::json::value& next = *pending.back();
    pending.pop_back();
    if (next.is_double()) {
      if (!std::isfinite(next.get_double())) return true;
    } else if (const auto* array = next.if_array()) {
      for (const boost::json::value& item : *array) pending.push_back(&item);
    } else if (const auto* object = next.if_object()) {
      for (const auto& member : *object) pending.push_back(&member.value());
    }
  }
  return false;
}

}  // namespace kelmo::core::json
