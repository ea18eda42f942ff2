/*
 * Turns a failed gateway exchange into a GatewayError whose text is built only from fixed words,
 * the status number and an error type that passes a character whitelist. An error type is taken
 * from a JSON body only through the {"error": {"type": ...}} shape. A body that does not parse, or
 * has any other shape, yields no type rather than an exception.
 */
#include "core/gateway/errors.hpp"

#include "core/gateway/models.hpp"
#include "core/json/reader.hpp"

namespace kelmo::core::gateway {
namespace {

constexpr std::size_t MAX_SAFE_TYPE_LENGTH = 128;
constexpr const char* INCOMPLETE_TTS_PCM_MESSAGE =
    "Gateway TTS response ended with an incomplete PCM channel frame";

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> safe_gateway_type(std::string_view value) {
  // The first character must be a letter or digit, so "-x" or ".x" is refused although "-" and "."
  // are allowed later.
  if (value.empty() || value.size() > MAX_SAFE_TYPE_LENGTH || !is_ascii_alnum(value.front())) {
    return std::nullopt;
  }
  for (const char c : value.substr(1)) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> safe_gateway_type(const JsonValue& value) {
  if (const auto* text = value.if_string()) return safe_gateway_type(std::string_view(*text));
  return std::nullopt;
}

std::optional<std::string> error_type_from_value(const JsonValue& value) {
  const auto* outer = value.if_object();
  if (outer == nullptr) return std::nullopt;
  // Each level is checked for being an object before it is read, so a string or array under
  // "error" gives no type.
  const auto* error = outer->if_contains("error");
  const auto* inner = error != nullptr ? error->if_object() : nullptr;
  if (inner == nullptr) return std::nullopt;
  const auto* type = inner->if_contains("type");
  return type != nullptr ? safe_gateway_type(*type) : std::nullopt;
}

std::optional<std::string> error_type_from_bytes(std::span<const std::byte> body) {
  JsonValue value;
  try {
    value = json::read(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  return error_type_from_value(value);
}

GatewayError gateway_error(GatewayErrorOptions options) {
  GatewayError error({.provider = std::move(options.provider),
                      .status_code = options.status_code,
                      .trace_id = header_value(options.headers, TRACE_HEADER)});
  std::string message = "Gateway request failed";
  if (options.status_code) message += " with status " + std::to_string(*options.status_code);
  if (options.error_type) {
    // The type is checked again here, so a raw type from a caller cannot bring arbitrary text into
    // the message, for example "Gateway request failed with status 503: overloaded".
    if (const auto type = safe_gateway_type(*options.error_type)) message += ": " + *type;
  }
  error.set_message(std::move(message));
  return error;
}

GatewayError incomplete_tts_pcm_frame_error(std::span<const HeaderPair> headers) {
  GatewayError error = gateway_error({.provider = "tts", .headers = headers});
  // The generic message is replaced; the provider and the trace id from gateway_error stay.
  error.set_message(INCOMPLETE_TTS_PCM_MESSAGE);
  return error;
}

}  // namespace kelmo::core::gateway
