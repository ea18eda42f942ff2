// The speech-recognition stage: the whole utterance is gathered, checked and, when its rate differs
// from the configured one, resampled on the worker pool; it is uploaded in one multipart request and
// the event-stream answer's transcript events become text frames.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/resampling.hpp"
#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/stages/gateway/detail.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/aio/thread.hpp"

namespace kelmo::core::stages::gateway {

namespace gw = core::gateway;
using protocols::TextStageFrame;

namespace {

// The provider name every error of this stage carries, and the kind of every text frame it makes.
const std::string ASR = "asr";

// A refusal carries only the provider, nothing of the chunk or its format, so every rejected input
// looks the same to the consumer.
[[noreturn]] void refuse_audio() { throw gw::gateway_error({.provider = ASR}); }

// `first` is the utterance's first chunk, absent for the first chunk itself.
void check_chunk(const AudioChunk& chunk, const AudioChunk* first) {
  // The checks run in this order and the first that fails throws, so a chunk of the wrong format
  // is refused before its rate or size is looked at.
  if (chunk.format != "pcm_s16le") refuse_audio();
  // Before any resampling, whose cost grows with the ratio to the configured rate.
  if (!audio::is_device_sample_rate(chunk.sample_rate)) refuse_audio();
  // Each chunk is compared with the first kept chunk, not with the one before it. Because every
  // kept chunk passed this check, all of them share one rate and channel count, which is why
  // collect_asr_audio reads both from the front chunk alone.
  if (first != nullptr && (chunk.sample_rate != first->sample_rate || chunk.channels != first->channels)) {
    refuse_audio();
  }
  // A count of zero would divide by zero below, a negative one would be sent as it is.
  if (chunk.channels <= 0) refuse_audio();
  // One sample frame is one 16-bit sample per channel. For stereo that is 2 * 2 = 4 bytes, so a
  // 12-byte chunk passes and a 10-byte chunk (2.5 frames) is refused. The count is widened before
  // doubling, so a large channel count cannot overflow int.
  const auto frame_bytes = 2 * static_cast<std::uint64_t>(chunk.channels);
  if (chunk.data.size() % frame_bytes != 0) refuse_audio();
}

// The chunks' bytes in order, in one buffer.
Bytes join(const std::vector<AudioChunk>& chunks) {
  // The sizes are summed first so the buffer is reserved once and the inserts below never
  // reallocate.
  std::size_t total = 0;
  for (const AudioChunk& chunk : chunks) total += chunk.data.size();
  std::vector<std::byte> joined;
  joined.reserve(total);
  for (const AudioChunk& chunk : chunks) joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
  return Bytes(std::move(joined));
}

// A protocol violation keeps the response headers but no part of the payload.
[[noreturn]] void violation(const detail::MappedResponse& mapped) {
  throw gw::gateway_error({.provider = mapped.provider, .headers = mapped.response.headers});
}

// The mapping state of one answer: transcribing, then final seen, then done.
struct AsrMapping {
  // Set by the transcript.text.done event. After it, any record at all is a violation and only
  // "[DONE]" is accepted.
  bool semantic_final = false;
  // Set by "[DONE]". After it, every payload is a violation, even another "[DONE]".
  bool protocol_done = false;
  // Every delta so far, joined, so each partial frame carries the whole text up to now rather than
  // just its own delta.
  std::string accumulated;
  // Numbers the frames of one answer from 0, counting partial and final frames alike.
  std::int64_t sequence = 0;

  // For example, delta "Hel", delta "lo", done "Hello", then "[DONE]" gives frame 0 "Hel" partial,
  // frame 1 "Hello" partial and frame 2 "Hello" final. "[DONE]" itself makes no frame.
  void on_payload(std::string payload, const detail::MappedResponse& mapped, std::vector<TextStageFrame>& out) {
    if (protocol_done) violation(mapped);  // whatever it holds, before it is parsed
    // "[DONE]" is matched as raw text before any JSON parsing, since it is not JSON.
    if (payload == "[DONE]") {
      if (!semantic_final) violation(mapped);
      protocol_done = true;
      return;
    }
    const JsonObject record = detail::json_record(payload, mapped.provider, mapped.response);
    // An embedded error is raised before the type is checked, so an error record is reported as
    // such rather than as a bad type.
    detail::raise_embedded_error(record, mapped.provider, mapped.response);
    const JsonValue* type = record.if_contains("type");
    if (type == nullptr || !type->is_string() || semantic_final) violation(mapped);
    if (type->as_string() == "transcript.text.delta") {
      const JsonValue* delta = record.if_contains("delta");
      if (delta == nullptr || !delta->is_string()) violation(mapped);
      accumulated += delta->as_string();
      out.push_back(frame(accumulated, mapped, false));
    } else if (type->as_string() == "transcript.text.done") {
      const JsonValue* text = record.if_contains("text");
      if (text == nullptr || !text->is_string()) violation(mapped);
      semantic_final = true;
      // The final frame carries the done event's own text, not the accumulated deltas, so the two
      // may differ.
      out.push_back(frame(std::string(text->as_string()), mapped, true));
    } else {
      violation(mapped);
    }
  }

  // A body that ends without both the done event and "[DONE]" is a violation, even though frames
  // may already have been handed out.
  void on_end(const detail::MappedResponse& mapped) const {
    if (!semantic_final || !protocol_done) violation(mapped);
  }

