#pragma once
// What the three gateway stages share: the failure guard around every stage stream, the road every
// streamed response takes (status check with a bounded drain, data lines, one JSON record per line,
// embedded errors, quiet close), the JSON record of a whole body, stream ids and frame builders.
// Internal to the stages; the endpoint files and the tests use it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gateway/cancellation.hpp"
#include "core/gateway/event_stream.hpp"
#include "core/gateway/models.hpp"
#include "core/protocols/frames.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::stages::gateway::detail {

// The most bytes of a failed response's body kept for reading its error type (1 MiB).
inline constexpr std::size_t MAX_ERROR_BODY = 1048576;

// `transport`, or a new HttpxGatewayTransport with its defaults when there is none.
std::shared_ptr<core::gateway::GatewayTransport> transport_or_default(
    std::shared_ptr<core::gateway::GatewayTransport> transport);

// The guard's judgement of a failure of a stage's body: returns when the stream is to end quietly,
// otherwise throws what the consumer gets. In order: GatewayCancelled ends quietly; a GatewayError
// ends quietly when `signal` is cancelled at this moment, else the same object goes on; the task's
// own cancellation and GeneratorExit go on untouched; anything else ends quietly when cancelled,
// else becomes the GatewayError of `provider` alone, with nothing of the failure attached.
void settle_failure(std::exception_ptr failure, const std::string& provider, const CancellationSignal& signal);

// The failure guard of a stage stream: hands on each frame of `body` as the consumer asks for it
// (nothing is read ahead) and settles the body's failure with settle_failure. A consumer that
// closes the guard early has `body` closed with an awaited aclose, so its clean-up may await.
template <class Frame>
aio::AsyncGenerator<Frame> guarded(std::string provider, std::shared_ptr<CancellationSignal> signal,
                                   aio::AsyncGenerator<Frame> body) {
  std::exception_ptr body_failure;
  std::exception_ptr exit;
  while (true) {
    std::optional<Frame> frame;
    try {
      frame = co_await body.next();
    } catch (...) {
      body_failure = std::current_exception();
      break;
    }
    if (!frame) break;
    try {
      co_yield std::move(*frame);
    } catch (...) {  // GeneratorExit: the consumer closed the stream
      exit = std::current_exception();
      break;
    }
  }
  if (exit) {
    co_await body.aclose();
    std::rethrow_exception(exit);
  }
  if (body_failure) settle_failure(body_failure, provider, *signal);
}

// Returns at once for a status from 200 to 299, reading nothing. Otherwise reads the body to its end
// through cancellation_aware_chunks, keeping its first MAX_ERROR_BODY bytes, and raises the
// GatewayError of `provider` with the status, the trace id of the headers and the error type of the
// kept bytes. The signal firing meanwhile gives GatewayCancelled; a failing body fails unchanged.
aio::Coro<void> raise_for_status(core::gateway::GatewayResponse& response, std::string provider,
                                 std::shared_ptr<CancellationSignal> signal);

// Awaits the response's close; every failure of it is suppressed, the task's cancellation included.
aio::Coro<void> close_response(core::gateway::GatewayResponse& response);

// One data line as a JSON object. Text that is not JSON, or a value that is not an object, raises the
// GatewayError of `provider` with the response's trace id.
JsonObject json_record(std::string_view payload, const std::string& provider,
                       const core::gateway::GatewayResponse& response);

// A whole body, read as UTF-8 JSON, as an object. Bytes that are not UTF-8 JSON or not an object raise
// the GatewayError of `provider` alone; an object with a member "error" (null included) raises it with
// the error type read from the object.
JsonObject json_bytes_record(const Bytes& body, const std::string& provider);

// Raises the GatewayError of `provider` with the response's trace id and the record's error type
// when the record has a member "error", whatever its value.
void raise_embedded_error(const JsonObject& value, const std::string& provider,
                          const core::gateway::GatewayResponse& response);

// "gateway-" + provider + "-" + 32 lowercase hex digits of a new random UUID.
std::string stream_id(std::string_view provider);

struct TextFrameArgs {
  std::string kind;  // "asr" or "llm"
  std::string stream_id;
  std::int64_t sequence;
  std::string text;
  bool final;
  std::optional<protocols::LlmToolCallRef> tool_call = std::nullopt;
};

