// The speech-synthesis stage: one request per text item, its event-stream answer of base64 PCM deltas
// mapped into audio frames cut at whole 2-byte samples.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gateway/base64.hpp"
#include "core/gateway/cancellation.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/platform/text.hpp"
#include "core/stages/gateway/detail.hpp"
#include "core/stages/gateway/stages.hpp"

namespace kelmo::core::stages::gateway {

namespace gw = core::gateway;
using protocols::AudioStageFrame;

namespace {

[[noreturn]] void violation(const detail::MappedResponse& mapped) {
  throw gw::gateway_error({.provider = mapped.provider, .headers = mapped.response.headers});
}

// The mapping state of one response. Every block handed out is the audio of one delta, with at most
// one byte taken over from the delta before it: blocks are never joined or split further.
struct TtsMapping {
  int sample_rate;
  std::int64_t sequence = 0;
  std::optional<std::byte> carry = std::nullopt;  // a byte that does not yet complete a sample
  std::optional<Bytes> pending = std::nullopt;    // the aligned block held back
  bool protocol_done = false;

  void on_payload(std::string payload, const detail::MappedResponse& mapped, std::vector<AudioStageFrame>& out) {
    if (protocol_done) violation(mapped);  // whatever it holds, before it is parsed
    const JsonObject record = detail::json_record(payload, mapped.provider, mapped.response);
    detail::raise_embedded_error(record, mapped.provider, mapped.response);
    const JsonValue* type = record.if_contains("type");
    if (type == nullptr || !type->is_string()) violation(mapped);
    if (type->as_string() == "speech.audio.delta") {
      on_delta(record, mapped, out);
    } else if (type->as_string() == "speech.audio.done") {
      on_done(mapped, out);
    } else {
      violation(mapped);
    }
  }

  void on_end(const detail::MappedResponse& mapped) const {
    if (carry) throw gw::incomplete_tts_pcm_frame_error(mapped.response.headers);
    if (!protocol_done) violation(mapped);
  }

 private:
  void on_delta(const JsonObject& record, const detail::MappedResponse& mapped, std::vector<AudioStageFrame>& out) {
    const JsonValue* audio = record.if_contains("audio");
    if (audio == nullptr || !audio->is_string()) violation(mapped);
    const std::string_view text = audio->as_string();
    // Decoded straight after the carried byte, so the block needs no second copy.
    std::vector<std::byte> combined;
    combined.reserve(1 + text.size() / 4 * 3);
    if (carry) combined.push_back(*carry);
    const std::size_t carried = combined.size();
    if (!gw::base64_decode_strict(text, combined)) violation(mapped);
    if (combined.size() == carried) violation(mapped);  // an empty delta
    carry.reset();
    if (combined.size() % 2 != 0) {
      carry = combined.back();
      combined.pop_back();
    }
    if (combined.empty()) return;  // a single byte so far
    if (pending) out.push_back(frame(std::move(*pending), mapped, false));
    pending = Bytes(std::move(combined));
  }

  void on_done(const detail::MappedResponse& mapped, std::vector<AudioStageFrame>& out) {
    protocol_done = true;
    if (carry) throw gw::incomplete_tts_pcm_frame_error(mapped.response.headers);
    if (!pending) violation(mapped);  // no audio at all
    out.push_back(frame(std::move(*pending), mapped, true));
    pending.reset();
  }

  AudioStageFrame frame(Bytes data, const detail::MappedResponse& mapped, bool final) {
    return detail::audio_frame({.stream_id = mapped.stream_id,
                                .sequence = sequence++,
                                .data = std::move(data),
                                .sample_rate = sample_rate,
                                .final = final});
  }
};

gw::GatewayRequest speech_request(const std::string& api_key, const TtsConfig& config, std::string input) {
  JsonObject body;
  body.emplace("model", config.model);
  body.emplace("input", std::move(input));
  body.emplace("response_format", "pcm");
  body.emplace("stream_format", "event_stream");
  body.emplace("sample_rate", config.sample_rate);
  // Only absence leaves a member out: an empty voice and rates of 0 are sent.
  if (config.voice) body.emplace("voice", *config.voice);
  if (config.speaking_rate) body.emplace("speed", *config.speaking_rate);
  if (config.pitch) body.emplace("pitch_rate", *config.pitch);
  return gw::GatewayRequest{.method = "POST",
                            .url = gw::gateway_url(gw::TTS_PATH),
                            .headers = gw::bearer_headers(api_key, {.json_content = true}),
                            .body = std::move(body)};
}

}  // namespace

aio::AsyncGenerator<AudioStageFrame> GatewayTtsStage::synthesize(aio::AsyncGenerator<std::string> text,
                                                                 std::shared_ptr<CancellationSignal> signal) {
  return detail::guarded<AudioStageFrame>(
      "tts", signal, synthesis(api_key_, config_, transport_, std::move(text), signal));
}

aio::AsyncGenerator<AudioStageFrame> GatewayTtsStage::synthesis(std::string api_key, TtsConfig config,
                                                                std::shared_ptr<gw::GatewayTransport> transport,
                                                                aio::AsyncGenerator<std::string> text,
                                                                std::shared_ptr<CancellationSignal> signal) {
  std::exception_ptr failure;
  std::optional<aio::AsyncGenerator<AudioStageFrame>> frames;  // the current item's mapping
  try {
    while (auto item = co_await text.next()) {
      gw::raise_if_cancelled(*signal);
      // Bytes that are not UTF-8 are this interface's form of an item that is not text.
      if (!platform::is_valid_utf8(*item) || platform::is_blank(*item)) throw gw::gateway_error({.provider = "tts"});
      gw::GatewayRequest request = speech_request(api_key, config, std::move(*item));
      gw::GatewayResponse response = co_await transport->send(std::move(request), signal);
      frames.emplace(map_tts_response(std::move(response), signal, config.sample_rate));
      while (auto frame = co_await frames->next()) {
        gw::raise_if_cancelled(*signal);
        co_yield std::move(*frame);
      }
      frames.reset();  // ended, its response closed: only now the next item is read
    }
  } catch (...) {  // anything, the consumer's GeneratorExit included: the mapping and the text are closed
    failure = std::current_exception();
  }
  if (frames) co_await frames->aclose();
  co_await text.aclose();
  if (failure) std::rethrow_exception(failure);
}

aio::AsyncGenerator<AudioStageFrame> GatewayTtsStage::map_tts_response(gw::GatewayResponse response,
                                                                       std::shared_ptr<CancellationSignal> signal,
                                                                       int sample_rate) {
  return detail::map_response<AudioStageFrame>(std::move(response), "tts", std::move(signal),
                                               TtsMapping{.sample_rate = sample_rate});
}

}  // namespace kelmo::core::stages::gateway
