# The rule for the gateway's base URL, applied when the build is configured so that a bad value fails
# before anything is built. src/core/gateway/constants.cpp applies it again at compile time
# (is_gateway_base_url) and takes its refusal from KELMO_GATEWAY_BASE_URL_RULE, so both say the same.

set(KELMO_GATEWAY_BASE_URL_RULE
    "KELMO_GATEWAY_BASE_URL must be https://<host> or https://<host>:<port> (port 1 to 65535) without path, query or trailing slash, and a host whose last label is a number (decimal, or hex after 0x) is an IPv4 address and must be four decimal octets 0 to 255 without leading zeros")

# Stops the configuration with the rule when `url` breaks it.
function(kelmo_check_gateway_base_url url)
  set(valid FALSE)
  # Host of letters, digits, '-' and '.'; port without leading zeros, at most five digits.
  if(url MATCHES "^https://([A-Za-z0-9.-]+)(:([1-9][0-9]?[0-9]?[0-9]?[0-9]?))?$")
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_3}")
    # A host whose last label is a number (decimal, or hex after 0x) is dialled as an IPv4 address,
    # but only the dotted quad of octets without leading zeros is checked against the certificate as
    # one: every other numeric form is refused.
    string(REGEX REPLACE "^.*\\." "" last_label "${host}")
    set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
    if(NOT host MATCHES "^\\.|\\.$" AND (port STREQUAL "" OR port LESS_EQUAL 65535) AND
       (NOT last_label MATCHES "^([0-9]+|0[xX][0-9A-Fa-f]*)$" OR
        host MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$"))
      set(valid TRUE)
    endif()
  endif()
  if(NOT valid)
    message(FATAL_ERROR "${KELMO_GATEWAY_BASE_URL_RULE}")
  endif()
endfunction()
