// The agent end to end, as a host builds it, with only the remote gateway replaced: the composition's
// agent over a real HTTPS transport with verified TLS to the in-process gateway double, the real
// voice-activity model, intake, turn gate, synthesis and playback routing. The microphone is fed real
// speech (espeak-ng, 22.05 kHz, made once per binary); the output sink is a device model that can
// hold a drain, so a reply can be caught while it still plays.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/composition.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/https_client.hpp"
#include "core/media/fakes.hpp"
#include "kelmo/agent.hpp"
#include "kelmo/aio.hpp"
#include "support/event_recorder.hpp"
#include "support/gateway_double.hpp"
#include "support/held_output_sink.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::testing {
namespace {

namespace json = boost::json;

const std::string KEY = "sk-e2e-local";
// Generous: every wait ends far sooner unless something is broken.
constexpr double TIME_OUT_S = 20.0;
// The runtime's settlement time with the public configuration (there is no field for it).
constexpr double SETTLEMENT_S = 1.5;
// Utterances without the double's trigger word; each its own transcript.
constexpr std::array<std::string_view, 2> SENTENCES = {"What is the weather like in Lisbon today?",
                                                        "Tell me a story about a sleepy cat."};

const SpeechClip& spoken(std::size_t index) {
  static const std::array<SpeechClip, 2> clips = [] {
    const SpeechClipOptions options{.silence_before_s = 0.3, .silence_after_s = 1.2, .sample_rate = 22050};
    return std::array<SpeechClip, 2>{speech_clip(SENTENCES[0], options), speech_clip(SENTENCES[1], options)};
  }();
  return clips.at(index);
}

// An echo canceller that passes the near end through and counts its releases.
class PassThroughAec final : public AecProcessor {
 public:
  AudioChunk process_near_end(const AudioChunk& c) override { return c; }
  void push_far_end(const AudioChunk&) override {}
  void reset(const std::string&) override {}
  void release() override { ++releases; }

