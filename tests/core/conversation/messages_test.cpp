/*
 * Checks ConversationMessageLedger, which records final user and assistant messages, stamping each
 * with an id and a creation time from its factories, and hands out snapshots of what it holds. A
 * scripted ledger replaces both factories so the tests can count draws and make either factory
 * throw. The tests cover the order in which a message is refused and that a refusal changes
 * nothing, texts kept as given, greeting finals checked against their plan, metadata copied rather
 * than shared, snapshots that are independent copies in record order, and the default ids and
 * millisecond clock.
 */
#include "core/conversation/messages.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::conversation {
namespace {

using kelmo::testing::failure_of;
using FinalMessage = ConversationMessageLedger::FinalMessage;

// as_object throws unless the parsed text is a JSON object.
JsonObject object_of(const char* json) { return boost::json::parse(json).as_object(); }

// A ledger whose factories return scripted ids ("throw" raises) and the times 100, 101, ...,
// counting their calls.
struct ScriptedLedger {
  // The factory lambdas capture these shared pointers, so the test and the lambdas stored inside
  // the ledger read and write the same counters.
  std::shared_ptr<std::vector<std::string>> ids;
  std::shared_ptr<int> id_calls = std::make_shared<int>(0);
  std::shared_ptr<int> time_calls = std::make_shared<int>(0);
  std::shared_ptr<bool> time_fails = std::make_shared<bool>(false);
  // This is declared after the pointers its factories capture, because members are built in
  // declaration order and the initializer reads ids, id_calls and the time pointers.
  ConversationMessageLedger ledger;

