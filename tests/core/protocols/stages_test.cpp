/*
 * Tests the stage interfaces at run time. A VadStage that also implements PreparableVadStage is
 * found with dynamic_pointer_cast. Its prepared run binds the cancellation signal, and its detect
 * closes the audio input once it stops reading. The microphone generator logs when its clean-up
 * runs, which shows the input was closed even though only part of it was read. The file also
 * checks that StageSet compares slots by pointer identity and prints only whether each slot is
 * set.
 */
#include "core/protocols/stages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio.hpp"

namespace kelmo::core::protocols {
namespace {

using Log = std::vector<std::string>;

// Yields the given number of two-byte chunks. Any exception from the loop is held until the
// awaiting clean-up has run and logged, then rethrown.
aio::AsyncGenerator<AudioChunk> microphone(int chunks, std::shared_ptr<Log> log) {
  std::exception_ptr failure;
  try {
    for (int i = 0; i < chunks; ++i) {
      AudioChunk chunk{.data = Bytes::from_text("ab"), .sample_rate = 16000};
      co_yield std::move(chunk);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await aio::sleep(0);  // a clean-up that awaits
  log->push_back("microphone closed");
  if (failure) std::rethrow_exception(failure);
}

// Reports "started" for the first chunk and "stopped" for the second; closes its input when it ends.
class TwoStepVad final : public PreparableVadStage, public std::enable_shared_from_this<TwoStepVad> {
 public:
  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                            std::shared_ptr<CancellationSignal> signal) override {
    // Only two states, so at most two of the microphone's chunks are read. The loop ends early,
    // which is why the input has to be closed explicitly afterwards.
    static constexpr std::array<std::string_view, 2> states = {"started", "stopped"};
    std::exception_ptr failure;
    try {
      for (const std::string_view state : states) {
        auto chunk = co_await audio.next();
        // Stops at the end of input or once the signal is cancelled, whichever comes first.
        if (!chunk || signal->cancelled()) break;
        VadStageFrame frame{.envelope = FrameEnvelope({.kind = "vad",
                                                       .stream_id = "mic",
                                                       .turn_id = std::nullopt,
                                                       .partial = state == "started",
                                                       .final = state == "stopped"}),
                            .state = std::string(state)};
        co_yield std::move(frame);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs after the loop whether it finished or failed, so the input's clean-up happens before
    // any error is rethrown.
    co_await audio.aclose();
    if (failure) std::rethrow_exception(failure);
  }

  // shared_from_this requires the stage to be owned by a shared_ptr, as the test does with
  // make_shared. The run holds the stage and the signal, so its detect needs only the audio.
  aio::Coro<std::shared_ptr<PreparedVadRun>> prepare_run(std::shared_ptr<CancellationSignal> signal) override {
    co_return std::make_shared<Run>(shared_from_this(), std::move(signal));
  }

 private:
  struct Run final : PreparedVadRun {
    Run(std::shared_ptr<TwoStepVad> stage, std::shared_ptr<CancellationSignal> signal)
        : stage(std::move(stage)), signal(std::move(signal)) {}
    aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio) override {
      return stage->detect(std::move(audio), signal);
    }
    // Does nothing. The input is closed by detect itself, so the log shows no extra entry from
    // this call.
    aio::Coro<void> close() override { co_return; }
    std::shared_ptr<TwoStepVad> stage;
    std::shared_ptr<CancellationSignal> signal;
  };
};

// Implements only VadStage, so the cast to PreparableVadStage yields null. Its stream ends at
// once.
class PlainVad final : public VadStage {
 public:
  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk>,
                                            std::shared_ptr<CancellationSignal>) override {
    co_return;
  }
};

// Produces no frames. It serves only as a distinct object for the StageSet comparisons.
class SilentLlm final : public LlmStage {
 public:
  aio::AsyncGenerator<TextStageFrame> generate(std::vector<StageMessage>, std::shared_ptr<CancellationSignal>,
                                               std::optional<std::vector<command::ProviderNeutralTool>>) override {
    co_return;
  }
};

// Passes a CancellationScope as the signal and feeds five chunks. It collects states until the
// stream ends, then closes the run.
aio::Coro<Log> run_prepared(std::shared_ptr<PreparableVadStage> preparable, std::shared_ptr<Log> log) {
  Log states;
  auto scope = std::make_shared<runtime::CancellationScope>();
  auto run = co_await preparable->prepare_run(scope);
  auto frames = run->detect(microphone(5, log));
  while (auto frame = co_await frames.next()) states.push_back(frame->state);
  co_await run->close();
  co_return states;
}

TEST(StageInterfaces, PreparableStagesAreFoundAtRunTimeAndTheirRunsOwnTheInput) {
  const std::shared_ptr<VadStage> plain = std::make_shared<PlainVad>();
  const std::shared_ptr<VadStage> vad = std::make_shared<TwoStepVad>();
  EXPECT_EQ(std::dynamic_pointer_cast<PreparableVadStage>(plain), nullptr);
  const auto preparable = std::dynamic_pointer_cast<PreparableVadStage>(vad);
  ASSERT_NE(preparable, nullptr);
  auto log = std::make_shared<Log>();
  EXPECT_EQ(aio::run(run_prepared(preparable, log)), (Log{"started", "stopped"}));
  // A single entry shows the input was closed exactly once, although detect read only two of the
  // five chunks.
  EXPECT_EQ(*log, Log{"microphone closed"});
}

// Slots compare by pointer. The same objects compare equal, leaving vad out differs, and a fresh
// SilentLlm differs even though it has the same type. The text form shows <set> or null per slot.
TEST(StageSet, ComparesSlotsByIdentityAndShowsPresence) {
  auto vad = std::make_shared<TwoStepVad>();
  auto llm = std::make_shared<SilentLlm>();
  const StageSet stages{.vad = vad, .asr = nullptr, .llm = llm, .tts = nullptr};
  EXPECT_EQ(stages, (StageSet{.vad = vad, .asr = nullptr, .llm = llm, .tts = nullptr}));
  EXPECT_NE(stages, (StageSet{.asr = nullptr, .llm = llm, .tts = nullptr}));
  EXPECT_NE(stages, (StageSet{.vad = vad, .asr = nullptr, .llm = std::make_shared<SilentLlm>(), .tts = nullptr}));
  std::ostringstream os;
  os << stages;
  EXPECT_EQ(os.str(), "StageSet(vad=<set>, asr=null, llm=<set>, tts=null)");
}

}  // namespace
}  // namespace kelmo::core::protocols
