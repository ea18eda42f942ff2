#pragma once
// JSON values as the public records carry them: Boost.JSON values, which keep member order and number
// kinds (a boolean is never an integer; an integer stays an integer).

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
// So a host can print the records' JSON with boost::json::serialize without knowing its header.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kelmo {

using JsonObject = boost::json::object;
using JsonArray = boost::json::array;
using JsonValue = boost::json::value;
// A JSON scalar: string, integer, floating-point number, boolean or null, held as a JSON value.
using JsonScalar = boost::json::value;

// An independent deep copy of `object` that shares nothing with it, not even its memory resource
// (a plain copy of a Boost.JSON object keeps using the source's resource).
JsonObject clone_json_object(const JsonObject& object);

}  // namespace kelmo