// A text frame without turn id, `partial` the opposite of `final`. Any kind but "asr" or "llm" throws
// ValueError "unsupported text frame kind"; the records check the rest themselves.
protocols::TextStageFrame text_frame(TextFrameArgs args);

struct AudioFrameArgs {
  std::string stream_id;
  std::int64_t sequence;
  Bytes data;
  int sample_rate;
  bool final;
};

// A "tts.audio" frame of mono "pcm_s16le" audio without turn id, `partial` the opposite of `final`.
protocols::AudioStageFrame audio_frame(AudioFrameArgs args);

// What a mapping's state machine sees of the response it maps.
struct MappedResponse {
  const std::string& provider;
  const std::string& stream_id;  // carried by every frame of this response
  const core::gateway::GatewayResponse& response;  // for the headers of a violation
};

// The road of one streamed response, around an endpoint's state machine. The returned stream owns
// the response; nothing runs before the first next(). It draws one stream id, checks the status,
// reads the body's data lines through cancellation_aware_chunks and read_event_stream_data, checks
// the signal before each payload and hands it to `machine.on_payload(payload, mapped, out)`, which
// appends the frames it makes to `out` and throws on a violation; frames appended before a failure
// are handed out before it. At the body's end `machine.on_end(mapped)` may throw. However the road
// ends (its end, any failure, GatewayCancelled, the task's cancellation, the consumer closing it), the
// data lines are closed and then the response, with close_response, before the stream finishes.
// Dropped unstarted, it has not touched the response, which is released with it.
template <class Frame, class Machine>
aio::AsyncGenerator<Frame> map_response(core::gateway::GatewayResponse response, std::string provider,
                                        std::shared_ptr<CancellationSignal> signal, Machine machine) {
  const std::string id = stream_id(provider);
  const MappedResponse mapped{provider, id, response};
  std::vector<Frame> out;
  std::exception_ptr failure;
  std::optional<aio::AsyncGenerator<std::string>> payloads;  // reads response.chunks: dies first
  try {
    co_await raise_for_status(response, provider, signal);
    payloads.emplace(core::gateway::read_event_stream_data(
        core::gateway::cancellation_aware_chunks(response.chunks, signal), provider));
    while (auto payload = co_await payloads->next()) {
      core::gateway::raise_if_cancelled(*signal);
      std::exception_ptr violation;
      try {
        machine.on_payload(std::move(*payload), mapped, out);
      } catch (...) {
        violation = std::current_exception();
      }
      for (Frame& made : out) {
        Frame frame = std::move(made);
        co_yield std::move(frame);
      }
      out.clear();
      if (violation) std::rethrow_exception(violation);
    }
    machine.on_end(mapped);
  } catch (...) {  // anything, the consumer's GeneratorExit included: the response is closed first
    failure = std::current_exception();
  }
  if (payloads) co_await payloads->aclose();
  co_await close_response(response);
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------------
// Speech recognition

// One utterance as it is uploaded: interleaved PCM S16LE, no header.
struct CollectedAudio {
  Bytes data;
  int sample_rate;
  int channels;
};

// Reads `audio` to its end, checking the signal and each chunk: format "pcm_s16le", the first chunk's
// rate and channel count on every chunk, a positive channel count, whole sample frames. A failed check
// is the GatewayError of "asr" alone and leaves the rest unread; so is audio without any chunk. The
// stream is closed (awaited) once the reading ends, however it ends. At `target_sample_rate` the
// chunks are joined as they are; otherwise they are resampled on the worker pool (mono only: the
// resampler refuses the rest) and the signal is checked again after.
aio::Coro<CollectedAudio> collect_asr_audio(aio::AsyncGenerator<AudioChunk> audio,
                                            std::shared_ptr<CancellationSignal> signal, int target_sample_rate);

// The frames of one streamed transcription answer; owns the response and closes it on every way out.
// Deltas give partial frames of the text accumulated so far, the done event the final frame with its
// own text; "[DONE]" must follow it, and nothing may follow "[DONE]" before the body's end.
aio::AsyncGenerator<protocols::TextStageFrame> map_asr_response(core::gateway::GatewayResponse response,
                                                                std::shared_ptr<CancellationSignal> signal);

}  // namespace kelmo::core::stages::gateway::detail
