/*
 * Builds the three gateway stages, each keeping its key, configuration and transport. It also
 * holds the helpers their streams share: sorting a failure into a quiet end or a GatewayError,
 * checking the status with the error body drained, closing a response, parsing JSON records,
 * naming streams and building text and audio frames. It ends with the mappers of whole
 * non-streamed bodies. Each mapper parses with json_bytes_record, picks one member and wraps it in
 * a single final frame with sequence 0.
 */
#include "core/stages/gateway/stages.hpp"

#include <algorithm>
#include <utility>

#include "core/gateway/errors.hpp"
#include "core/gateway/transport.hpp"
#include "core/json/reader.hpp"
#include "core/platform/random.hpp"
#include "core/stages/gateway/detail.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo::core::stages::gateway {

namespace gw = core::gateway;

GatewayAsrStage::GatewayAsrStage(std::string api_key, AsrConfig config, std::shared_ptr<gw::GatewayTransport> transport)
    : api_key_(std::move(api_key)),
      config_(std::move(config)),
      transport_(detail::transport_or_default(std::move(transport))) {}

GatewayLlmStage::GatewayLlmStage(std::string api_key, LlmConfig config, std::shared_ptr<gw::GatewayTransport> transport)
    : api_key_(std::move(api_key)),
      config_(std::move(config)),
      transport_(detail::transport_or_default(std::move(transport))) {}

GatewayTtsStage::GatewayTtsStage(std::string api_key, TtsConfig config, std::shared_ptr<gw::GatewayTransport> transport)
    : api_key_(std::move(api_key)),
      config_(std::move(config)),
      transport_(detail::transport_or_default(std::move(transport))) {}

namespace detail {

// A null pointer yields a fresh transport on every call, so stages built without one never share
// theirs.
std::shared_ptr<gw::GatewayTransport> transport_or_default(std::shared_ptr<gw::GatewayTransport> transport) {
  if (transport) return transport;
  return std::make_shared<gw::HttpxGatewayTransport>();
}

// Rethrowing sorts the stored failure by type, and the catch clauses are tried in order. A gateway
// cancellation always ends quietly. A GatewayError ends quietly once the signal has fired and
// otherwise propagates unchanged. Coroutine cancellation and generator exit always pass through
// untouched. Anything else becomes the provider's bare GatewayError, unless the signal has fired.
void settle_failure(std::exception_ptr failure, const std::string& provider, const CancellationSignal& signal) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const gw::GatewayCancelled&) {  // derives from Error: before anything broader
    return;
  } catch (const GatewayError&) {
    if (signal.cancelled()) return;
    throw;
  } catch (const aio::Cancelled&) {  // neither is a std::exception, but catch (...) would take them
    throw;
  } catch (const aio::GeneratorExit&) {
    throw;
  } catch (...) {
    if (signal.cancelled()) return;
    throw gw::gateway_error({.provider = provider});
  }
}

aio::Coro<void> raise_for_status(gw::GatewayResponse& response, std::string provider,
                                 std::shared_ptr<CancellationSignal> signal) {
  // A 2xx status returns at once and leaves the body unread for the caller's mapping.
  if (response.status_code >= 200 && response.status_code <= 299) co_return;
  // Drained to its end so the connection can serve again; only the head of the body is kept.
  std::vector<std::byte> kept;
  auto chunks = gw::cancellation_aware_chunks(response.chunks, std::move(signal));
  while (auto chunk = co_await chunks.next()) {
    // Because kept never exceeds MAX_ERROR_BODY, room cannot underflow, and once it is full, take
    // is 0 while the loop keeps draining. Example with a limit of 10 and chunks of 6 and 7 bytes:
    // 6 are kept, then 4, and later chunks add nothing.
    const std::size_t room = MAX_ERROR_BODY - kept.size();
    const std::size_t take = std::min(room, chunk->size());
    kept.insert(kept.end(), chunk->begin(), chunk->begin() + take);
  }
  // Raised only after the body has ended, with the status, the headers and an error type read from
  // the kept head of the body.
  throw gw::gateway_error({.provider = std::move(provider),
                           .status_code = response.status_code,
                           .headers = response.headers,
                           .error_type = gw::error_type_from_bytes(kept)});
}

aio::Coro<void> close_response(gw::GatewayResponse& response) {
  try {
    co_await response.close();
  } catch (...) {  // a failed close changes nothing, not even a cancellation of the waiting task
  }
}

