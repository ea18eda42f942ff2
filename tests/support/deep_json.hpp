#pragma once
// Very deeply nested JSON values and their expected text, for the code that must walk any depth.
//
// Boost.JSON copies and destroys values recursively, so a deep value is built only by moving each
// level into the next, on a monotonic resource: its storage is freed all at once, so Boost skips
// destroying the elements one by one. Keep the resource alive longer than the value.

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelmo::test {

enum class Nesting { arrays, objects, alternating };

// Level 0 is the innermost; an object level holds its inner level as member "a".
inline bool object_level(Nesting nesting, std::size_t level) {
  return nesting == Nesting::objects || (nesting == Nesting::alternating && level % 2 == 1);
}

inline boost::json::value deep_json(boost::json::monotonic_resource& resource, std::size_t levels,
                                    const boost::json::value& bottom, Nesting nesting) {
  boost::json::value deep(bottom, &resource);
  for (std::size_t level = 0; level < levels; ++level) {
    if (object_level(nesting, level)) {
      boost::json::object object(&resource);
      object.emplace("a", std::move(deep));
      deep = std::move(object);
    } else {
      boost::json::array array(&resource);
      array.push_back(std::move(deep));
      deep = std::move(array);
    }
  }
  return deep;
}

// The compact text of `deep_json(..., levels, bottom, nesting)` where `bottom` is written as given.
inline std::string deep_json_text(std::size_t levels, std::string_view bottom, Nesting nesting) {
  std::string text;
  for (std::size_t level = levels; level-- > 0;) text += object_level(nesting, level) ? R"({"a":)" : "[";
  text += bottom;
  for (std::size_t level = 0; level < levels; ++level) text += object_level(nesting, level) ? '}' : ']';
  return text;
}

}  // namespace kelmo::test
