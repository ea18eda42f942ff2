/*
 * Tests parse_options, which reads a list of arguments into DemoOptions. One group checks
 * defaults, one checks that every flag is read, and one checks that each unusable combination
 * throws UsageError with an exact message.
 */
#include "voice_demo/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voice_demo {
namespace {

using Args = std::vector<std::string>;

// With no arguments, say falls back to DEFAULT_SENTENCE, so a bare run speaks that sentence into
// reply.wav.
TEST(DemoOptions, DefaultsSpeakTheDefaultSentence) {
  const DemoOptions options = parse_options({});
  EXPECT_EQ(options.say, std::optional<std::string>(DEFAULT_SENTENCE));
  EXPECT_TRUE(options.wav_files.empty());
  EXPECT_EQ(options.gap_ms, 1000);
  EXPECT_FALSE(options.realtime);
  EXPECT_EQ(options.out, "reply.wav");
  EXPECT_TRUE(options.command);
  EXPECT_EQ(options.timeout_s, 60.0);
  EXPECT_FALSE(options.local_gateway.has_value());
  EXPECT_FALSE(options.help);
}

// Repeated --wav and --text values accumulate in order. Giving --wav leaves say empty instead of
// using the default sentence.
TEST(DemoOptions, ReadsEveryFlag) {
  const DemoOptions options =
      parse_options({"--wav", "a.wav", "--wav", "b.wav", "--gap-ms", "250", "--realtime", "--out", "x.wav",
                     "--system-prompt", "Be brief.", "--no-command", "--text", "one", "--text", "two",
                     "--timeout-s", "2.5", "--local-gateway", "/tmp/gw"});
  EXPECT_EQ(options.wav_files, (Args{"a.wav", "b.wav"}));
  EXPECT_FALSE(options.say.has_value());
  EXPECT_EQ(options.gap_ms, 250);
  EXPECT_TRUE(options.realtime);
  EXPECT_EQ(options.out, "x.wav");
  EXPECT_EQ(options.system_prompt, "Be brief.");
  EXPECT_FALSE(options.command);
  EXPECT_EQ(options.texts, (Args{"one", "two"}));
  EXPECT_EQ(options.timeout_s, 2.5);
  EXPECT_EQ(options.local_gateway, std::optional<std::string>("/tmp/gw"));

  EXPECT_EQ(parse_options({"--say", "Hello."}).say, std::optional<std::string>("Hello."));
  // Typed text alone is a text-only run; with --say it follows the speech.
  EXPECT_FALSE(parse_options({"--text", "hi"}).say.has_value());
  EXPECT_EQ(parse_options({"--say", "Hello.", "--text", "hi"}).say, std::optional<std::string>("Hello."));
  // The short -h form sets help just as a help flag would.
  EXPECT_TRUE(parse_options({"-h"}).help);
}

// Each case rejects the input before anything runs. --gap-ms must be a bare integer from 0 to
// 60000, so "12ms" fails. --timeout-s must be positive, so both 0 and nan fail. Empty file and
// directory names are refused.
TEST(DemoOptions, RefusesWhatCannotRun) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--wav"}, "--wav needs a value"},
      {{"--frobnicate"}, "unknown argument '--frobnicate' (see --help)"},
      {{"--gap-ms", "-1"}, "--gap-ms needs a whole number from 0 to 60000, not '-1'"},
      {{"--gap-ms", "12ms"}, "--gap-ms needs a whole number from 0 to 60000, not '12ms'"},
      {{"--timeout-s", "0"}, "--timeout-s needs a positive number of seconds, not '0'"},
      {{"--timeout-s", "nan"}, "--timeout-s needs a positive number of seconds, not 'nan'"},
      {{"--say", "a", "--wav", "b.wav"}, "--say and --wav exclude each other"},
      {{"--out", ""}, "--out needs a file name"},
      {{"--local-gateway", ""}, "--local-gateway needs a directory"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parse_options(args);
      // Only reached when nothing was thrown. It records a failure but lets the loop go on to the
      // remaining cases.
      ADD_FAILURE() << "accepted " << message;
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

}  // namespace
}  // namespace voice_demo