  int releases = 0;
};

aio::Coro<void> wait_event(std::shared_ptr<aio::Event> event) { co_await event->wait(); }

// Waits for `work`; a time-out fails with `what`.
aio::Coro<void> within(aio::Coro<void> work, std::string what) {
  bool timed_out = false;
  try {
    co_await aio::wait_for(std::move(work), TIME_OUT_S);
  } catch (const aio::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw std::runtime_error("timed out waiting for " + what);
}

// ASSERT_* returns, which a coroutine cannot: these end the coroutine instead.
#define CO_ASSERT_TRUE(condition)    \
  do {                               \
    EXPECT_TRUE(condition);          \
    if (!(condition)) co_return;     \
  } while (false)
#define CO_ASSERT_EQ(actual, expected)       \
  do {                                       \
    EXPECT_EQ(actual, expected);             \
    if (!((actual) == (expected))) co_return; \
  } while (false)

template <class E>
const E* as(const AgentEvent& event) {
  return std::get_if<E>(&event);
}

struct RigOptions {
  std::vector<std::string> transcripts = {};
  std::optional<CommandsConfig> commands = std::nullopt;
};

// The double on the test's loop and an agent from the composition entry whose client trusts it.
class Rig {
 public:
  explicit Rig(RigOptions options = {})
      : gateway_({.api_key = KEY, .transcripts = std::move(options.transcripts)}) {
    // Field by field: g++ 12 -O3 misreads an optional in the one large initialiser as uninitialised.
    KelmoVoiceDialogueAgentConfig::Fields fields;
    fields.api_key = KEY;
    fields.asr = {.model = "asr-1", .sample_rate = 16000};
    fields.llm = {.model = "llm-1"};
    fields.tts = {.model = "tts-1", .sample_rate = 24000};
    fields.vad = VadConfig{};
    fields.transports = MediaTransports{.input = mic, .output = sink, .aec = aec};
    fields.system_prompt = "You are a helpful assistant.";
    fields.commands = std::move(options.commands);
    const auto client_options = gateway_.server().client_options();
    core::CompositionOptions composition{
        .transport = {.client_factory = [client_options] {
          return std::make_shared<core::gateway::HttpsClient>(client_options);
        }}};
    agent = core::create_managed_agent(KelmoVoiceDialogueAgentConfig(std::move(fields)), std::move(composition));
    agent->on_event(recorder.listener());
    agent->on_event([arrived = arrived_](const AgentEvent&) { arrived->set(); });
  }

  GatewayDouble& gateway() { return gateway_; }

  // Feeds the clip at its own rate in 20 ms chunks; the stream stays open.
  aio::Coro<void> say(const SpeechClip& clip) {
    for (auto& c : split_chunks(clip.pcm, clip.sample_rate, clip.channels, 20)) co_await mic->feed(std::move(c));
  }

  // Completes once `ready` holds over the events so far; fails after the time-out.
  aio::Coro<void> until(std::function<bool()> ready, std::string what) {
    auto& loop = aio::get_running_loop();
    const double deadline = loop.time() + TIME_OUT_S;
    while (!ready()) {
      const double left = deadline - loop.time();
      if (left <= 0) {
        throw std::runtime_error("timed out waiting for " + what + "; events: " + ::testing::PrintToString(recorder.lines()));
      }
      // Events arrive synchronously on the loop: none slips in between the check and the clear.
      arrived_->clear();
      try {
        co_await aio::wait_for(wait_event(arrived_), left);
      } catch (const aio::TimeoutError&) {
        // Checked again above.
      }
    }
  }

  // The first event of type `E` (of `turn_id` when given), as an index into the events.
  template <class E>
  [[nodiscard]] std::optional<std::size_t> find(std::optional<std::string> turn_id = std::nullopt,
                                                std::size_t from = 0) const {
    const auto& events = recorder.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const E* event = as<E>(events[i]);
      if (event != nullptr && (!turn_id || event->turn_id == *turn_id)) return i;
    }
    return std::nullopt;
  }
  template <class E>
  aio::Coro<std::size_t> wait_for_event(std::optional<std::string> turn_id, std::string what) {
    // Named first: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
    std::function<bool()> found = [this, turn_id] { return find<E>(turn_id).has_value(); };
    co_await until(std::move(found), std::move(what));
    co_return *find<E>(turn_id);
  }

  // The event types of one turn, in order.
  [[nodiscard]] std::vector<std::string> types_of(const std::string& turn_id) const {
    std::vector<std::string> types;
    for (const auto& event : recorder.events()) {
      if (event_turn_id(event) == turn_id) types.emplace_back(event_type(event));
    }
    return types;
  }
  template <class E>
  [[nodiscard]] std::vector<E> all(const std::string& turn_id) const {
    std::vector<E> found;
    for (const auto& event : recorder.events()) {
      if (const E* e = as<E>(event); e != nullptr && e->turn_id == turn_id) found.push_back(*e);
    }
    return found;
  }

  // The PCM of the synthesis answers from the `from`-th one on, joined in order.
  [[nodiscard]] Bytes synthesised_pcm(std::size_t from = 0) const {
    std::vector<std::byte> joined;
    std::size_t seen = 0;
    for (const auto& summary : gateway_.summaries()) {
      if (summary.endpoint != "tts") continue;
      if (seen++ >= from) joined.insert(joined.end(), summary.pcm.begin(), summary.pcm.end());
    }
    return Bytes(std::move(joined));
  }
  [[nodiscard]] std::size_t count(const std::string& endpoint) const {
    const auto& summaries = gateway_.summaries();
    return static_cast<std::size_t>(std::count_if(summaries.begin(), summaries.end(),
                                                  [&](const auto& s) { return s.endpoint == endpoint; }));
  }
  // The bodies of the model requests as received, in order.
  [[nodiscard]] std::vector<json::object> model_requests() {
    std::vector<json::object> bodies;
    for (const auto& request : gateway_.server().requests()) {
      if (request.target == core::gateway::LLM_PATH) bodies.push_back(request.json());
    }
    return bodies;
  }

  std::shared_ptr<core::media::FakeMicInputSource> mic = std::make_shared<core::media::FakeMicInputSource>();
  std::shared_ptr<HeldOutputSink> sink = std::make_shared<HeldOutputSink>();
  std::shared_ptr<PassThroughAec> aec = std::make_shared<PassThroughAec>();
  EventRecorder recorder;
  std::shared_ptr<VoiceDialogueAgent> agent;

 private:
  GatewayDouble gateway_;
  std::shared_ptr<aio::Event> arrived_ = std::make_shared<aio::Event>();
};

// What the double answers to a user text without its trigger word.
std::string double_reply(std::string_view user_text) {
  std::string clause(user_text);
  while (!clause.empty() && std::string_view(".!?").find(clause.back()) != std::string_view::npos) clause.pop_back();
  return "You said: " + clause + ". This answer comes from the local gateway double.";
}

std::string joined_text(const std::vector<ReplyPartialEvent>& partials) {
  std::string text;
  for (const auto& p : partials) text += p.text;
  return text;
}

// Removes the one playback-started event, returning where it stood (npos when absent or repeated).
std::size_t take_playback_started(std::vector<std::string>& types) {
  const auto first = std::find(types.begin(), types.end(), "playback.started");
  if (first == types.end() || std::find(first + 1, types.end(), "playback.started") != types.end()) {
    return std::string::npos;
  }
  const auto at = static_cast<std::size_t>(first - types.begin());
  types.erase(first);
  return at;
}

std::size_t position(const std::vector<std::string>& types, std::string_view type, std::size_t occurrence = 0) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] == type && occurrence-- == 0) return i;
  }
  return std::string::npos;
}

