#pragma once
// The gateway stages: speech recognition ("asr"), language model ("llm") and speech synthesis
// ("tts") over a GatewayTransport, and the whole-body mappers of the three endpoints' non-streamed
// answers.
//
// A stage keeps its API key, configuration and transport, set once at construction; everything of a
// call lives in that call's stream, so one stage may serve several calls at once. A stage never
// closes its transport, not even one it made for itself: a shared transport is closed by its owner.
// Stages are held by shared_ptr and used on the event loop only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command/contract.hpp"
#include "core/gateway/models.hpp"
#include "core/protocols/frames.hpp"
#include "core/protocols/stages.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/config.hpp"

namespace kelmo::core::stages::gateway {

class GatewayAsrStage : public protocols::AsrStage {
 public:
  // Without a transport, the stage sends through a new HttpxGatewayTransport of its own.
  GatewayAsrStage(std::string api_key, AsrConfig config,
                  std::shared_ptr<core::gateway::GatewayTransport> transport = nullptr);

  // Reads the whole utterance, checks it (one "pcm_s16le" format, one rate and channel count, whole
  // sample frames, a positive channel count), brings mono audio at another rate to the configured
  // rate on the worker pool, uploads it in one multipart request and yields the partial transcripts
  // (each the whole text so far) and then the final one. The audio stream is closed as soon as its
  // reading ends, however it ends. Ends quietly once `signal` fires; every failure is a GatewayError
  // of "asr". The stream holds what it needs of the stage, so it may outlive the stage.
  aio::AsyncGenerator<protocols::TextStageFrame> transcribe(aio::AsyncGenerator<AudioChunk> audio,
                                                            std::shared_ptr<CancellationSignal> signal) override;

 private:
  friend struct GatewayAsrStageTestAccess;

  static aio::AsyncGenerator<protocols::TextStageFrame> transcription(
      std::string api_key, AsrConfig config, std::shared_ptr<core::gateway::GatewayTransport> transport,
      aio::AsyncGenerator<AudioChunk> audio, std::shared_ptr<CancellationSignal> signal);

  std::string api_key_;
  AsrConfig config_;
  std::shared_ptr<core::gateway::GatewayTransport> transport_;
};

class GatewayLlmStage final : public protocols::LlmStage {
 public:
  // Without a transport, the stage sends through a new HttpxGatewayTransport of its own.
  GatewayLlmStage(std::string api_key, LlmConfig config,
                  std::shared_ptr<core::gateway::GatewayTransport> transport = nullptr);

  // One streamed chat request. Nothing happens before the first next(); then the request body is
  // built (a message or image the wire cannot carry raises the GatewayError of "llm", even when the
  // signal has already fired), the request is sent and the answer's frames are handed on one by one.
  // The stream holds what it needs of the stage: the stage may go before it.
  aio::AsyncGenerator<protocols::TextStageFrame> generate(
      std::vector<protocols::StageMessage> messages, std::shared_ptr<CancellationSignal> signal,
      std::optional<std::vector<command::ProviderNeutralTool>> tools) override;

 private:
  friend struct GatewayLlmStageTestAccess;

  std::string api_key_;
  LlmConfig config_;
  std::shared_ptr<core::gateway::GatewayTransport> transport_;
};

class GatewayTtsStage : public protocols::TtsStage {
 public:
  // Without a transport, the stage sends through a new HttpxGatewayTransport of its own.
  GatewayTtsStage(std::string api_key, TtsConfig config,
                  std::shared_ptr<core::gateway::GatewayTransport> transport = nullptr);

  // One request per text item, sent only once the previous item's answer is wholly handed out and
  // closed; each item's frames carry their own stream id, count from 0 and end with a final frame.
  // An item that is not UTF-8, or is blank, fails the call before anything is sent for it. Ends
  // quietly once `signal` fires; every failure is a GatewayError of "tts". The stream holds what it
  // needs of the stage, so it may outlive the stage.
  aio::AsyncGenerator<protocols::AudioStageFrame> synthesize(aio::AsyncGenerator<std::string> text,
                                                             std::shared_ptr<CancellationSignal> signal) override;

 private:
  friend struct GatewayTtsStageTestAccess;

  static aio::AsyncGenerator<protocols::AudioStageFrame> synthesis(
      std::string api_key, TtsConfig config, std::shared_ptr<core::gateway::GatewayTransport> transport,
      aio::AsyncGenerator<std::string> text, std::shared_ptr<CancellationSignal> signal);
  // The frames of one streamed speech answer: PCM cut at whole samples, one block held back so the
  // last one can be marked final. Owns the response and closes it on every way out.
  static aio::AsyncGenerator<protocols::AudioStageFrame> map_tts_response(
      core::gateway::GatewayResponse response, std::shared_ptr<CancellationSignal> signal, int sample_rate);

  std::string api_key_;
  TtsConfig config_;
  std::shared_ptr<core::gateway::GatewayTransport> transport_;
};

// A whole non-streamed chat answer as one final "llm" frame (sequence 0, a new stream id) with the
// first choice's message content; tool calls in the message are not read. Any other shape, or an
// "error" member, raises the GatewayError of "llm" without trace id.
protocols::TextStageFrame map_llm_nonstream_body(const Bytes& body);

// A whole non-streamed transcription answer as one final "asr" frame with its "text" member.
// Any other shape, or an "error" member, raises the GatewayError of "asr" without trace id.
protocols::TextStageFrame map_asr_nonstream_body(const Bytes& body);

// A whole non-streamed speech answer, raw mono PCM S16LE taken as it is (an odd length included),
// as one final "tts.audio" frame. An empty body raises the GatewayError of "tts" without trace id.
protocols::AudioStageFrame map_tts_nonstream_body(const Bytes& body, int sample_rate);

}  // namespace kelmo::core::stages::gateway
