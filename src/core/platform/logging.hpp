#pragma once
// The library's one named logger. The library never configures logging: the host may register a
// logger under LOGGER_NAME; where it has not, records go to a private stderr logger at error level.

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace kelmo::core::platform {

inline constexpr std::string_view LOGGER_NAME = "kelmo_client_sdk";

// The logger to write one record to, looked up anew for each record.
std::shared_ptr<spdlog::logger> logger();

}  // namespace kelmo::core::platform