  explicit ScriptedLedger(std::vector<std::string> scripted)
      : ids(std::make_shared<std::vector<std::string>>(std::move(scripted))),
        ledger({.id_factory =
                    [ids = ids, calls = id_calls] {
                      // at throws std::out_of_range once the script runs out. The counter advances
                      // on every draw, including a "throw" draw and an id that is later refused.
                      const std::string& id = ids->at(static_cast<std::size_t>((*calls)++));
                      if (id == "throw") throw StateError("id factory failed");
                      return id;
                    },
                .timestamp_factory =
                    [calls = time_calls, fails = time_fails] {
                      if (*fails) throw StateError("clock failed");
                      // The first successful read gives 100 and the next gives 101. A failing read
                      // throws before the counter moves, so it is not counted.
                      return std::int64_t{100} + (*calls)++;
                    }}) {}
};

frames::WorkScope greeting_scope(std::string turn_id) {
  return frames::WorkScope({.session_id = "s", .input_generation = 0, .stream_id = "greeting", .turn_id = std::move(turn_id)});
}

TEST(ConversationMessageLedger, RefusesInCheckOrderBeforeAnyIdIsDrawnAndChangesNothing) {
  struct Case {
    FinalMessage message;
    std::string next_id;  // what the id factory returns next; "throw" raises
    bool clock_fails;
    std::string error;
    // These are draws by the refused record only; the two setup records always draw two more.
    int ids_drawn;
  };
  // Rows follow the check order: turn id, role, blank content, duplicate turn and role, then the
  // drawn id's blankness and uniqueness, then a throwing id factory or clock. Only the last four
  // rows draw an id. Role matching is case-sensitive, so "User" is refused.
  const std::vector<Case> cases = {
      {{.turn_id = " \u3000", .role = "system", .content = ""}, "m3", false,
       "ValueError: message turn_id must not be empty", 0},
      {{.turn_id = "t2", .role = "system", .content = ""}, "m3", false,
       "ValueError: message role must be user or assistant", 0},
      {{.turn_id = "t2", .role = "", .content = "x"}, "m3", false, "ValueError: message role must be user or assistant",
       0},
      {{.turn_id = "t2", .role = "User", .content = "x"}, "m3", false,
       "ValueError: message role must be user or assistant", 0},
      // The blank test comes before the duplicate test.
      {{.turn_id = "t1", .role = "assistant", .content = "\n\t"}, "m3", false,
       "ValueError: assistant message content must not be empty", 0},
      {{.turn_id = "t1", .role = "user", .content = "again"}, "m3", false,
       "ValueError: message turn role has already been committed", 0},
      {{.turn_id = "t2", .role = "user", .content = "x"}, " ", false, "ValueError: message id must not be empty", 1},
      {{.turn_id = "t2", .role = "user", .content = "x"}, "m1", false,
       "ValueError: message id has already been committed", 1},
      {{.turn_id = "t2", .role = "user", .content = "x"}, "throw", false, "StateError: id factory failed", 1},
      {{.turn_id = "t2", .role = "user", .content = "x"}, "m3", true, "StateError: clock failed", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // m1 and m2 go to the two setup records, so c.next_id is what the record under test draws.
    ScriptedLedger scripted({"m1", "m2", c.next_id, "m4"});
    auto& ledger = scripted.ledger;
    ledger.record_final({.turn_id = "t1", .role = "user", .content = "hi"});
    ledger.record_final({.turn_id = "t1", .role = "assistant", .content = "hello"});
    // Taken before the refused record so the test can show that the refusal leaves the stored
    // messages unchanged.
    const auto before = ledger.snapshot();
    *scripted.time_fails = c.clock_fails;
    EXPECT_EQ(failure_of([&] { ledger.record_final(c.message); }), c.error) << "case " << i;
    EXPECT_EQ(ledger.snapshot(), before) << "case " << i;
    // The clock stays at 2 reads in every case, because no refusal here reaches a successful clock
    // read.
    EXPECT_EQ(*scripted.id_calls, 2 + c.ids_drawn) << "case " << i;
    EXPECT_EQ(*scripted.time_calls, 2) << "case " << i;
  }
}

TEST(ConversationMessageLedger, RecordsTextsAsGivenAndKeepsTurnRoleFreeAfterARefusedId) {
  // The second script entry repeats m1, so the next record draws a duplicate id and is refused;
  // its retry then draws m2.
  ScriptedLedger scripted({"m1", "m1", "m2", "m3"});
  auto& ledger = scripted.ledger;
  // Turn id and content are stored untouched, white space included. Blank content is accepted for
  // a user message; only assistant content is checked for blankness.
  const auto user = ledger.record_final({.turn_id = " t1 ", .role = "user", .content = "  "});
  EXPECT_EQ(user, ConversationMessage({.id = "m1", .turn_id = " t1 ", .role = "user", .content = "  ", .created_at = 100}));
  EXPECT_EQ(failure_of([&] { ledger.record_final({.turn_id = "t2", .role = "user", .content = ""}); }),
            "ValueError: message id has already been committed");
  // The refused attempt did not mark turn t2 as having a user message, so the same message can be
  // recorded again.
  const auto retried = ledger.record_final({.turn_id = "t2", .role = "user", .content = ""});
  EXPECT_EQ(retried.id(), "m2");
  const auto reply = ledger.record_final({.turn_id = " t1 ", .role = "assistant", .content = " Hi there "});
  EXPECT_EQ(reply.content(), " Hi there ");
  // The two earlier accepted records read 100 and 101 and the refusal read nothing, so this record
  // gets 102.
  EXPECT_EQ(reply.created_at(), 102);
  // The refusal left no entry, so the snapshot holds exactly the three accepted messages in order.
  EXPECT_EQ(ledger.snapshot(), (std::vector<ConversationMessage>{user, retried, reply}));
}

TEST(ConversationMessageLedger, RecordsGreetingFinals) {
  const GreetingPlan static_plan = StaticGreetingPlan({.scope = greeting_scope("g1"), .text = "Hello there"});
  const GreetingPlan dynamic_plan = DynamicGreetingPlan({.scope = greeting_scope("g2"), .prompt = "p"});
  ScriptedLedger scripted({"m1", "m2", "m3", "m4"});
  auto& ledger = scripted.ledger;
  // A static greeting's final must equal the planned text exactly, so a trailing space is refused,
  // and so is a change of case on the next line.
  EXPECT_EQ(failure_of([&] { ledger.record_greeting_final(static_plan, "Hello there "); }),
            "ValueError: static greeting final must match the planned text");
  EXPECT_EQ(failure_of([&] { ledger.record_greeting_final(static_plan, "hello there"); }),
            "ValueError: static greeting final must match the planned text");
  // A dynamic plan accepts any wording, but blank content is still refused as an empty assistant
  // message.
  EXPECT_EQ(failure_of([&] { ledger.record_greeting_final(dynamic_plan, " \n"); }),
            "ValueError: assistant message content must not be empty");
  // None of these refusals drew an id.
  EXPECT_EQ(*scripted.id_calls, 0);

  const auto greeted = ledger.record_greeting_final(static_plan, "Hello there", object_of(R"({"k":1})"));
  // The greeting is recorded as an assistant message under the plan's turn id, carrying the given
  // metadata.
  EXPECT_EQ(greeted, ConversationMessage({.id = "m1", .turn_id = "g1", .role = "assistant", .content = "Hello there",
                                          .created_at = 100, .metadata = object_of(R"({"k":1})")}));
  // Recording the same greeting again is refused as a duplicate turn and role.
  EXPECT_EQ(failure_of([&] { ledger.record_greeting_final(static_plan, "Hello there"); }),
            "ValueError: message turn role has already been committed");
  const auto written = ledger.record_greeting_final(dynamic_plan, "Anything the model wrote");
  EXPECT_EQ(written.turn_id(), "g2");
  EXPECT_EQ(written.role(), "assistant");
  EXPECT_EQ(ledger.snapshot().size(), 2u);
}

TEST(ConversationMessageLedger, MetadataIsNeverShared) {
  ConversationMessageLedger ledger;
  const JsonObject expected = object_of(R"({"a":{"b":[1,2]},"c":"d"})");
  std::optional<ConversationMessage> returned;
  {
    // The caller's object lives in a resource that dies with this scope.
    boost::json::monotonic_resource resource;
    boost::json::value caller = boost::json::parse(R"({"a":{"b":[1,2]},"c":"d"})", &resource);
    // The ledger must keep its own copy, because the caller's object and the memory resource
    // behind it end with this block.
    returned = ledger.record_final({.turn_id = "t", .role = "user", .content = "x", .metadata = caller.as_object()});
    // Changes to the caller's object after recording must not reach the returned record or the
    // stored one.
    caller.as_object()["a"].as_object()["b"].as_array().push_back(3);
    caller.as_object()["c"] = "changed";
  }
  EXPECT_EQ(returned->metadata(), expected);
  auto first = ledger.snapshot();  // not const: one entry is changed below
  const auto second = ledger.snapshot();
  EXPECT_EQ(first[0].metadata(), expected);
  // Different addresses for the nested object show that each snapshot and the returned record hold
  // separate deep copies.
  EXPECT_NE(&first[0].metadata().at("a"), &second[0].metadata().at("a"));
  EXPECT_NE(&first[0].metadata().at("a"), &returned->metadata().at("a"));
  // A copy changed in place (records are immutable, so only by force) leaves the others alone.
  const_cast<JsonObject&>(first[0].metadata())["a"].as_object()["b"] = "gone";
  EXPECT_EQ(ledger.snapshot()[0].metadata(), expected);
  EXPECT_EQ(second[0].metadata(), expected);
  EXPECT_EQ(returned->metadata(), expected);

  // Absent and empty metadata both give an empty object.
  EXPECT_EQ(ledger.record_final({.turn_id = "t", .role = "assistant", .content = "y", .metadata = JsonObject()}).metadata(),
            JsonObject());
  EXPECT_EQ(ledger.record_final({.turn_id = "u", .role = "user", .content = ""}).metadata(), JsonObject());
}

TEST(ConversationMessageLedger, SnapshotsKeepOrderAndDoNotFollowLaterRecords) {
  ScriptedLedger scripted({"m1", "m2", "m3", "m4", "m5"});
  auto& ledger = scripted.ledger;
  EXPECT_TRUE(ledger.snapshot().empty());
  ledger.record_final({.turn_id = "t1", .role = "user", .content = "a"});
  ledger.record_final({.turn_id = "t1", .role = "assistant", .content = "b"});
  ledger.record_final({.turn_id = "t2", .role = "user", .content = "c"});
  ledger.record_final({.turn_id = "t2", .role = "assistant", .content = "d"});
  // A snapshot is a copy, so the record made after it shows only in later snapshots.
  const auto taken = ledger.snapshot();
  ledger.record_final({.turn_id = "t3", .role = "user", .content = "e"});
  std::vector<std::string> order;
  for (const auto& message : taken) order.push_back(message.id() + ":" + message.turn_id() + ":" + message.role());
  // Order is record order, not grouped by turn or role.
  EXPECT_EQ(order, (std::vector<std::string>{"m1:t1:user", "m2:t1:assistant", "m3:t2:user", "m4:t2:assistant"}));
  EXPECT_EQ(ledger.snapshot().size(), 5u);
}

TEST(ConversationMessageLedger, DefaultFactoriesGiveUuidHexIdsAndWallClockMilliseconds) {
  // Reads the system clock in milliseconds since the epoch, to bracket the ledger's default
  // timestamps.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ConversationMessageLedger ledger;
  const auto before = now_ms();
  const auto a = ledger.record_final({.turn_id = "t", .role = "user", .content = "x"});
  const auto b = ledger.record_final({.turn_id = "t", .role = "assistant", .content = "y"});
  const auto after = now_ms();
  for (const auto& message : {a, b}) {
    EXPECT_EQ(message.id().size(), 32u);
    // Thirty-two lowercase hex digits with '4' at index 12 is a version-4 UUID written without
    // hyphens.
    EXPECT_EQ(message.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(message.id()[12], '4');
    // The default timestamp must fall between the clock reads taken just before and just after the
    // two records.
    EXPECT_GE(message.created_at(), before);
    EXPECT_LE(message.created_at(), after);
  }
  EXPECT_NE(a.id(), b.id());
}

TEST(ConversationMessageLedger, MillisecondsRoundDown) {
  // Conversion rounds toward negative infinity, not toward zero: 999'999 ns gives 0, -1 ns gives
  // -1, and -1'000'001 ns gives -2.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {1'700'000'000'999'999'999, 1'700'000'000'999},
      {1'700'000'001'000'000'000, 1'700'000'001'000},
      {-1, -1},
      {-1'000'000, -1},
      {-1'000'001, -2},
  };
  for (const auto& [nanoseconds, milliseconds] : cases) {
    EXPECT_EQ(detail::milliseconds_from_nanoseconds(nanoseconds), milliseconds) << nanoseconds;
  }
}

}  // namespace
}  // namespace kelmo::core::conversation
