/*
 * Returns the logger the host registered under LOGGER_NAME, or else one unregistered stderr logger
 * built on first use.
 */
#include "core/platform/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kelmo::core::platform {

namespace {

std::shared_ptr<spdlog::logger> make_fallback() {
  // Not registered: the host's registry and global settings stay untouched.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto fallback = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME), std::move(sink));
  // Only error-level records and above reach stderr from the fallback.
  fallback->set_level(spdlog::level::err);
  return fallback;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  // Looked up on every call, so a logger the host registers later replaces the fallback at once.
  if (auto registered = spdlog::get(std::string(LOGGER_NAME))) return registered;
  static const std::shared_ptr<spdlog::logger> fallback = make_fallback();
  return fallback;
}

}  // namespace kelmo::core::platform