 private:
  // The sequence is post-incremented, so the first frame is 0 and no number repeats within one
  // answer.
  TextStageFrame frame(std::string text, const detail::MappedResponse& mapped, bool final) {
    return detail::text_frame(
        {.kind = ASR, .stream_id = mapped.stream_id, .sequence = sequence++, .text = std::move(text), .final = final});
  }
};

// The announced rate is the one the audio was collected at, which is the configured rate whenever
// resampling ran. The audio bytes move into the file part, so `audio` is spent after this call.
gw::GatewayRequest transcription_request(const std::string& api_key, const AsrConfig& config,
                                         detail::CollectedAudio audio) {
  gw::MultipartBody body{.fields = {{"model", config.model},
                                    {"stream", "true"},
                                    {"audio_format", "pcm"},
                                    {"sample_rate", std::to_string(audio.sample_rate)},
                                    {"channels", std::to_string(audio.channels)}},
                         .file = {.field_name = "file",
                                  .filename = "audio.pcm",
                                  .content_type = "application/octet-stream",
                                  .data = std::move(audio.data)}};
  // JSON content is off because the body is multipart.
  return gw::GatewayRequest{.method = "POST",
                            .url = gw::gateway_url(gw::ASR_PATH),
                            .headers = gw::bearer_headers(api_key, {.json_content = false}),
                            .body = std::move(body)};
}

}  // namespace

// The body gets its own copies of the key and config plus a share of the transport. The guard then
// decides, through settle_failure, whether a failure of the body ends the stream quietly or
// reaches the consumer.
aio::AsyncGenerator<TextStageFrame> GatewayAsrStage::transcribe(aio::AsyncGenerator<AudioChunk> audio,
                                                               std::shared_ptr<CancellationSignal> signal) {
  return detail::guarded<TextStageFrame>(ASR, signal,
                                         transcription(api_key_, config_, transport_, std::move(audio), signal));
}

aio::AsyncGenerator<TextStageFrame> GatewayAsrStage::transcription(std::string api_key, AsrConfig config,
                                                                   std::shared_ptr<gw::GatewayTransport> transport,
                                                                   aio::AsyncGenerator<AudioChunk> audio,
                                                                   std::shared_ptr<CancellationSignal> signal) {
  // The failure is held so the frame stream can be closed with an await before it is rethrown.
  std::exception_ptr failure;
  std::optional<aio::AsyncGenerator<TextStageFrame>> frames;
  try {
    detail::CollectedAudio collected =
        co_await detail::collect_asr_audio(std::move(audio), signal, config.sample_rate);
    gw::GatewayRequest request = transcription_request(api_key, config, std::move(collected));
    gw::GatewayResponse response = co_await transport->send(std::move(request), signal);
    // The frame stream is kept in an optional so that it is closed only once it exists. When
    // collecting or sending fails, there is nothing to close.
    frames.emplace(detail::map_asr_response(std::move(response), signal));
    while (auto frame = co_await frames->next()) {
      // The signal is checked again before each frame, so a cancellation that arrives while the
      // consumer holds the previous frame stops the stream.
      gw::raise_if_cancelled(*signal);
      co_yield std::move(*frame);
    }
  } catch (...) {  // anything, the consumer's GeneratorExit included: the mapping closes its response
    failure = std::current_exception();
  }
  // Closing is awaited before the rethrow, so the response is closed before the consumer sees the
  // failure.
  if (frames) co_await frames->aclose();
  if (failure) std::rethrow_exception(failure);
}

namespace detail {

aio::Coro<CollectedAudio> collect_asr_audio(aio::AsyncGenerator<AudioChunk> audio,
                                            std::shared_ptr<CancellationSignal> signal, int target_sample_rate) {
  std::vector<AudioChunk> kept;
  std::exception_ptr failure;
  try {
    while (auto chunk = co_await audio.next()) {
      gw::raise_if_cancelled(*signal);
      // The first chunk is checked against nothing. Every later chunk is checked against the front
      // of `kept`.
      check_chunk(*chunk, kept.empty() ? nullptr : &kept.front());
      kept.push_back(std::move(*chunk));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await audio.aclose();  // the producer's clean-up runs now, not when the stream is dropped
  if (failure) std::rethrow_exception(failure);
  // Checked after the close, so a cancellation that arrives during the producer's clean-up is
  // still seen.
  gw::raise_if_cancelled(*signal);
  // Empty audio is refused only after the cancellation check, so a cancelled empty stream reports
  // cancellation rather than the audio refusal.
  if (kept.empty()) refuse_audio();
  const int sample_rate = kept.front().sample_rate;
  const int channels = kept.front().channels;
  // Equal rates skip the worker pool: chunks at 16000 with a target of 16000 are joined as they
  // are.
  if (sample_rate == target_sample_rate) {
    CollectedAudio joined{.data = join(kept), .sample_rate = sample_rate, .channels = channels};
    co_return joined;
  }
  // The job owns the chunks; a task cancelled meanwhile stops waiting and the result is dropped.
  auto job = [chunks = std::move(kept), target_sample_rate] {
    return join(audio::resample_pcm_s16le(chunks, target_sample_rate));
  };
  Bytes resampled = co_await aio::to_thread(std::move(job));
  // Resampling is not interrupted by the signal, so the signal is looked at again once the job
  // returns.
  gw::raise_if_cancelled(*signal);
  // The result is at the target rate. The channel count is carried over unchanged.
  CollectedAudio collected{.data = std::move(resampled), .sample_rate = target_sample_rate, .channels = channels};
  co_return collected;
}

aio::AsyncGenerator<TextStageFrame> map_asr_response(gw::GatewayResponse response,
                                                     std::shared_ptr<CancellationSignal> signal) {
  // Each response gets a fresh mapping, so flags, accumulated text and sequence never carry over
  // from one answer to the next.
  return map_response<TextStageFrame>(std::move(response), ASR, std::move(signal), AsrMapping{});
}

}  // namespace detail

}  // namespace kelmo::core::stages::gateway
