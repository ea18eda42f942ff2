#pragma once
// RecordingIntakeSink: an intake pipeline owner that records what the pipeline asks of it. `log` holds
// every call in order ("admit <turn>", then each event as `describe` writes it, "accept <turn> <text>");
// `events` the published events, `admitted` the admitted scopes, `accepted` the accept_assistant
// calls. `admit_speech` sets `admit_reached` when given, then waits for `admit_gate` when one is set,
// then raises `admit_failure` when one is set; `publish` records the event, then raises
// `publish_failure` when one is set; `accept_assistant` records, then raises `accept_failure` when one
// is set. `wait_events(n)` completes once n events were published. Event loop only. `numbered_turns`
// gives an identity source whose turn ids run "t1", "t2", ... (session "s").

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/frames/identity.hpp"
#include "core/runtime/intake_pipeline.hpp"
#include "core/telemetry/timing.hpp"
#include "kelmo/aio.hpp"
#include "support/event_recorder.hpp"

namespace kelmo::testing {

inline std::shared_ptr<core::frames::IdentitySource> numbered_turns() {
  auto next = std::make_shared<int>(0);
  return std::make_shared<core::frames::IdentitySource>(core::frames::IdentitySourceOptions{
      .id_factory =
          [next] {
            std::string id = "t";  // appended: g++ 12 misreads the concatenation at -O3 (-Wrestrict)
            id += std::to_string(++*next);
            return id;
          },
      .session_id = "s"});
}

inline std::string describe(const core::runtime::IntakePipelineEvent& event) {
  return std::visit([](const auto& e) { return describe(AgentEvent(e)); }, event);
}

class RecordingIntakeSink final : public core::runtime::IntakePipelineSink {
 public:
  struct Accepted {
    core::frames::WorkScope scope;
    std::string text;
    std::shared_ptr<core::telemetry::TurnTiming> timing;
  };

  aio::Coro<void> admit_speech(core::frames::WorkScope scope) override {
    log.push_back("admit " + scope.turn_id());
    admitted.push_back(scope);
    if (admit_reached) admit_reached->set();
    if (admit_gate) co_await admit_gate->wait();
    if (admit_failure) std::rethrow_exception(admit_failure);
  }
  void publish(core::runtime::IntakePipelineEvent event) override {
    log.push_back(describe(event));
    events.push_back(std::move(event));
    changed_.set();
    if (publish_failure) std::rethrow_exception(publish_failure);
  }
  void accept_assistant(core::frames::WorkScope scope, std::string text,
                        std::shared_ptr<core::telemetry::TurnTiming> timing) override {
    log.push_back("accept " + scope.turn_id() + " " + text);
    accepted.push_back(Accepted{.scope = std::move(scope), .text = std::move(text), .timing = std::move(timing)});
    if (accept_failure) std::rethrow_exception(accept_failure);
  }

  // The published events as `describe` writes them.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(describe(event));
    return out;
  }

  aio::Coro<void> wait_events(std::size_t count) {
    while (events.size() < count) {
      changed_.clear();
      co_await changed_.wait();
    }
  }

  std::vector<std::string> log;
  std::vector<core::runtime::IntakePipelineEvent> events;
  std::vector<core::frames::WorkScope> admitted;
  std::vector<Accepted> accepted;
  std::shared_ptr<aio::Event> admit_reached;
  std::shared_ptr<aio::Event> admit_gate;
  std::exception_ptr admit_failure;
  std::exception_ptr publish_failure;
  std::exception_ptr accept_failure;

 private:
  aio::Event changed_;
};

}  // namespace kelmo::testing
