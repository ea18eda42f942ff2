#pragma once
// What passes between a gateway stage and the transport: request and response records, the
// transport interface, and the one case-insensitive header lookup of the gateway client.

#include <optional>
#include <string>
#include <string_view>

#include "core/gateway/constants.hpp"

namespace kelmo::core::gateway {

// The value of the first header whose name equals `name` under Unicode full case folding (plain
// ASCII case-insensitive comparison when both names are ASCII), unchanged; absent when none does.
std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name);

}  // namespace kelmo::core::gateway
