// kelmo-voice-demo: a complete host of the voice-dialogue agent, written against the public headers.
//
// It plays prepared speech into the agent as its microphone, records the spoken reply into a WAV file
// as its loudspeaker, and prints every agent event as one JSON line on standard output. Start with
// `main` at the bottom, then `run_demo`.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <kelmo/agent.hpp>
#include <kelmo/aio.hpp>

#include "voice_demo/event_lines.hpp"
#include "voice_demo/local_gateway.hpp"
#include "voice_demo/options.hpp"
#include "voice_demo/passthrough_aec.hpp"
#include "voice_demo/run_monitor.hpp"
#include "voice_demo/speech.hpp"
#include "voice_demo/wav.hpp"
#include "voice_demo/wav_file_sink.hpp"
#include "voice_demo/wav_mic_source.hpp"

namespace aio = kelmo::aio;
using namespace voice_demo;

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_ERROR_EVENT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TIMEOUT = 3;
constexpr int EXIT_INTERRUPTED = 130;

constexpr int RECOGNITION_RATE = 16000;
constexpr int SYNTHESIS_RATE = 24000;

void say_on_stderr(const std::string& text) { std::cerr << "kelmo-voice-demo: " << text << std::endl; }

// ---- A host command -----------------------------------------------------------------------------
// The model may call set_light(room, on). The library checks the arguments against the declaration
// before the handler runs, so the handler can trust them.

kelmo::CommandRegistration set_light_command() {
  kelmo::CommandDefinition definition{
      .name = "set_light",
      .description = "Switch the light of one room on or off.",
      .parameters = {
          {.name = "room",
           .type = "string",
           .description = "The room whose light to switch.",
           .enum_ = std::vector<kelmo::JsonScalar>{"kitchen", "hall", "bedroom"},
           .required = true},
          {.name = "on", .type = "boolean", .description = "True to switch the light on.", .required = true},
      }};
  auto handler = kelmo::sync_command_handler([](const kelmo::CommandCall& call, const kelmo::CommandContext&) {
    const std::string room(call.arguments.at("room").as_string());
    const bool on = call.arguments.at("on").as_bool();
    say_on_stderr("set_light: the " + room + " light is now " + (on ? "on" : "off"));
    kelmo::JsonObject data;
    data["room"] = room;
    data["on"] = on;
    return kelmo::CommandResult{
        .ok = true, .message = "the " + room + " light is " + (on ? "on" : "off"), .data = std::move(data)};
  });
  return {.definition = std::move(definition), .handler = std::move(handler)};
}

// ---- Configuration ------------------------------------------------------------------------------
// One record builds the whole agent: models and rates, voice-activity detection, barge-in, the
// system prompt, commands, emotion detection, and the host's media endpoints.

kelmo::KelmoVoiceDialogueAgentConfig make_config(const DemoOptions& options, std::string api_key,
                                                 kelmo::MediaTransports media) {
  kelmo::KelmoVoiceDialogueAgentConfig::Fields fields;
  fields.api_key = std::move(api_key);
  fields.asr = {.model = "kelmo-asr", .sample_rate = RECOGNITION_RATE};
  fields.llm = {.model = "kelmo-llm"};
  fields.tts = {.model = "kelmo-tts", .sample_rate = SYNTHESIS_RATE};
  fields.vad = kelmo::VadConfig{.sensitivity = 0.5, .silence_threshold_ms = 500};
  fields.transports = std::move(media);
  fields.system_prompt = options.system_prompt;
  if (options.command) fields.commands = kelmo::CommandsConfig{.registrations = {set_light_command()}};
  fields.emotion = kelmo::EmotionConfig({.enabled = true});
  fields.barge_in = kelmo::BargeInConfig{.initial_playback_guard_ms = 300};
  return kelmo::KelmoVoiceDialogueAgentConfig(std::move(fields));
}

// ---- The conversation ---------------------------------------------------------------------------
// Start the agent, let the microphone play its recordings, wait until the last turn has settled,
// then type the --text turns one after the other.

aio::Coro<void> converse(std::shared_ptr<kelmo::VoiceDialogueAgent> agent, std::shared_ptr<WavMicSource> mic,
                         RunMonitor* monitor, std::vector<std::string> texts) {
  co_await agent->start();
  if (mic->delivered()) monitor->input_delivered();  // nothing to say
  // A failed recognition ends voice input for the session, and with it the microphone's stream.
  while (!monitor->voice_finished()) {
    co_await monitor->next_change();
  }
  if (monitor->voice_failed()) co_return;
  for (std::string& text : texts) {
    co_await agent->submit_text(std::move(text));
    while (!monitor->settled()) {
      co_await monitor->next_change();
    }
  }
}

aio::Coro<void> wait_for_signal(boost::asio::signal_set* signals) {
  co_await signals->async_wait(aio::use_coro);
}

struct Media {
  std::shared_ptr<WavMicSource> mic;
  std::shared_ptr<WavFileSink> speaker;
};

