#pragma once
// Out-of-band error observability channel. Errors reach the host as error events, but a failing
// listener consumes that same stream, so its failure (and an error surfaced while no usable listener
// is subscribed) would go unseen. Both are therefore also written, at error level, to the library's
// one named logger, and so is the failed teardown of an agent dropped without stop. Nothing else is
// ever logged, and the logger is never configured here.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/logging.hpp"
#include "kelmo/contracts/errors.hpp"
#include "kelmo/contracts/events.hpp"

namespace kelmo::core::runtime {

inline constexpr std::string_view LOGGER_NAME = platform::LOGGER_NAME;

// One record: the two ids (an absent turn id reads "null") and the error's public view as JSON, never
// its cause, a body or a credential.
// A failing public view propagates and nothing is logged.
void log_structured_error(const StructuredError& error, std::string_view stream_id,
                          const std::optional<std::string>& turn_id = std::nullopt);

// One record: the public view, as JSON, of the failed teardown of an agent that its host dropped
// without stopping it, which no caller of `stop` can receive.
void log_dropped_agent_stop_failure(const StructuredError& error);

// One record naming the event's type, stream id and turn id, followed by the listener's failure
// (its type and message). Nothing else of the event is read. A null failure is a TypeError.
void log_listener_exception(const std::exception_ptr& exc, const AgentEvent& event);

}  // namespace kelmo::core::runtime
