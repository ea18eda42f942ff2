#pragma once
// Fixed facts by which the client reaches the gateway: its one base URL, the three endpoint paths,
// the trace header, and the builders of an endpoint URL and of a request's authorisation headers.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo::core::gateway {

// One HTTP header as (name, value).
using HeaderPair = std::pair<std::string, std::string>;
// An ordered set of headers in which a name may repeat; the order is kept as built or received.
using HeaderPairs = std::vector<HeaderPair>;

// Scheme, host and optional port of the gateway, fixed when the library is built (no path or
// trailing slash).
extern const std::string_view GATEWAY_BASE_URL;

namespace detail {

constexpr bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A label that a resolver reads as a number: decimal digits, or "0x" (any letter case) followed by
// hex digits or by none.
constexpr bool is_numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (const char c : label.substr(2)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  return is_decimal(label);
}

// 0 to 255 in decimal, without leading zeros.
constexpr bool is_octet(std::string_view label) {
  if (!is_decimal(label) || label.size() > 3 || (label.size() > 1 && label.front() == '0')) return false;
  unsigned value = 0;
  for (const char c : label) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 255;
}

// Four octets joined by dots: the one form of an IPv4 address that is also checked against the
// server certificate as an address.
constexpr bool is_dotted_quad(std::string_view host) {
  for (int octet = 0; octet < 3; ++octet) {
    const std::size_t dot = host.find('.');
    if (dot == std::string_view::npos || !is_octet(host.substr(0, dot))) return false;
    host.remove_prefix(dot + 1);
  }
  return is_octet(host);
}

// False where the client would dial `host` as an IPv4 address but check the certificate against it
// as a DNS name: a host whose last label is a number is dialled as an address (127.1, 2130706433,
// 0x7f000001 and 0177.0.0.1 all reach 127.0.0.1), yet only the dotted quad is checked as one, and no
// certificate names the other forms.
constexpr bool is_checked_as_dialled(std::string_view host) {
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !is_numeric_label(last) || is_dotted_quad(host);
}

}  // namespace detail

// True when `url` may serve as GATEWAY_BASE_URL: "https://<host>" or "https://<host>:<port>", the
// host of ASCII letters, digits, '-' and '.' (not first or last), the port 1 to 65535 written without
// leading zeros; nothing after them. A host whose last label is a number (decimal, or hex after
// "0x") must be an IPv4 address of four decimal octets without leading zeros. The build applies the
// same rule when it is configured (cmake/KelmoGatewayBaseUrl.cmake).
constexpr bool is_gateway_base_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::size_t colon = url.find(':');
  const std::string_view host = url.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (const char c : host) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  if (!detail::is_checked_as_dialled(host)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = url.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

inline constexpr std::string_view ASR_PATH = "/v1/audio/transcriptions";
inline constexpr std::string_view LLM_PATH = "/llm/v1/chat/completions";
inline constexpr std::string_view TTS_PATH = "/v1/audio/speech";
// Response header that carries the gateway's trace id of a request.
inline constexpr std::string_view TRACE_HEADER = "corvane-trace-id";

// GATEWAY_BASE_URL followed by `path`, which must be exactly one of the three path constants;
// any other path throws ValueError "unsupported Gateway path".
std::string gateway_url(std::string_view path);

struct BearerHeaderOptions {
  bool json_content;  // adds ("Content-Type", "application/json") after the authorisation header
};

// ("Authorization", "Bearer <api_key>") and, when asked for, the JSON content type. The key is
// taken unchanged and unchecked.
HeaderPairs bearer_headers(std::string_view api_key, BearerHeaderOptions options);

}  // namespace kelmo::core::gateway
