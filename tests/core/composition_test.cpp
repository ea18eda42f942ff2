/*
 * Tests how a dialogue agent is composed from its configuration and how the public agent facade
 * behaves. Compile-time concepts check that the facade's switches accept only bool and that
 * implementing the private operations hides none of the public calls. A probe subclass records
 * what the public calls forward. The composition tests inspect the derived config: whether a
 * voice-activity stage exists, which tracker and guard it reads, that the three gateway stages
 * share one lazily opened transport, and which refusal wins when several settings are bad. The
 * last tests create whole agents and follow their start, stop and release.
 */
#include "core/composition.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/gateway/constants.hpp"
#include "core/gateway/https_client.hpp"
#include "core/gateway/transport.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/managed.hpp"
#include "core/stages/gateway/stages.hpp"
#include "core/vad/murrel.hpp"
#include "kelmo/agent.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/failure.hpp"
#include "support/gateway_stage_access.hpp"
#include "support/managed_harness.hpp"
#include "support/murrel_access.hpp"
#include "support/recording_media.hpp"

namespace kelmo::core {
namespace {

using stages::gateway::GatewayAsrStage;
using stages::gateway::GatewayAsrStageTestAccess;
using stages::gateway::GatewayLlmStage;
using stages::gateway::GatewayLlmStageTestAccess;
using stages::gateway::GatewayTtsStage;
using stages::gateway::GatewayTtsStageTestAccess;
using stages::gateway::transport_of;
using testing::failure_of;

// A key and four models but no VAD, barge-in or media transports.
KelmoVoiceDialogueAgentConfig::Fields text_only_fields() {
  return {.api_key = "sk-composition", .asr = {.model = "asr-1"}, .llm = {.model = "llm-1"}, .tts = {.model = "tts-1"}};
}

// Starts from the text-only fields and overrides only voice activity, barge-in and transports,
// each of which may be absent.
KelmoVoiceDialogueAgentConfig config_with(std::optional<VadConfig> vad, std::optional<BargeInConfig> barge_in,
                                          std::optional<MediaTransports> transports = std::nullopt) {
  auto fields = text_only_fields();
  fields.vad = vad;
  fields.barge_in = barge_in;
  fields.transports = std::move(transports);
  return KelmoVoiceDialogueAgentConfig(std::move(fields));
}

// Null when the composition made no VAD stage or made one of another type.
std::shared_ptr<vad::MurrelVadStage> murrel_stage(const protocols::DerivedAgentConfig& derived) {
  return std::dynamic_pointer_cast<vad::MurrelVadStage>(derived.stages.vad);
}

// What the voice-activity stage reads.
bool playback_guarded(const vad::MurrelVadStage& stage) {
  return vad::MurrelVadStageTestAccess::core(stage).playback_guard();
}
bool initial_guarded(const vad::MurrelVadStage& stage) {
  return vad::MurrelVadStageTestAccess::core(stage).initial_playback_guard();
}

// The transports of the three gateway stages, in the order recognition, language model, synthesis.
std::vector<std::shared_ptr<gateway::GatewayTransport>> stage_transports(const protocols::StageSet& stages) {
  // transport_of reads each stage's transport through its test access class, so tests can compare
  // transports by pointer.
  return {transport_of<GatewayAsrStage, GatewayAsrStageTestAccess>(stages.asr),
          transport_of<GatewayLlmStage, GatewayLlmStageTestAccess>(stages.llm),
          transport_of<GatewayTtsStage, GatewayTtsStageTestAccess>(stages.tts)};
}

// The facade: abstract, and its switches take a bool and nothing else.
static_assert(std::is_abstract_v<VoiceDialogueAgent>);
// Each concept holds when the call compiles with the given argument type. Since int, double and
// pointers convert to bool implicitly, the negative asserts need the public switches to reject
// such arguments rather than convert them.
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
  // The call is recorded when the operation is invoked, before anything awaits it, and the
  // returned coroutine finishes at once.
  aio::Coro<void> record(std::string call) {
    calls.push_back(std::move(call));
    return []() -> aio::Coro<void> { co_return; }();
  }
  aio::Coro<void> do_start() override { return record("start"); }
  aio::Coro<void> do_stop() override { return record("stop"); }
  // Keeps the options so the test can check that the facade passed default SubmitTextOptions when
  // the caller gave only text.
  aio::Coro<void> do_submit_text(std::string text, SubmitTextOptions submitted) override {
    options = std::move(submitted);
    return record("submit_text:" + text);
  }
  // std::to_string on a bool prints its integer value, so false records "mic:0" and true records
  // "tts:1".
  aio::Coro<void> do_set_mic_input_enabled(bool enabled) override { return record("mic:" + std::to_string(enabled)); }
  aio::Coro<void> do_set_tts_enabled(bool enabled) override { return record("tts:" + std::to_string(enabled)); }
  aio::Coro<void> do_set_camera_enabled(bool enabled) override { return record("camera:" + std::to_string(enabled)); }
  std::vector<ConversationMessage> do_get_messages() const override { return {}; }
  // Records whether the listener arrived non-empty; the returned unsubscribe does nothing.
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
  // The lambda takes the agent as a parameter, so the coroutine frame holds its own shared_ptr
  // instead of referring to a capture.
  aio::run([](std::shared_ptr<VoiceDialogueAgent> agent) -> aio::Coro<void> {
    co_await agent->start();
    co_await agent->submit_text("hi");
    co_await agent->set_mic_input_enabled(false);
    co_await agent->set_tts_enabled(true);
    co_await agent->set_camera_enabled(false);
    co_await agent->stop();
  }(agent));
  (void)agent->on_event([](const AgentEvent&) {});
  // on_event is called after the loop, so it is recorded last.
  EXPECT_EQ(probe->calls, (std::vector<std::string>{"start", "submit_text:hi", "mic:0", "tts:1", "camera:0", "stop",
                                                     "on_event"}));
  EXPECT_EQ(probe->options, SubmitTextOptions{});
  EXPECT_TRUE(agent->get_messages().empty());
}

TEST(Composition, WithoutVadSettingsThereIsNoVadStage) {
  const auto derived = compose_managed_config(config_with(std::nullopt, BargeInConfig{}), {});
  EXPECT_EQ(derived.stages.vad, nullptr);
  EXPECT_NE(derived.playback_tracker, nullptr);
  EXPECT_NE(derived.initial_playback_guard, nullptr);
  EXPECT_TRUE(derived.gateway_close);
}

TEST(Composition, VadStagePlaybackGuardFollowsTheTracker) {
  const auto derived = compose_managed_config(config_with(VadConfig{}, std::nullopt), {});
  const auto stage = murrel_stage(derived);
  ASSERT_NE(stage, nullptr);
  auto& tracker = *derived.playback_tracker;
  EXPECT_FALSE(playback_guarded(*stage));
  // Starting playback guards the stage, stopping leaves it guarded through a short tail, and clear
  // drops the guard at once.
  tracker.start("t");
  EXPECT_TRUE(playback_guarded(*stage));
  tracker.stop("t");
  EXPECT_TRUE(playback_guarded(*stage));  // within the 100 ms tail
  tracker.clear();
  EXPECT_FALSE(playback_guarded(*stage));
}

TEST(Composition, VadStageInitialGuardFollowsTheGuardsWindow) {
  struct Case {
    const char* name;
    std::optional<BargeInConfig> barge_in;
    bool guarded_after_playback;
  };
  const Case cases[] = {
      {"no barge-in settings: a 0 ms window, never guarded", std::nullopt, false},
      {"a 250 ms window", BargeInConfig{.initial_playback_guard_ms = 250}, true},
      {"a 0 ms window configured", BargeInConfig{.initial_playback_guard_ms = 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto derived = compose_managed_config(config_with(VadConfig{.sensitivity = 0.7}, c.barge_in), {});
    const auto stage = murrel_stage(derived);
    ASSERT_NE(stage, nullptr);
    auto& guard = *derived.initial_playback_guard;
    EXPECT_FALSE(initial_guarded(*stage));
    // Arming alone does not guard; the guard reads true only after playback_started, and only when
    // the window is above 0 ms.
    guard.arm(1);
    EXPECT_FALSE(initial_guarded(*stage));
    guard.playback_started();
    EXPECT_EQ(initial_guarded(*stage), c.guarded_after_playback);
    guard.clear();
    EXPECT_FALSE(initial_guarded(*stage));
  }
}

// One send through `transport` after `closes` awaited calls of `close`: "sent", or the text of its failure.
aio::Coro<std::string> send_one(std::shared_ptr<gateway::GatewayTransport> transport, protocols::GatewayClose close = {},
                                int closes = 0) {
  // Every close is awaited before the request is built, so the send sees a transport that is
  // already closed.
  for (int i = 0; i < closes; ++i) co_await close();
  auto request = gateway::GatewayRequest{
      .method = "POST", .url = gateway::gateway_url(gateway::LLM_PATH), .headers = {}, .body = JsonObject{}};
  // The failure text is returned instead of thrown, so a test can compare it as a string; only
  // std::exception is caught.
  try {
    (void)co_await transport->send(std::move(request), std::make_shared<runtime::CancellationScope>());
  } catch (const std::exception& error) {
    co_return error.what();
  }
  co_return "sent";
}

TEST(Composition, GatewayStagesShareOneTransportThatGatewayCloseCloses) {
  const auto derived = compose_managed_config(config_with(std::nullopt, std::nullopt), {});
  const auto transports = stage_transports(derived.stages);
  // The recognition stage's transport is an HttpxGatewayTransport, and the other two stages hold
  // that same pointer.
  ASSERT_NE(std::dynamic_pointer_cast<gateway::HttpxGatewayTransport>(transports[0]), nullptr);
  EXPECT_EQ(transports[1], transports[0]);
  EXPECT_EQ(transports[2], transports[0]);

  // Each send_one call awaits close once more before sending, so the second line closes a
  // transport that is already closed.
  EXPECT_EQ(aio::run(send_one(transports[0], derived.gateway_close, 1)), "Gateway transport is closed");
  EXPECT_EQ(aio::run(send_one(transports[0], derived.gateway_close, 1)), "Gateway transport is closed");  // idempotent
}

TEST(Composition, TwoCompositionsShareNothing) {
  const auto config = config_with(VadConfig{}, BargeInConfig{});
  const auto first = compose_managed_config(config, {});
  const auto second = compose_managed_config(config, {});
  // Comparing recognition transports, trackers, guards and VAD stages by pointer shows that each
  // composition builds its own.
  EXPECT_NE(stage_transports(first.stages).at(0), stage_transports(second.stages).at(0));
  EXPECT_NE(first.playback_tracker, second.playback_tracker);
  EXPECT_NE(first.initial_playback_guard, second.initial_playback_guard);
  EXPECT_NE(first.stages.vad, second.stages.vad);

  // Each stage reads its own composition's tracker.
  first.playback_tracker->start("t");
  EXPECT_TRUE(playback_guarded(*murrel_stage(first)));
  EXPECT_FALSE(playback_guarded(*murrel_stage(second)));
}

TEST(Composition, TheTransportTakesTheClientFactoryAndCallsItOnlyAtItsFirstSend) {
  int client_calls = 0;
  // The factory counts its calls and throws, so the test sees both when it runs and that its error
  // reaches the sender unchanged.
  CompositionOptions options{.transport = {.client_factory = [&client_calls]() -> std::shared_ptr<gateway::HttpsClient> {
    ++client_calls;
    throw std::runtime_error("no client here");
  }}};
  const auto derived = compose_managed_config(config_with(VadConfig{}, BargeInConfig{}), std::move(options));
  // Composing alone does not call the factory; the first send calls it once.
  EXPECT_EQ(client_calls, 0);
  EXPECT_EQ(aio::run(send_one(stage_transports(derived.stages)[0])), "no client here");
  EXPECT_EQ(client_calls, 1);
}

// Which refusal wins shows the order of the steps: the guard's window before the stage's settings.
TEST(Composition, RefusalsPassUnchangedInStepOrder) {
  struct Case {
    const char* name;
    std::optional<VadConfig> vad;
    std::optional<BargeInConfig> barge_in;
    std::string failure;
  };
  // With both -1 ms and sensitivity 0.0, the duration message wins.
  const Case cases[] = {
      {"negative window", VadConfig{}, BargeInConfig{.initial_playback_guard_ms = -1},
       "ValueError: duration_ms must be a non-negative integer"},
      {"sensitivity 0", VadConfig{.sensitivity = 0.0}, BargeInConfig{},
       "ValueError: sensitivity must be finite and within (0, 1]"},
      {"negative window and sensitivity 0", VadConfig{.sensitivity = 0.0},
       BargeInConfig{.initial_playback_guard_ms = -1}, "ValueError: duration_ms must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal is compared as text with its error kind prefix included, so a changed message
    // or error kind fails the case.
    EXPECT_EQ(failure_of([&] { (void)compose_managed_config(config_with(c.vad, c.barge_in), {}); }), c.failure);
  }
}

// ---------------------------------------------------------------------------------------------------
// The agent

using runtime::detail::LifecycleState;
using runtime::ManagedDialogueRuntime;
using runtime::ManagedDialogueRuntimeTestAccess;

// The runtime is the agent, and implementing the private operations hid none of the public ones.
static_assert(std::is_base_of_v<VoiceDialogueAgent, ManagedDialogueRuntime>);
static_assert(TtsSwitchable<ManagedDialogueRuntime, bool> && !TtsSwitchable<ManagedDialogueRuntime, int>);
static_assert(MicSwitchable<ManagedDialogueRuntime, bool> && !MicSwitchable<ManagedDialogueRuntime, const char*>);
static_assert(TextSubmittable<ManagedDialogueRuntime, const char*>);
// Checks that start, stop, get_messages and on_event can still be called on the runtime type
// itself.
static_assert(requires(ManagedDialogueRuntime& runtime) {
  runtime.start();
  runtime.stop();
  runtime.get_messages();
  runtime.on_event(AgentEventListener{});
});

// The runtime's construction comes last: with a null endpoint, the guard's or the stage's refusal wins.
TEST(CreateManagedAgent, RefusalsPassUnchanged) {
  const testing::RecordingEndpoints endpoints;
  MediaTransports without_aec = endpoints.transports();
  // Clearing only aec gives transports with one null endpoint, which the runtime construction
  // refuses.
  without_aec.aec = nullptr;
  constexpr const char* WINDOW = "ValueError: duration_ms must be a non-negative integer";
  constexpr const char* SENSITIVITY = "ValueError: sensitivity must be finite and within (0, 1]";
  constexpr const char* ENDPOINT = "TypeError: media transports need input, output and aec";
  struct Case {
    const char* name;
    std::optional<VadConfig> vad;
    int window_ms;
    std::optional<MediaTransports> transports;
    std::string failure;
  };
  // A bad window beats a bad sensitivity, and either beats a null endpoint, whose message appears
  // only when both are valid. The last case, valid throughout, expects an empty failure.
  const Case cases[] = {
      {"negative window", VadConfig{}, -1, endpoints.transports(), WINDOW},
      {"sensitivity 0", VadConfig{.sensitivity = 0.0}, 300, endpoints.transports(), SENSITIVITY},
      {"transports without VAD settings", std::nullopt, 300, endpoints.transports(),
       "ValueError: voice media requires a VAD stage"},
      {"negative window and sensitivity 0", VadConfig{.sensitivity = 0.0}, -1, endpoints.transports(), WINDOW},
      {"a null endpoint", VadConfig{}, 300, without_aec, ENDPOINT},
      {"a null endpoint and a negative window", VadConfig{}, -1, without_aec, WINDOW},
      {"a null endpoint and sensitivity 0", VadConfig{.sensitivity = 0.0}, 300, without_aec, SENSITIVITY},
      {"voice media with VAD settings", VadConfig{}, 300, endpoints.transports(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets a barge-in window, so only its value varies, never its presence.
    const auto config = config_with(c.vad, BargeInConfig{.initial_playback_guard_ms = c.window_ms}, c.transports);
    EXPECT_EQ(failure_of([&] { (void)create_managed_agent(config); }), c.failure);
  }
}

// Called outside any loop; a voice agent with its voice-activity stage does not load ONNX Runtime.
TEST(CreateManagedAgent, ReturnsTheRuntimeItselfNotStartedAndLoadsNothing) {
  const testing::RecordingEndpoints endpoints;
  const auto agent = create_managed_agent(config_with(VadConfig{}, BargeInConfig{}, endpoints.transports()));
  const auto runtime = std::dynamic_pointer_cast<ManagedDialogueRuntime>(agent);
  ASSERT_NE(runtime, nullptr);
  // The agent comes back in its created state; create_managed_agent does not start it.
  EXPECT_EQ(ManagedDialogueRuntimeTestAccess::state(*runtime)->state, LifecycleState::created);
  // With RTLD_NOLOAD, dlopen returns null unless the library is already loaded, so this checks
  // that nothing has loaded it.
  EXPECT_EQ(dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The recording endpoints logged nothing during creation.
  EXPECT_TRUE(endpoints.log->empty());
}

// Runs start and then stop in one coroutine, so both happen inside the same aio::run loop.
aio::Coro<void> start_and_stop(std::shared_ptr<VoiceDialogueAgent> agent) {
  co_await agent->start();
  co_await agent->stop();
}

// A text-only agent opens no HTTPS client in its whole life, and once the loop has ended and the
// host let go, nothing keeps it: the weak pointer expires, and LeakSanitizer finds no cycle through
// the runtime's tasks or callbacks.
TEST(CreateManagedAgent, TextOnlyAgentOpensNoClientAndIsFreedAfterTheLoop) {
  int client_calls = 0;
  // Unlike the throwing factory above, this one could build a client, so a count of zero means the
  // text-only agent never asked for one.
  CompositionOptions options{.transport = {.client_factory = [&client_calls] {
    ++client_calls;
    return std::make_shared<gateway::HttpsClient>();
  }}};
  std::shared_ptr<VoiceDialogueAgent> agent = create_managed_agent(config_with(std::nullopt, std::nullopt),
                                                                   std::move(options));
  const std::weak_ptr<VoiceDialogueAgent> watch = agent;
  EXPECT_EQ(client_calls, 0);
  aio::run(start_and_stop(agent));
  EXPECT_EQ(client_calls, 0);
  agent.reset();
  EXPECT_TRUE(watch.expired());
}

// What a host does with nothing but the public headers: create, subscribe, start, stop.
TEST(CreateManagedAgent, HostSubscribesStartsAndStops) {
  const auto agent = kelmo::create_managed_agent(config_with(std::nullopt, std::nullopt));
  std::vector<std::string> events;
  (void)agent->on_event([&events](const AgentEvent& event) { events.emplace_back(event_type(event)); });
  aio::run(start_and_stop(agent));
  EXPECT_EQ(events, std::vector<std::string>{});
  EXPECT_TRUE(agent->get_messages().empty());
  // Subscribing after stop must throw KelmoSdkError with "agent is stopped"; reaching ADD_FAILURE
  // means it subscribed instead.
  try {
    (void)agent->on_event([](const AgentEvent&) {});
    ADD_FAILURE() << "on_event after stop subscribed";
  } catch (const KelmoSdkError& error) {
    EXPECT_STREQ(error.what(), "agent is stopped");
  }
}

}  // namespace
}  // namespace kelmo::core