std::vector<std::string> repeated(std::string type, std::size_t times) { return std::vector<std::string>(times, type); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::size_t words_in(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (c != ' ' && !in_word) ++words;
    in_word = c != ' ';
  }
  return words;
}

void expect_complete_latency(const TurnLatencyEvent& event) {
  const auto& stages = event.latency.stages;
  EXPECT_TRUE(stages.vad_ms && stages.asr_ms && stages.llm_first_token_ms && stages.tts_first_audio_ms &&
              stages.playback_ms)
      << event.latency;
  EXPECT_TRUE(event.latency.total_ms.has_value()) << event.latency;
}

TEST(VoiceAgentEndToEnd, AVoiceTurnRunsFromSpeechToPlayback) {
  const SpeechClip& clip = spoken(0);
  aio::run([&clip]() -> aio::Coro<void> {
    const std::string transcript(SENTENCES[0]);
    Rig rig({.transcripts = {transcript}});
    co_await rig.agent->start();
    co_await rig.say(clip);
    const std::size_t latency_at = co_await rig.wait_for_event<TurnLatencyEvent>(std::nullopt, "the turn latency");
    const auto* latency = as<TurnLatencyEvent>(rig.recorder.events()[latency_at]);
    const std::string turn_id = latency->turn_id;
    const std::vector<ConversationMessage> messages = rig.agent->get_messages();
    co_await rig.agent->stop();

    // Every event belongs to the one voice turn, numbered from 0 on the voice stream (the recorder
    // checks the numbers), in the order of a voice turn.
    EXPECT_EQ(latency->stream_id, "voice-input");
    EXPECT_EQ(rig.recorder.events().size(), rig.types_of(turn_id).size()) << ::testing::PrintToString(rig.recorder.lines());
    std::vector<std::string> types = rig.types_of(turn_id);
    const std::size_t playback_started = take_playback_started(types);
    const auto partials = rig.all<ReplyPartialEvent>(turn_id);
    const std::vector<std::string> expected =
        concat({{"speech.started", "speech.stopped"}, repeated("transcript.partial", words_in(transcript)),
                {"transcript.final", "reply.started"}, repeated("reply.partial", partials.size()),
                {"reply.final", "playback.stopped", "turn.latency"}});
    EXPECT_EQ(types, expected) << ::testing::PrintToString(rig.recorder.lines());
    EXPECT_GT(playback_started, position(types, "reply.started"));
    EXPECT_LE(playback_started, position(types, "playback.stopped"));

    // The double's transcript, built word by word; the double's reply, spoken and recorded.
    const auto transcripts = rig.all<TranscriptPartialEvent>(turn_id);
    CO_ASSERT_TRUE(!transcripts.empty());
    EXPECT_EQ(transcripts.back().text, transcript);
    const auto finals = rig.all<TranscriptFinalEvent>(turn_id);
    CO_ASSERT_EQ(finals.size(), 1U);
    EXPECT_EQ(finals[0].text, transcript);
    EXPECT_EQ(finals[0].source, "speech");
    const auto replies = rig.all<ReplyFinalEvent>(turn_id);
    CO_ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].text, double_reply(transcript));
    EXPECT_EQ(joined_text(partials), replies[0].text);
    expect_complete_latency(*latency);

    // The voice-activity model cut the utterance: 16 kHz mono, the speech with its lead-in and the
    // silence that ended it, not the whole feed.
    CO_ASSERT_EQ(rig.count("asr"), 1U);
    const auto& upload = rig.gateway().summaries().front();
    EXPECT_EQ(upload.endpoint, "asr");
    EXPECT_EQ(upload.sample_rate, 16000);
    EXPECT_EQ(upload.channels, 1);
    const double utterance_ms = (clip.offset_s - clip.onset_s) * 1000.0;
    EXPECT_GE(upload.audio_ms.value_or(0), 0.7 * utterance_ms);
    EXPECT_LE(upload.audio_ms.value_or(0), utterance_ms + 900.0);

    // The sink played what the double sent, byte for byte and in order.
    EXPECT_GE(rig.count("tts"), 1U);
    EXPECT_EQ(rig.sink->played_pcm(), rig.synthesised_pcm());
    EXPECT_GT(rig.sink->played_pcm().size(), 0U);

    CO_ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].role(), "user");
    EXPECT_EQ(messages[0].content(), transcript);
    EXPECT_EQ(messages[1].role(), "assistant");
    EXPECT_EQ(messages[1].content(), replies[0].text);
    EXPECT_EQ(messages[1].turn_id(), turn_id);
  }());
}

