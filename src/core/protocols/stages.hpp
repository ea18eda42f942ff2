#pragma once
// The stage interfaces: voice-activity detection, speech recognition, language model and speech
// synthesis, each turning an input into an asynchronous stream of frames, and the set of one of each.
//
// Every operation takes a cancellation signal (a CancellationScope serves, being a signal) and returns
// its stream at once; the work starts with the first `next()`. A caller may stop reading and close the
// stream (`aclose`) before its end. A stream that takes an input stream owns it: the input lives as
// long as the returned stream, and an implementation closes it (`aclose`) when its own stream ends or
// is closed, so that the input's clean-up may await.
// Implementations are held by shared_ptr and used on the event loop only.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command/contract.hpp"
#include "core/protocols/frames.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::protocols {

// Yields "vad" frames; "started" and "stopped" alternate, beginning with "started". The metadata of a
// "started" frame becomes the metadata of the speech-started event.
class VadStage {
 public:
  virtual ~VadStage() = default;
  virtual aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                                    std::shared_ptr<CancellationSignal> signal) = 0;
};

// `audio` is one utterance. Yields "asr" frames with exactly one of `partial` and `final` set; a
// partial frame's text is the whole transcript so far; the one final frame comes last.
class AsrStage {
 public:
  virtual ~AsrStage() = default;
  virtual aio::AsyncGenerator<TextStageFrame> transcribe(aio::AsyncGenerator<AudioChunk> audio,
                                                         std::shared_ptr<CancellationSignal> signal) = 0;
};

// Yields "llm" frames with exactly one of `partial` and `final` set: partial frames carry the reply
// text as deltas, in order; the one final frame comes last, with empty text, and only it may carry a
// tool call. A stream may end without a tool call and without any text: callers judge blank replies.
// `tools` absent and `tools` empty make the same request, one that offers no tools.
class LlmStage {
 public:
  virtual ~LlmStage() = default;
  virtual aio::AsyncGenerator<TextStageFrame> generate(
      std::vector<StageMessage> messages, std::shared_ptr<CancellationSignal> signal,
      std::optional<std::vector<command::ProviderNeutralTool>> tools) = 0;
};

// `text` is a stream of sentences. Yields "tts.audio" frames whose chunks are in playback order, the
// last frame final.
class TtsStage {
 public:
  virtual ~TtsStage() = default;
  virtual aio::AsyncGenerator<AudioStageFrame> synthesize(aio::AsyncGenerator<std::string> text,
                                                          std::shared_ptr<CancellationSignal> signal) = 0;
};

// One stage of each kind; the voice-activity stage is optional. Built once from the configuration,
// then only read.
struct StageSet {
  std::shared_ptr<VadStage> vad = nullptr;
  std::shared_ptr<AsrStage> asr;
  std::shared_ptr<LlmStage> llm;
  std::shared_ptr<TtsStage> tts;

  friend bool operator==(const StageSet&, const StageSet&) = default;
};
std::ostream& operator<<(std::ostream& os, const StageSet& stages);

// One voice-activity detection over one audio stream, prepared ahead of its input.
class PreparedVadRun {
 public:
  virtual ~PreparedVadRun() = default;
  // Called at most once; returns the stream without suspending.
  virtual aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio) = 0;
  // Releases what the run holds, also when `detect` was never called. Called more than once, possibly
  // by two tasks at the same time: every call completes once the run is released.
  virtual aio::Coro<void> close() = 0;
};

// A voice-activity stage that can prepare its runs ahead of use (for example, create its inference
// session before the microphone starts). Whether a stage offers this is tested at run time
// (dynamic_pointer_cast); any other VadStage is used through its `detect`.
class PreparableVadStage : public VadStage {
 public:
  virtual aio::Coro<std::shared_ptr<PreparedVadRun>> prepare_run(std::shared_ptr<CancellationSignal> signal) = 0;
};

}  // namespace kelmo::core::protocols