aio::Coro<int> run_demo(DemoOptions options, std::vector<WavAudio> recordings, std::string api_key) {
  aio::EventLoop& loop = aio::get_running_loop();
  const double begun = loop.time();
  // SIGINT and SIGTERM are caught from here to the end, so a second one during stop is not fatal.
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);

  // Follows the events to tell when the run is over (see converse).
  RunMonitor monitor(/*emotion=*/true);

  // The host's media endpoints: microphone, loudspeaker, echo canceller.
  const Media media{
      .mic = std::make_shared<WavMicSource>(
          recordings, WavMicSourceOptions{.gap_ms = options.gap_ms,
                                          .realtime = options.realtime,
                                          .on_delivered = [&monitor] { monitor.input_delivered(); }}),
      .speaker = std::make_shared<WavFileSink>(WavFileSinkOptions{
          .out = options.out, .sample_rate = SYNTHESIS_RATE, .realtime = options.realtime}),
  };
  kelmo::MediaTransports transports{
      .input = media.mic, .output = media.speaker, .aec = std::make_shared<PassThroughAec>()};

  // The agent. Creating it starts nothing.
  std::shared_ptr<kelmo::VoiceDialogueAgent> agent;
  try {
    auto config = make_config(options, std::move(api_key), std::move(transports));
    agent = options.local_gateway ? create_local_gateway_agent(config, *options.local_gateway)
                                  : kelmo::create_managed_agent(config);
  } catch (const std::exception& error) {
    say_on_stderr(error.what());
    co_return EXIT_USAGE;
  }

  // Every event: one JSON line on stdout, and into the monitor. Listeners run on the loop and must
  // return quickly.
  const kelmo::Unsubscribe unsubscribe = agent->on_event([&](const kelmo::AgentEvent& event) {
    const auto t_ms = static_cast<std::int64_t>((loop.time() - begun) * 1000.0);
    std::cout << event_line(event, t_ms) << '\n' << std::flush;
    monitor.observe(event);
  });

  // Run the conversation until it is over, a signal arrives or the time is up.
  auto conversation = aio::create_task(converse(agent, media.mic, &monitor, options.texts), "conversation");
  auto interrupt = aio::create_task(wait_for_signal(&signals), "signals");
  std::vector<aio::TaskRef> watched{conversation.ref(), interrupt.ref()};
  co_await aio::wait(std::move(watched), options.timeout_s, aio::FIRST_COMPLETED);
  const bool interrupted = interrupt.done() && !interrupt.cancelled() && !interrupt.exception();
  const bool timed_out = !conversation.done() && !interrupted;
  std::optional<std::string> failure;
  if (conversation.done() && !conversation.cancelled() && conversation.exception()) {
    try {
      std::rethrow_exception(conversation.exception());
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  conversation.cancel();
  interrupt.cancel();
  co_await conversation.ref().wait_done();
  co_await interrupt.ref().wait_done();

  // Stop the agent: it stops the microphone and the loudspeaker, which writes the reply file.
  try {
    co_await agent->stop();
  } catch (const std::exception& error) {
    failure = failure.value_or(std::string("stop failed: ") + error.what());
  }
  unsubscribe();

  // One summary line on stderr.
  int code = EXIT_DONE;
  std::string outcome = "done";
  if (interrupted) {
    code = EXIT_INTERRUPTED;
    outcome = "interrupted";
  } else if (timed_out) {
    code = EXIT_TIMEOUT;
    outcome = "timed out";
  } else if (failure || monitor.errors() > 0) {
    code = EXIT_ERROR_EVENT;
    outcome = failure ? "failed: " + *failure : "done with errors";
  }
  char line[256];
  std::snprintf(line, sizeof line, "%s in %.1f s: %d turn(s), %d command call(s), %d error event(s); ",
                outcome.c_str(), loop.time() - begun, monitor.turns(), monitor.commands(), monitor.errors());
  std::string summary = line;
  if (media.speaker->written()) {
    std::snprintf(line, sizeof line, "%.1f s of reply in %s", media.speaker->played_seconds(), options.out.c_str());
    summary += line;
  } else {
    summary += "no reply file written" +
               (media.speaker->write_error() ? " (" + *media.speaker->write_error() + ")" : std::string());
  }
  say_on_stderr(summary);
  co_return code;
}

// The spoken input: the --wav files, or the --say sentence rendered by espeak-ng, or nothing.
std::vector<WavAudio> load_recordings(const DemoOptions& options) {
  std::vector<WavAudio> recordings;
  for (const std::string& file : options.wav_files) recordings.push_back(read_wav_file(file));
  if (options.say) recordings.push_back(speak(*options.say));
  return recordings;
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  try {
    options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    say_on_stderr(error.what());
    return EXIT_USAGE;
  }
  if (options.help) {
    std::cout << usage_text();
    return EXIT_DONE;
  }
  // The key comes from the environment only and is never printed.
  const char* key = std::getenv("KELMO_API_KEY");
  if (key == nullptr || *key == '\0') {
    say_on_stderr("set KELMO_API_KEY to the gateway API key");
    return EXIT_USAGE;
  }
  std::vector<WavAudio> recordings;
  try {
    recordings = load_recordings(options);
  } catch (const WavError& error) {
    say_on_stderr(error.what());
    return EXIT_USAGE;
  }
  try {
    return aio::run(run_demo(std::move(options), std::move(recordings), key));
  } catch (const std::exception& error) {
    say_on_stderr(std::string("failed: ") + error.what());
    return EXIT_ERROR_EVENT;
  }
}