TEST(VoiceAgentEndToEnd, SpeechOverAPlayingReplyInterruptsIt) {
  const SpeechClip& first = spoken(0);
  const SpeechClip& second = spoken(1);
  aio::run([&first, &second]() -> aio::Coro<void> {
    const std::string second_text(SENTENCES[1]);
    Rig rig({.transcripts = {std::string(SENTENCES[0]), second_text}});
    rig.sink->hold();
    co_await rig.agent->start();
    co_await rig.say(first);
    co_await within(wait_event(rig.sink->drain_waiting), "the first reply's drain");
    const auto first_turn = rig.find<SpeechStartedEvent>();
    const std::string old_turn = as<SpeechStartedEvent>(rig.recorder.events().at(first_turn.value()))->turn_id;
    const std::size_t first_reply_syntheses = rig.count("tts");

    co_await rig.say(second);
    const std::size_t interruption_at = co_await rig.wait_for_event<InterruptionEvent>(std::nullopt, "the interruption");
    rig.sink->release();
    const InterruptionEvent interruption = *as<InterruptionEvent>(rig.recorder.events()[interruption_at]);
    const std::string new_turn = interruption.turn_id;
    co_await rig.wait_for_event<TurnLatencyEvent>(new_turn, "the second turn's latency");
    co_await rig.agent->stop();

    // The interruption names the new turn and comes before its speech start.
    EXPECT_EQ(interruption.reason, "user_speech");
    EXPECT_EQ(interruption.stream_id, "voice-input");
    EXPECT_NE(new_turn, old_turn);
    const auto started = rig.find<SpeechStartedEvent>(new_turn);
    CO_ASSERT_TRUE(started.has_value());
    EXPECT_GT(*started, interruption_at);
    // The old turn fell silent at once.
    const auto& events = rig.recorder.events();
    for (std::size_t i = interruption_at; i < events.size(); ++i) {
      EXPECT_NE(event_turn_id(events[i]), old_turn) << describe(events[i]);
    }
    EXPECT_TRUE(rig.all<TurnLatencyEvent>(old_turn).empty());
    // The new turn ran to its end.
    const auto replies = rig.all<ReplyFinalEvent>(new_turn);
    CO_ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].text, double_reply(second_text));
    EXPECT_EQ(rig.all<PlaybackStoppedEvent>(new_turn).size(), 1U);
    // Only the second reply was played; the first one's audio was flushed unplayed.
    EXPECT_GT(rig.count("tts"), first_reply_syntheses);
    EXPECT_EQ(rig.sink->played_pcm(), rig.synthesised_pcm(first_reply_syntheses));
    EXPECT_GE(rig.sink->flush_count(), 1);
  }());
}

