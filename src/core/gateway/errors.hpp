#pragma once
// The one place that builds the public GatewayError. Of a failed exchange only the provider, the
// HTTP status, the trace id header and an error type that passes a strict pattern may reach the
// error: never a body, a foreign failure's text or request data. Builders return; callers raise.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/gateway/constants.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/json_types.hpp"

namespace kelmo::core::gateway {

// `value` itself when it is 1 to 128 characters, the first an ASCII letter or digit and the others
// ASCII letters, digits, ".", "_" or "-"; absent otherwise. Nothing is trimmed.
std::optional<std::string> safe_gateway_type(std::string_view value);
// The same for a JSON value; absent when it is not a string.
std::optional<std::string> safe_gateway_type(const JsonValue& value);

// The safe error type of the gateway's error shape {"error": {"type": ...}}; absent for any other shape.
std::optional<std::string> error_type_from_value(const JsonValue& value);

// error_type_from_value of `body` read as one JSON text; absent when it is not UTF-8 JSON.
std::optional<std::string> error_type_from_bytes(std::span<const std::byte> body);

struct GatewayErrorOptions {
  std::string provider;  // "asr", "llm" or "tts"
  std::optional<int> status_code = std::nullopt;
  std::span<const HeaderPair> headers = {};  // response headers, read for the trace id only
  std::optional<std::string> error_type = std::nullopt;
};

// "Gateway request failed", then " with status <code>" when there is a status, then ": <type>" when
// the error type is safe (checked again here).
GatewayError gateway_error(GatewayErrorOptions options);

// The error of a speech stream that ended inside a PCM channel frame.
GatewayError incomplete_tts_pcm_frame_error(std::span<const HeaderPair> headers = {});

}  // namespace kelmo::core::gateway
