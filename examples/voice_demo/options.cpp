/*
 * Turns the program's argument list into DemoOptions and supplies the --help text. parse_options
 * walks the arguments once, taking each flag's value from the argument after it and checking
 * numbers through parse_int and parse_seconds. It then applies the rules that join flags: --say
 * and --wav exclude each other, and a run with neither speech nor typed text falls back to the
 * default sentence. Every refusal is a UsageError whose message names the flag and the text it
 * got.
 */
#include "voice_demo/options.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace voice_demo {

namespace {

// Accepts the text only if all of it is a decimal integer within [min, max]. from_chars takes no
// leading spaces or '+', and the end check refuses trailing characters, so for --gap-ms "1500"
// gives 1500 while "1500ms" and "-5" throw.
int parse_int(std::string_view flag, const std::string& text, int min, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(std::string(flag) + " needs a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

// Accepts a number of seconds in (0, 86400]. from_chars can yield infinity or NaN from words such
// as "inf", and the isfinite check refuses those.
double parse_seconds(std::string_view flag, const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > 86400) {
    throw UsageError(std::string(flag) + " needs a positive number of seconds, not '" + text + "'");
  }
  return value;
}

}  // namespace

DemoOptions parse_options(const std::vector<std::string>& args) {
  DemoOptions options;
  // Records that --say appeared, even with empty text, for the checks after the loop.
  bool said = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Takes the next argument as this flag's value and moves i past it, so the loop does not read
    // it as a flag; a value-taking flag in last place throws.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
      return args[++i];
    };
    if (flag == "--wav") {
      options.wav_files.push_back(value());
    } else if (flag == "--say") {
      // A repeated --say keeps its last text, while --wav and --text collect every occurrence in
      // order.
      options.say = value();
      said = true;
    } else if (flag == "--gap-ms") {
      options.gap_ms = parse_int(flag, value(), 0, 60000);
    } else if (flag == "--realtime") {
      options.realtime = true;
    } else if (flag == "--out") {
      options.out = value();
      if (options.out.empty()) throw UsageError("--out needs a file name");
    } else if (flag == "--system-prompt") {
      options.system_prompt = value();
    } else if (flag == "--no-command") {
      options.command = false;
    } else if (flag == "--text") {
      options.texts.push_back(value());
    } else if (flag == "--timeout-s") {
      options.timeout_s = parse_seconds(flag, value());
    } else if (flag == "--local-gateway") {
      options.local_gateway = value();
      if (options.local_gateway->empty()) throw UsageError("--local-gateway needs a directory");
    } else if (flag == "--help" || flag == "-h") {
      options.help = true;
    } else {
      throw UsageError("unknown argument '" + flag + "' (see --help)");
    }
  }
  if (said && !options.wav_files.empty()) throw UsageError("--say and --wav exclude each other");
  // With no arguments at all, this gives a spoken run of DEFAULT_SENTENCE. With --text alone, say
  // stays empty and the run is text-only.
  if (!said && options.wav_files.empty() && options.texts.empty()) options.say = DEFAULT_SENTENCE;
  return options;
}

std::string usage_text() {
  // The default sentence is spliced between two raw literals so the help shows the value in use.
  return R"(usage: kelmo-voice-demo [options]

Runs one voice-dialogue agent on recorded or synthesised speech and typed text, writes one JSON line
per agent event on standard output and the spoken reply to a WAV file.

input
  --wav FILE            speech from a 16-bit PCM WAV file, mono or stereo, 1 to 384,000 Hz
                        (repeatable); voice input ends with an error event below 4,000 Hz, or
                        where a file's rate differs from the first file's
  --say TEXT            speech rendered by espeak-ng (default: ")" +
         std::string(DEFAULT_SENTENCE) + R"(")
  --gap-ms N            silence after each input, in milliseconds (default 1000)
  --text TEXT           a typed turn after the spoken input (repeatable); alone: a text-only run
  --realtime            feed the microphone and play the reply at real-time pace

agent
  --system-prompt TEXT  the model's system prompt
  --no-command          leave out the set_light command
  --timeout-s S         give up after S seconds (default 60)
  --local-gateway DIR   developer use: talk to the local gateway double serving from DIR

output
  --out FILE            the reply as played (default reply.wav)

environment
  KELMO_API_KEY         the gateway API key (required; never printed)

exit status: 0 done, 1 an error event was seen, 2 usage or input error, 3 time-out, 130 interrupted
)";
}

}  // namespace voice_demo