TEST(VoiceAgentEndToEnd, ATextTurnCallsTheHostsCommand) {
  struct HandlerCall {
    CommandCall call;
    CommandContext context;
  };
  auto calls = std::make_shared<std::vector<HandlerCall>>();
  const JsonObject data{{"room", "kitchen"}, {"on", true}};
  CommandDefinition set_light{
      .name = "set_light",
      .description = "Switch a light on or off",
      .parameters = {{.name = "room",
                      .type = "string",
                      .description = "Which room",
                      .enum_ = std::vector<JsonScalar>{"kitchen", "hall", "bedroom"},
                      .required = true},
                     {.name = "on", .type = "boolean", .description = "On or off", .required = true}}};
  CommandsConfig commands{
      .registrations = {{.definition = set_light,
                         .handler = sync_command_handler([calls, data](CommandCall call, CommandContext context) {
                           calls->push_back({std::move(call), std::move(context)});
                           return CommandResult{.ok = true, .message = "The kitchen light is on", .data = data};
                         })}},
      .max_calls_per_turn = 1};

  aio::run([&commands, calls, &data]() -> aio::Coro<void> {
    Rig rig({.commands = std::move(commands)});
    co_await rig.agent->start();
    co_await within(rig.agent->submit_text("Please turn on the kitchen light."), "the text turn");
    co_await rig.agent->stop();

    const auto final_at = rig.find<TranscriptFinalEvent>();
    CO_ASSERT_TRUE(final_at.has_value());
    const std::string turn_id = as<TranscriptFinalEvent>(rig.recorder.events()[*final_at])->turn_id;
    const auto finals = rig.all<TranscriptFinalEvent>(turn_id);
    CO_ASSERT_EQ(finals.size(), 1U);
    EXPECT_EQ(finals[0].stream_id, "manual-text");
    EXPECT_EQ(finals[0].source, "text");
    EXPECT_EQ(rig.recorder.events().size(), rig.types_of(turn_id).size()) << ::testing::PrintToString(rig.recorder.lines());

    std::vector<std::string> types = rig.types_of(turn_id);
    const std::size_t playback_started = take_playback_started(types);
    const auto partials = rig.all<ReplyPartialEvent>(turn_id);
    const std::vector<std::string> expected =
        concat({{"transcript.final", "reply.started", "command.called", "command.completed", "reply.started"},
                repeated("reply.partial", partials.size()), {"reply.final", "playback.stopped", "turn.latency"}});
    EXPECT_EQ(types, expected) << ::testing::PrintToString(rig.recorder.lines());
    EXPECT_GT(playback_started, position(types, "reply.started", 1));
    EXPECT_LE(playback_started, position(types, "playback.stopped"));
    EXPECT_FALSE(partials.empty());

    const auto called = rig.all<CommandCalledEvent>(turn_id);
    CO_ASSERT_EQ(called.size(), 1U);
    EXPECT_EQ(called[0].command_name, "set_light");
    EXPECT_EQ(called[0].arguments, (JsonObject{{"room", "kitchen"}, {"on", true}}));
    const auto completed = rig.all<CommandCompletedEvent>(turn_id);
    CO_ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].call_id, called[0].call_id);
    EXPECT_EQ(completed[0].message, "The kitchen light is on");
    EXPECT_EQ(completed[0].data, data);

    // The handler ran once, for this turn.
    CO_ASSERT_EQ(calls->size(), 1U);
    const HandlerCall& handled = calls->front();
    EXPECT_EQ(handled.call.id, called[0].call_id);
    EXPECT_EQ(handled.call.turn_id, turn_id);
    EXPECT_EQ(handled.call.stream_id, "manual-text");
    EXPECT_EQ(handled.context.turn_id, turn_id);
    EXPECT_EQ(handled.context.stream_id, "manual-text");
    EXPECT_NE(handled.context.signal, nullptr);

    // The second request answers the call: the assistant's call as the double made it, the
    // handler's result, and no tools once the one allowed call is spent.
    const std::vector<json::object> requests = rig.model_requests();
    CO_ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(requests[0].contains("tools"));
    EXPECT_FALSE(requests[1].contains("tools"));
    EXPECT_FALSE(requests[1].contains("tool_choice"));
    const json::array& messages = requests[1].at("messages").as_array();
    CO_ASSERT_TRUE(messages.size() >= 2U);
    const json::object& assistant = messages[messages.size() - 2].as_object();
    EXPECT_EQ(assistant.at("role"), "assistant");
    const json::array& tool_calls = assistant.at("tool_calls").as_array();
    CO_ASSERT_EQ(tool_calls.size(), 1U);
    const json::object& call = tool_calls[0].as_object();
    EXPECT_EQ(call.at("id"), json::value(called[0].call_id));
    EXPECT_EQ(call.at("function").as_object().at("name"), "set_light");
    EXPECT_EQ(call.at("function").as_object().at("arguments"), json::value(handled.call.arguments_json));
    EXPECT_EQ(json::parse(handled.call.arguments_json), json::parse(R"({"room":"kitchen","on":true})"));
    const json::object& tool = messages.back().as_object();
    EXPECT_EQ(tool.at("role"), "tool");
    EXPECT_EQ(tool.at("tool_call_id"), json::value(called[0].call_id));
    EXPECT_EQ(tool.at("content"),
              R"({"ok":true,"message":"The kitchen light is on","data":{"room":"kitchen","on":true}})");
    const auto replies = rig.all<ReplyFinalEvent>(turn_id);
    CO_ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].text, "Done: The kitchen light is on. Anything else?");
  }());
}

