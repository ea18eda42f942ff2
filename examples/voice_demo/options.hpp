#pragma once
// The command line of kelmo-voice-demo.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace voice_demo {

inline constexpr const char* DEFAULT_SENTENCE = "Please turn on the kitchen light.";
inline constexpr const char* DEFAULT_SYSTEM_PROMPT =
    "You are a friendly home assistant. Answer in one or two short sentences.";

struct DemoOptions {
  std::vector<std::string> wav_files;
  // Spoken by espeak-ng when no --wav is given; absent for a text-only run.
  std::optional<std::string> say;
  int gap_ms = 1000;
  bool realtime = false;
  std::string out = "reply.wav";
  std::string system_prompt = DEFAULT_SYSTEM_PROMPT;
  bool command = true;
  std::vector<std::string> texts;
  double timeout_s = 60.0;
  std::optional<std::string> local_gateway;
  bool help = false;
};

// A command line that cannot be run; the message says what is wrong.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The arguments after the program name. Without --wav and --say, the default sentence is spoken,
// unless --text is given (a text-only run).
DemoOptions parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage_text();

}  // namespace voice_demo