namespace {

std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Both a parse failure and a value that is not an object raise the provider's error with the
// response's headers. The parsed object is moved out rather than copied.
JsonObject json_record(std::string_view payload, const std::string& provider, const gw::GatewayResponse& response) {
  JsonValue value;
  try {
    value = json::read(payload);
  } catch (const json::ReadError&) {
    throw gw::gateway_error({.provider = provider, .headers = response.headers});
  }
  if (!value.is_object()) throw gw::gateway_error({.provider = provider, .headers = response.headers});
  return std::move(value.as_object());
}

// Unlike json_record, this has no response, so its errors carry no headers. Here an "error" member
// is itself a failure, carrying the error type read from the whole value.
JsonObject json_bytes_record(const Bytes& body, const std::string& provider) {
  JsonValue value;
  try {
    value = json::read(text_of(body));
  } catch (const json::ReadError&) {
    throw gw::gateway_error({.provider = provider});
  }
  if (!value.is_object()) throw gw::gateway_error({.provider = provider});
  if (value.as_object().contains("error")) {
    throw gw::gateway_error({.provider = provider, .error_type = gw::error_type_from_value(value)});
  }
  return std::move(value.as_object());
}

void raise_embedded_error(const JsonObject& value, const std::string& provider, const gw::GatewayResponse& response) {
  // A record without "error" passes, so callers can run this before reading any other member.
  if (!value.contains("error")) return;
  throw gw::gateway_error({.provider = provider,
                           .headers = response.headers,
                           .error_type = gw::error_type_from_value(JsonValue(value))});
}

// For example, provider "llm" gives "gateway-llm-" followed by a fresh hex UUID, so each mapped
// answer gets its own id.
std::string stream_id(std::string_view provider) {
  std::string id = "gateway-";
  id += provider;
  id += '-';
  id += platform::uuid4_hex();
  return id;
}

protocols::TextStageFrame text_frame(TextFrameArgs args) {
  // Any kind other than these two raises ValueError, not a GatewayError.
  if (args.kind != "asr" && args.kind != "llm") throw ValueError("unsupported text frame kind");
  protocols::FrameEnvelope envelope({.kind = std::move(args.kind),
                                     .stream_id = std::move(args.stream_id),
                                     .turn_id = std::nullopt,
                                     .partial = !args.final,
                                     .final = args.final,
                                     .sequence = args.sequence});
  return protocols::TextStageFrame(
      {.envelope = std::move(envelope), .text = std::move(args.text), .tool_call = std::move(args.tool_call)});
}

protocols::AudioStageFrame audio_frame(AudioFrameArgs args) {
  protocols::FrameEnvelope envelope({.kind = "tts.audio",
                                     .stream_id = std::move(args.stream_id),
                                     .turn_id = std::nullopt,
                                     .partial = !args.final,
                                     .final = args.final,
                                     .sequence = args.sequence});
  // Every audio frame is mono "pcm_s16le" at the caller's rate; the turn id is left unset, as it
  // is for text frames.
  return protocols::AudioStageFrame{
      .envelope = std::move(envelope),
      .chunk = AudioChunk{.data = std::move(args.data), .sample_rate = args.sample_rate, .channels = 1, .format = "pcm_s16le"}};
}

}  // namespace detail

protocols::TextStageFrame map_llm_nonstream_body(const Bytes& body) {
  const JsonObject record = detail::json_bytes_record(body, "llm");
  const JsonValue* choices = record.if_contains("choices");
  // A missing, non-array or empty "choices" leaves choice null, and each later step stays null in
  // turn, so every wrong shape reaches the single check below.
  const JsonValue* choice = choices && choices->is_array() && !choices->as_array().empty() ? &choices->as_array()[0] : nullptr;
  const JsonValue* message = choice && choice->is_object() ? choice->as_object().if_contains("message") : nullptr;
  const JsonValue* content = message && message->is_object() ? message->as_object().if_contains("content") : nullptr;
  if (!content || !content->is_string()) throw gw::gateway_error({.provider = "llm"});
  return detail::text_frame({.kind = "llm",
                             .stream_id = detail::stream_id("llm"),
                             .sequence = 0,
                             .text = std::string(content->as_string()),
                             .final = true});
}

protocols::TextStageFrame map_asr_nonstream_body(const Bytes& body) {
  const JsonObject record = detail::json_bytes_record(body, "asr");
  const JsonValue* text = record.if_contains("text");
  if (!text || !text->is_string()) throw gw::gateway_error({.provider = "asr"});
  return detail::text_frame({.kind = "asr",
                             .stream_id = detail::stream_id("asr"),
                             .sequence = 0,
                             .text = std::string(text->as_string()),
                             .final = true});
}

protocols::AudioStageFrame map_tts_nonstream_body(const Bytes& body, int sample_rate) {
  // Only emptiness is checked; the bytes are taken as they are, whatever their length.
  if (body.empty()) throw gw::gateway_error({.provider = "tts"});
  return detail::audio_frame(
      {.stream_id = detail::stream_id("tts"), .sequence = 0, .data = body, .sample_rate = sample_rate, .final = true});
}

}  // namespace kelmo::core::stages::gateway
