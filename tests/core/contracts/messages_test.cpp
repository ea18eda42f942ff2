/*
 * Tests ConversationMessage. Its metadata is a deep copy taken at construction, independent of the
 * source object and its memory resource. Two messages built from the same fields compare equal by
 * value. The stream form prints every field, with the metadata as JSON.
 */
#include "kelmo/contracts/messages.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace kelmo {
namespace {

TEST(ConversationMessage, MetadataIsADeepCopyOfItsSource) {
  std::optional<ConversationMessage> first;
  std::optional<ConversationMessage> second;
  {
    boost::json::monotonic_resource resource;
    auto metadata = boost::json::parse(R"({"tags": ["a"], "n": 1})", &resource).as_object();
    const ConversationMessage::Fields fields{
        .id = "m1", .turn_id = "t1", .role = "user", .content = "hi", .created_at = 1700000000000, .metadata = metadata};
    first.emplace(fields);
    second.emplace(fields);
    // Changed after both messages are built, so neither sees the added tag.
    metadata["tags"].as_array().push_back("b");
  }  // the source and its memory are gone
  EXPECT_EQ(first->metadata().at("tags").as_array().size(), 1u);
  // Each message owns its own metadata object, even though the two compare equal.
  EXPECT_NE(&first->metadata(), &second->metadata());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->role(), "user");
  EXPECT_EQ(first->created_at(), 1700000000000);
  std::ostringstream os;
  os << *first;
  EXPECT_EQ(os.str(),
            R"(ConversationMessage(id="m1", turn_id="t1", role="user", content="hi", created_at=1700000000000, )"
            R"(metadata={"tags":["a"],"n":1}))");
}

}  // namespace
}  // namespace kelmo
