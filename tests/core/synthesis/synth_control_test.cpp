#include "core/synthesis/synth_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/failure.hpp"

namespace kelmo::core::synthesis {
namespace {

using kelmo::testing::failure_of;

TEST(TtsPlaybackCallbacks, DefaultsAreCallableNoOps) {
  for (const TtsPlaybackCallbacks& callbacks : {TtsPlaybackCallbacks(), TtsPlaybackCallbacks(TtsPlaybackCallbacks::Fields{})}) {
    ASSERT_TRUE(callbacks.on_first_audio());
    ASSERT_TRUE(callbacks.on_playback_started());
    ASSERT_TRUE(callbacks.on_playback_stopped());
    callbacks.on_first_audio()();
    callbacks.on_playback_started()();
    callbacks.on_playback_stopped()();
  }
}

TEST(TtsPlaybackCallbacks, RefusesAnEmptyObserverInAnyField) {
  const std::string refused = "TypeError: TTS playback callbacks must be callable";
  const std::vector<std::pair<std::function<void(TtsPlaybackCallbacks::Fields&)>, std::string>> cases = {
      {[](auto&) {}, ""},
      {[](auto& f) { f.on_first_audio = nullptr; }, refused},
      {[](auto& f) { f.on_playback_started = nullptr; }, refused},
      {[](auto& f) { f.on_playback_stopped = nullptr; }, refused},
      {[](auto& f) {
         f.on_first_audio = nullptr;
         f.on_playback_stopped = nullptr;
       },
       refused},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TtsPlaybackCallbacks::Fields fields;
    cases[i].first(fields);
    EXPECT_EQ(failure_of([&] { (void)TtsPlaybackCallbacks(fields); }), cases[i].second) << "case " << i;
  }
}

TEST(TtsPlaybackCallbacks, KeepsTheObserversItWasGiven) {
  std::vector<std::string> calls;
  const TtsPlaybackCallbacks callbacks({.on_first_audio = [&] { calls.emplace_back("first"); },
                                        .on_playback_started = [&] { calls.emplace_back("started"); },
                                        .on_playback_stopped = [&] { calls.emplace_back("stopped"); }});
  callbacks.on_playback_stopped()();
  callbacks.on_first_audio()();
  callbacks.on_playback_started()();
  EXPECT_EQ(calls, (std::vector<std::string>{"stopped", "first", "started"}));
}

TEST(QueueEnd, NoTextIsTakenForIt) {
  for (const detail::QueuedSentence& entry : {detail::QueuedSentence(""), detail::QueuedSentence(" "),
                                             detail::QueuedSentence("Hello.")}) {
    EXPECT_NE(entry, detail::QUEUE_END);
  }
  EXPECT_EQ(detail::QueuedSentence(detail::QUEUE_END), detail::QUEUE_END);
}

}  // namespace
}  // namespace kelmo::core::synthesis
