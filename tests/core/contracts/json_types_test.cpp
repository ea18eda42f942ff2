/*
 * Tests clone_json_object. The clone equals its source, keeps member order and number kinds, and
 * uses the default memory resource instead of the source's. It shares no nodes with its source,
 * nor with a later clone made from it.
 */
#include "kelmo/contracts/json_types.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace kelmo {
namespace {

TEST(JsonTypes, CloneIsIndependentOfTheSourceAndItsMemoryResource) {
  JsonObject clone;
  {
    boost::json::monotonic_resource resource;
    const auto source = boost::json::parse(R"({"a": {"b": [1, 2.5, true, null, "x"]}, "z": 1})", &resource);
    clone = clone_json_object(source.as_object());
    EXPECT_EQ(clone, source.as_object());
  }  // the source's memory is gone; the clone must not have used it
  // The clone uses the default storage, which is why it stays valid after the monotonic resource
  // above is destroyed.
  EXPECT_EQ(clone.storage().get(), boost::json::storage_ptr().get());
  const auto& inner = clone.at("a").at("b").as_array();
  EXPECT_TRUE(inner[0].is_int64());
  EXPECT_TRUE(inner[1].is_double());
  EXPECT_TRUE(inner[2].is_bool());
  EXPECT_EQ(clone.begin()->key(), "a");  // member order kept

  // Emptying the nested array of a second clone leaves the first one's five elements in place.
  JsonObject again = clone_json_object(clone);
  again["a"].as_object()["b"].as_array().clear();
  EXPECT_EQ(clone.at("a").at("b").as_array().size(), 5u);
}

}  // namespace
}  // namespace kelmo
