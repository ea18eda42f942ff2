/*
 * Tests the frame identity types: WorkScope's field checks, equality, hashing and printing;
 * IdentitySource's generation counter, session id and turn scopes built from an injected id
 * factory; and StreamSequence's per-stream counters. A CountingFactory makes drawn ids predictable
 * and lets tests count how many ids each call drew. failure_of turns a thrown error into its text,
 * and an empty result means nothing was thrown.
 */
#include "core/frames/identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::frames {
namespace {

using kelmo::testing::failure_of;

// The build fails if a change to WorkScope's members lets moving it throw.
static_assert(std::is_nothrow_move_constructible_v<WorkScope>);

// Valid baseline fields, so each test can change one field of a copy and compare against a
// known-good scope.
WorkScope::Fields scope_fields() {
  return {.session_id = "s", .input_generation = 1, .stream_id = "voice-input", .turn_id = "t"};
}

// An id factory returning "id-1", "id-2", ... and counting its calls.
struct CountingFactory {
  // The counter sits behind a shared_ptr, so every factory copied out of factory() bumps the same
  // count the test reads, even after IdentitySource keeps its own copy.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  IdFactory factory() const {
    // Pre-increment makes the first call return "id-1", the second "id-2", and so on.
    return [calls = calls] { return "id-" + std::to_string(++*calls); };
  }
};

