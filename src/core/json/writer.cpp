#include "core/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string_view>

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

// Python's float repr: the shortest digits that read back to the same value, fixed notation for a
// decimal exponent from -4 to 15, else exponent notation.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) throw ValueError("a NaN or an infinity has no JSON form");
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

void append_object(std::string& out, const boost::json::object& object);

void append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double(out, value.get_double());
      return;
    case boost::json::kind::string:
      append_string(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object:
      append_object(out, value.get_object());
      return;
  }
}

void append_object(std::string& out, const boost::json::object& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    append_string(out, member.key());
    out += ':';
    append_value(out, member.value());
  }
  out += '}';
}

template <class Json>
void print_or_serialize(std::ostream& os, const Json& json) {
  std::string text;
  try {
    text = write(json);
  } catch (const ValueError&) {  // a NaN or an infinity
    text = boost::json::serialize(json);
  }
  os << text;
}

}  // namespace

std::string write(const boost::json::value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write(const boost::json::object& object) {
  std::string out;
  append_object(out, object);
  return out;
}

void print(std::ostream& os, const boost::json::value& value) { print_or_serialize(os, value); }
void print(std::ostream& os, const boost::json::object& object) { print_or_serialize(os, object); }

}  // namespace kelmo::core::json
