#pragma once
// The library's one JSON writer, for every JSON text that leaves it (request bodies, tool results) and
// the JSON inside the text forms of records.
//
// Compact (no white space), members in their order, strings as Boost.JSON writes them (non-ASCII as
// itself), integers as integers, and floating-point numbers as Python's float repr writes them: the
// shortest digits that read back to the same value, in fixed notation when the decimal exponent is
// from -4 to 15 (with ".0" when there is no fraction), else in exponent notation with a sign and at
// least two exponent digits. So 0.7 is "0.7", 1.0 is "1.0", 1e16 is "1e+16": a floating-point number
// never becomes an integer on the wire. The writer keeps its own stack rather than recursing, so a
// value nested however deep is written in constant thread stack.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <iosfwd>
#include <string>

namespace kelmo::core::json {

// The JSON text of `value`; throws ValueError when it holds a NaN or an infinity, which have no JSON
// form.
std::string write(const boost::json::value& value);
std::string write(const boost::json::object& object);

// The JSON inside a text form (`operator<<`), as `write` writes it: 0.5 prints as 0.5, not 5E-1. A
// text form never throws, so a NaN or an infinity prints as Boost.JSON spells it ("NaN", "Infinity",
// "-Infinity") and everything around it as `write` writes it.
void print(std::ostream& os, const boost::json::value& value);
void print(std::ostream& os, const boost::json::object& object);

// Whether `value` holds a NaN or an infinity anywhere inside it; any depth is fine.
bool has_non_finite(const boost::json::value& value);

}  // namespace kelmo::core::json