// Accepts exactly 32 characters drawn only from digits and lowercase a to f, so uppercase hex or
// any other length fails.
bool is_opaque_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WorkScope, ChecksStringsInOrderThenTheGeneration) {
  // Each case edits the baseline and names the expected message, and cases that break two fields
  // show which check runs first.
  const std::vector<std::pair<std::function<void(WorkScope::Fields&)>, std::string>> cases = {
      {[](auto& f) { f.session_id = ""; }, "ValueError: session_id must not be empty"},
      {[](auto& f) {
         // Both session_id and turn_id are empty, yet the message names session_id, so session_id
         // is checked before turn_id.
         f.session_id = "";
         f.turn_id = "";
       },
       "ValueError: session_id must not be empty"},
      {[](auto& f) {
         // An empty stream_id together with a negative generation reports stream_id, so every
         // string check runs before the generation check.
         f.stream_id = "";
         f.input_generation = -1;
       },
       "ValueError: stream_id must not be empty"},
      {[](auto& f) { f.turn_id = ""; }, "ValueError: turn_id must not be empty"},
      {[](auto& f) { f.input_generation = -1; }, "ValueError: input_generation must be a non-negative integer"},
      {[](auto& f) { f.input_generation = 0; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto fields = scope_fields();
    cases[i].first(fields);
    // The last case expects no failure, showing generation 0 is the accepted lower bound.
    EXPECT_EQ(failure_of([&] { (void)WorkScope(fields); }), cases[i].second) << "case " << i;
  }
}

TEST(WorkScope, EqualValuesAreEqualKeys) {
  const WorkScope scope(scope_fields());
  EXPECT_EQ(scope, WorkScope(scope_fields()));
  // Equal scopes must hash equally, or the unordered containers below could not find an equal key.
  EXPECT_EQ(std::hash<WorkScope>{}(scope), std::hash<WorkScope>{}(WorkScope(scope_fields())));

  const std::vector<std::function<void(WorkScope::Fields&)>> changes = {
      [](auto& f) { f.session_id = "s2"; },
      [](auto& f) { f.input_generation = 2; },
      [](auto& f) { f.stream_id = "manual-text"; },
      [](auto& f) { f.turn_id = "t2"; },
  };
  // Starts with the baseline, adds four scopes that each differ in one field, then the baseline
  // again, so a size of 5 shows every field takes part in equality and the duplicate collapses.
  std::unordered_set<WorkScope> scopes{scope};
  for (const auto& change : changes) {
    auto fields = scope_fields();
    change(fields);
    EXPECT_NE(WorkScope(fields), scope);
    scopes.insert(WorkScope(fields));
  }
  scopes.insert(WorkScope(scope_fields()));
  EXPECT_EQ(scopes.size(), 5u);

  std::unordered_map<WorkScope, int> by_scope;
  by_scope[scope] = 1;
  // operator[] with an equal but separately built key must reach the existing entry, so 1 plus 1
  // reads back as 2.
  by_scope[WorkScope(scope_fields())] += 1;
  EXPECT_EQ(by_scope.at(scope), 2);

  std::ostringstream os;
  os << scope;
  // String fields are printed quoted and all four fields appear in declaration order.
  EXPECT_EQ(os.str(), R"(WorkScope(session_id="s", input_generation=1, stream_id="voice-input", turn_id="t"))");
}

// A fresh source starts at generation 0, and begin_input_generation increments the counter and
// returns the new value.
TEST(IdentitySource, CountsInputGenerations) {
  IdentitySource source;
  EXPECT_EQ(source.input_generation(), 0);
  EXPECT_EQ(source.begin_input_generation(), 1);
  EXPECT_EQ(source.input_generation(), 1);
  EXPECT_EQ(source.begin_input_generation(), 2);
  EXPECT_EQ(source.input_generation(), 2);
}

TEST(IdentitySource, BuildsTurnScopes) {
  CountingFactory ids;
  // Because the session id is given, construction draws nothing from the factory.
  IdentitySource source({.id_factory = ids.factory(), .session_id = "session"});
  EXPECT_EQ(*ids.calls, 0) << "a given session id draws nothing";

  // A turn scope takes the generation current at the call, and manual turns use the stream
  // "manual-text".
  EXPECT_EQ(source.manual_turn(),
            WorkScope({.session_id = "session", .input_generation = 0, .stream_id = "manual-text", .turn_id = "id-1"}));
  source.begin_input_generation();
  // An empty turn id is treated like no turn id and draws a fresh one, here "id-2".
  EXPECT_EQ(source.manual_turn("").turn_id(), "id-2");
  EXPECT_EQ(source.manual_turn("t-1"),
            WorkScope({.session_id = "session", .input_generation = 1, .stream_id = "manual-text", .turn_id = "t-1"}));
  EXPECT_EQ(source.voice_turn("voice-input"),
            WorkScope({.session_id = "session", .input_generation = 1, .stream_id = "voice-input", .turn_id = "id-3"}));
  EXPECT_EQ(source.voice_turn("voice-input", "").turn_id(), "id-4");
  EXPECT_EQ(source.voice_turn("voice-input", "t-2").turn_id(), "t-2");
  // The four draws are id-1 to id-4, while the explicit ids "t-1" and "t-2" drew nothing.
  EXPECT_EQ(*ids.calls, 4);
  EXPECT_EQ(source.input_generation(), 1) << "scopes never advance the generation";

  // The scope checks the stream id after the turn id was drawn.
  EXPECT_EQ(failure_of([&] { (void)source.voice_turn(""); }), "ValueError: stream_id must not be empty");
  EXPECT_EQ(*ids.calls, 5);
}

TEST(IdentitySource, SessionIdComesFromTheFactoryWhenNoneIsGiven) {
  CountingFactory ids;
  // Without a session id construction draws one, and an empty session id is treated as missing, so
  // the second source draws "id-2".
  EXPECT_EQ(IdentitySource({.id_factory = ids.factory()}).session_id(), "id-1");
  EXPECT_EQ(IdentitySource({.id_factory = ids.factory(), .session_id = ""}).session_id(), "id-2");

  const IdFactory empty = [] { return std::string(); };
  // A factory that yields an empty string fails construction as soon as the session id has to be
  // drawn.
  EXPECT_EQ(failure_of([&] { IdentitySource({.id_factory = empty}); }),
            "ValueError: id_factory must return a non-empty string");
  // With a given session id construction succeeds; only turns that draw from the factory fail, and
  // an explicit turn id never calls it.
  IdentitySource source({.id_factory = empty, .session_id = "s"});
  EXPECT_EQ(failure_of([&] { (void)source.manual_turn(); }), "ValueError: id_factory must return a non-empty string");
  EXPECT_EQ(source.manual_turn("t").turn_id(), "t");

  const IdFactory failing = []() -> std::string { throw std::runtime_error("factory broke"); };
  // An exception thrown by the factory reaches the caller as its own type rather than as a
  // ValueError.
  EXPECT_THROW(IdentitySource({.id_factory = failing}), std::runtime_error);
}

// Two default sources must get different session ids, and successive turns on one source must get
// different turn ids.
TEST(IdentitySource, DefaultIdsAreRandomLowercaseHex) {
  IdentitySource first;
  IdentitySource second;
  EXPECT_TRUE(is_opaque_id(first.session_id())) << first.session_id();
  EXPECT_NE(first.session_id(), second.session_id());
  const auto turn = first.manual_turn().turn_id();
  EXPECT_TRUE(is_opaque_id(turn)) << turn;
  EXPECT_NE(turn, first.manual_turn().turn_id());
}

// Each stream id keeps its own counter, starting at 0 and going up by one per call.
TEST(StreamSequence, NumbersEachStreamFromZero) {
  StreamSequence sequence;
  EXPECT_EQ(sequence.next("a"), 0);
  EXPECT_EQ(sequence.next("a"), 1);
  EXPECT_EQ(sequence.next("b"), 0);
  EXPECT_EQ(failure_of([&] { (void)sequence.next(""); }), "ValueError: stream_id must not be empty");
  EXPECT_EQ(sequence.next("a"), 2) << "a failed call consumes nothing";
  EXPECT_EQ(sequence.next("A"), 0) << "stream ids compare exactly";
  // A std::string argument reaches the same counter as the literal "b", which stood at 1 after its
  // first call.
  EXPECT_EQ(sequence.next(std::string("b")), 1);
}

}  // namespace
}  // namespace kelmo::core::frames
