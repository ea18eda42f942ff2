/*
 * Tests SequencedEventSink, which delivers each published AgentEvent synchronously to its
 * subscribers in subscription order. subscribe returns an Unsubscribe handle, and calling that
 * handle removes only that one subscription. A listener that throws is logged with the
 * listener-exception record and skipped, but aio::Cancelled escapes publish unlogged and ends that
 * delivery. Changes made from inside a listener (unsubscribing, subscribing, closing, or
 * publishing a nested event) apply at once to the rest of the delivery in progress. A closed sink
 * refuses subscribers and drops events.
 */
#include "core/runtime/sequenced_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelmo/aio/errors.hpp"
#include "support/failure.hpp"
#include "support/log_capture.hpp"

namespace kelmo::core::runtime {
namespace {

using kelmo::testing::failure_of;
using kelmo::testing::LogCapture;
using Lines = std::vector<std::string>;

// Every event has the same stream and turn ids, so the log lines in the failure test share one
// prefix.
AgentEvent reply(const std::string& text) {
  return ReplyPartialEvent{.stream_id = "mic", .turn_id = "t1", .sequence = 0, .text = text};
}

// std::get throws on any other alternative; these tests publish only reply events.
const std::string& text_of(const AgentEvent& event) { return std::get<ReplyPartialEvent>(event).text; }

// Listeners that write "<name>:<event text>" into one shared call log.
struct Recorder {
  Lines calls;
  AgentEventListener listener(const std::string& name) {
    // Captures this, so the Recorder must outlive every delivery to the listener.
    return [this, name](const AgentEvent& event) { calls.push_back(name + ":" + text_of(event)); };
  }
};

TEST(SequencedEventSink, DeliversInSubscriptionOrderOncePerSubscription) {
  LogCapture log;
  SequencedEventSink sink;
  Recorder rec;
  // Publishing with no subscribers delivers nothing and logs nothing, as the empty log at the end
  // confirms.
  sink.publish(reply("nobody listens"));

  auto a = rec.listener("A");
  Unsubscribe a_first = sink.subscribe(a);
  sink.subscribe(rec.listener("B"));
  // Subscribing the same listener twice gives two independent subscriptions, and each is called
  // once per event.
  sink.subscribe(a);
  sink.publish(reply("e1"));
  EXPECT_EQ(rec.calls, (Lines{"A:e1", "B:e1", "A:e1"}));

  // Removing one subscription of A leaves the other; a newcomer goes to the end, not the freed place.
  a_first();
  // Calling a handle a second time does nothing; A's other subscription stays.
  a_first();
  sink.subscribe(rec.listener("C"));
  rec.calls.clear();
  sink.publish(reply("e2"));
  // B and A's second subscription keep their relative order, and C is appended after them.
  EXPECT_EQ(rec.calls, (Lines{"B:e2", "A:e2", "C:e2"}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SequencedEventSink, FailingListenerIsLoggedAndTheOthersStillReceive) {
  LogCapture log;
  SequencedEventSink sink;
  Recorder rec;
  sink.subscribe([&rec](const AgentEvent& event) {
    rec.calls.push_back("failing:" + text_of(event));
    throw std::runtime_error("listener broke");
  });
  // Throws a value that is not a std::exception; it is logged by its type name, "int".
  sink.subscribe([](const AgentEvent&) { throw 7; });
  sink.subscribe(rec.listener("B"));

  sink.publish(reply("e1"));
  sink.publish(reply("e2"));
  // Both failing listeners are skipped, not removed, so B still receives each event and the first
  // listener runs again for e2.
  EXPECT_EQ(rec.calls, (Lines{"failing:e1", "B:e1", "failing:e2", "B:e2"}));
  const std::string prefix =
      "error|kelmo agent-event listener raised while handling a reply.partial event (stream_id=mic, turn_id=t1): ";
  // Two lines per publish, one for each failing listener, in delivery order.
  EXPECT_EQ(log.lines(), (Lines{prefix + "std::runtime_error: listener broke", prefix + "int",
                                prefix + "std::runtime_error: listener broke", prefix + "int"}));
}

TEST(SequencedEventSink, CancellationLeavesPublishUnlogged) {
  LogCapture log;
  SequencedEventSink sink;
  Recorder rec;
  bool cancel = true;
  sink.subscribe(rec.listener("A"));
  sink.subscribe([&cancel](const AgentEvent&) {
    // While cancel is set, this listener ends the delivery, so B misses e1.
    if (cancel) throw aio::Cancelled{};
  });
  sink.subscribe(rec.listener("B"));

  EXPECT_THROW(sink.publish(reply("e1")), aio::Cancelled);
  cancel = false;
  sink.publish(reply("e2"));
  // The cancellation neither closes the sink nor drops any subscription; e2 reaches all listeners.
  EXPECT_EQ(rec.calls, (Lines{"A:e1", "A:e2", "B:e2"}));
  EXPECT_FALSE(sink.closed());
  EXPECT_TRUE(log.lines().empty());
}

// The first listener, A, acts on the sink once while it handles the first event; B comes after it.
TEST(SequencedEventSink, ChangesMadeDuringADeliveryTakeEffectAtOnce) {
  // A fresh fixture per case keeps handles, calls and sink from leaking between cases.
  struct Fixture {
    SequencedEventSink sink;
    Recorder rec;
    std::map<std::string, Unsubscribe> handles;
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> action;
    Lines calls;
  };
  // Removing B mid-delivery means B never gets e1. Removing A leaves B's e1 in place. C joins only
  // from e2. Closing stops B's e1 and all of e2. A nested publish is delivered in full before B
  // gets e1.
  const std::vector<Case> cases = {
      {"A removes B", [](Fixture& f) { f.handles["B"](); }, {"A:e1", "A:e2"}},
      {"A removes itself", [](Fixture& f) { f.handles["A"](); }, {"A:e1", "B:e1", "B:e2"}},
      {"A subscribes C",
       [](Fixture& f) { f.sink.subscribe(f.rec.listener("C")); },
       {"A:e1", "B:e1", "A:e2", "B:e2", "C:e2"}},
      {"A closes the sink", [](Fixture& f) { f.sink.close(); }, {"A:e1"}},
      {"A publishes a nested event",
       [](Fixture& f) { f.sink.publish(reply("n")); },
       {"A:e1", "A:n", "B:n", "B:e1", "A:e2", "B:e2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bool acted = false;
    f.handles["A"] = f.sink.subscribe([&f, &acted, &c](const AgentEvent& event) {
      f.rec.calls.push_back("A:" + text_of(event));
      // std::exchange makes the action run only on A's first call, so a nested publish cannot
      // recurse.
      if (!std::exchange(acted, true)) c.action(f);
    });
    f.handles["B"] = f.sink.subscribe(f.rec.listener("B"));
    f.sink.publish(reply("e1"));
    f.sink.publish(reply("e2"));
    EXPECT_EQ(f.rec.calls, c.calls);
  }
}

TEST(SequencedEventSink, ClosedSinkRefusesSubscribersAndDeliversNothing) {
  LogCapture log;
  // Held through unique_ptr so the sink can be destroyed while a handle is still alive.
  auto sink = std::make_unique<SequencedEventSink>();
  Recorder rec;
  // Before close, a null listener is refused as not callable.
  EXPECT_EQ(failure_of([&] { sink->subscribe(nullptr); }), "TypeError: listener must be callable");
  Unsubscribe handle = sink->subscribe(rec.listener("A"));

  sink->close();
  // Closing twice is allowed.
  sink->close();
  EXPECT_TRUE(sink->closed());
  // After close, the closed-state check comes first, so even a null listener gets the StateError.
  EXPECT_EQ(failure_of([&] { sink->subscribe(nullptr); }), "StateError: event sink is closed");
  EXPECT_EQ(failure_of([&] { sink->subscribe(rec.listener("B")); }), "StateError: event sink is closed");
  sink->publish(reply("late"));
  // Unsubscribing from a closed sink does nothing and raises nothing.
  handle();
  EXPECT_TRUE(rec.calls.empty());

  // A handle that outlives its sink does nothing.
  sink.reset();
  handle();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kelmo::core::runtime
