#include "kelmo/agent.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelmo/aio.hpp"

namespace kelmo {
namespace {

// The facade: abstract, and its switches take a bool and nothing else.
static_assert(std::is_abstract_v<VoiceDialogueAgent>);
template <class Agent, class Arg>
concept TtsSwitchable = requires(Agent& agent, Arg arg) { agent.set_tts_enabled(arg); };
template <class Agent, class Arg>
concept MicSwitchable = requires(Agent& agent, Arg arg) { agent.set_mic_input_enabled(arg); };
template <class Agent, class Arg>
concept CameraSwitchable = requires(Agent& agent, Arg arg) { agent.set_camera_enabled(arg); };
template <class Agent, class Arg>
concept TextSubmittable = requires(Agent& agent, Arg arg) { agent.submit_text(arg); };
static_assert(TtsSwitchable<VoiceDialogueAgent, bool>);
static_assert(!TtsSwitchable<VoiceDialogueAgent, int>);
static_assert(MicSwitchable<VoiceDialogueAgent, const bool&>);
static_assert(!MicSwitchable<VoiceDialogueAgent, const char*>);
static_assert(!CameraSwitchable<VoiceDialogueAgent, double>);
static_assert(CameraSwitchable<VoiceDialogueAgent, bool>);
static_assert(TextSubmittable<VoiceDialogueAgent, const char*>);
static_assert(TextSubmittable<VoiceDialogueAgent, std::string>);

// Records what reaches the private operations.
class FacadeProbe final : public VoiceDialogueAgent {
 public:
  std::vector<std::string> calls;
  std::optional<SubmitTextOptions> options;

 private:
  aio::Coro<void> record(std::string call) {
    calls.push_back(std::move(call));
    return []() -> aio::Coro<void> { co_return; }();
  }
  aio::Coro<void> do_start() override { return record("start"); }
  aio::Coro<void> do_stop() override { return record("stop"); }
  aio::Coro<void> do_submit_text(std::string text, SubmitTextOptions submitted) override {
    options = std::move(submitted);
    return record("submit_text:" + text);
  }
  aio::Coro<void> do_set_mic_input_enabled(bool enabled) override { return record("mic:" + std::to_string(enabled)); }
  aio::Coro<void> do_set_tts_enabled(bool enabled) override { return record("tts:" + std::to_string(enabled)); }
  aio::Coro<void> do_set_camera_enabled(bool enabled) override { return record("camera:" + std::to_string(enabled)); }
  std::vector<ConversationMessage> do_get_messages() const override { return {}; }
  Unsubscribe do_on_event(AgentEventListener listener) override {
    calls.push_back(listener ? "on_event" : "on_event:empty");
    return [] {};
  }
};

// A derived class that implements the private operations hides none of the public ones.
static_assert(TtsSwitchable<FacadeProbe, bool> && !TtsSwitchable<FacadeProbe, int>);
static_assert(TextSubmittable<FacadeProbe, const char*>);

TEST(VoiceDialogueAgent, PublicOperationsForwardTheirArguments) {
  auto probe = std::make_shared<FacadeProbe>();
  std::shared_ptr<VoiceDialogueAgent> agent = probe;
  aio::run([](std::shared_ptr<VoiceDialogueAgent> agent) -> aio::Coro<void> {
    co_await agent->start();
    co_await agent->submit_text("hi");
    co_await agent->set_mic_input_enabled(false);
    co_await agent->set_tts_enabled(true);
    co_await agent->set_camera_enabled(false);
    co_await agent->stop();
  }(agent));
  (void)agent->on_event([](const AgentEvent&) {});
  EXPECT_EQ(probe->calls, (std::vector<std::string>{"start", "submit_text:hi", "mic:0", "tts:1", "camera:0", "stop",
                                                     "on_event"}));
  EXPECT_EQ(probe->options, SubmitTextOptions{});
  EXPECT_TRUE(agent->get_messages().empty());
}

}  // namespace
}  // namespace kelmo