TEST(VoiceAgentEndToEnd, StopInTheMiddleOfAReplySettlesAtOnce) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    auto release = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    rig.gateway().hold_next("llm", release, reached);
    co_await rig.agent->start();
    auto submitting = aio::create_task(rig.agent->submit_text("What is on the menu tonight?"), "e2e-submit");
    co_await within(wait_event(reached), "the held model stream");
    co_await rig.wait_for_event<ReplyPartialEvent>(std::nullopt, "the first reply delta");
    EXPECT_EQ(rig.gateway().server().open_connections(), 1U);

    rig.recorder.close("stop() was entered");
    auto& loop = aio::get_running_loop();
    const double stop_began = loop.time();
    co_await rig.agent->stop();
    EXPECT_LT(loop.time() - stop_began, SETTLEMENT_S + 0.5);

    // The caller of the interrupted turn returns normally; the held connection is gone.
    co_await aio::wait_for(std::move(submitting), TIME_OUT_S);
    co_await within(rig.gateway().server().wait_for_open_connections(0), "the connection to close");
    EXPECT_EQ(rig.sink->stop_count(), 1);
    EXPECT_EQ(rig.aec->releases, 1);

    const double second_stop = loop.time();
    co_await rig.agent->stop();
    EXPECT_LT(loop.time() - second_stop, SETTLEMENT_S);  // waits for nothing: far below any settlement
    EXPECT_EQ(rig.sink->stop_count(), 1);
    EXPECT_EQ(rig.aec->releases, 1);
    std::string refusal;
    try {
      co_await rig.agent->start();
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "stopped agent cannot be restarted");
    release->set();
  }());
}

}  // namespace
}  // namespace kelmo::testing
