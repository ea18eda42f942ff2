/*
 * Writes error records to the library's logger. A structured error is logged as its public dict
 * serialized to JSON. A listener failure is logged as the event's type and ids, followed by the
 * failure's demangled type and message. The stored exception is rethrown locally so it can be
 * read. An absent turn id prints as "null".
 */
#include "core/runtime/observability.hpp"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelmo::core::runtime {

namespace {

constexpr std::string_view ABSENT_TURN_ID = "null";

// A null type_info, which can come from an exception with no recorded type, yields "unknown
// exception" instead of a crash.
std::string demangled(const std::type_info* type) {
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  // If demangling fails (nonzero status or a null buffer), the raw mangled name is used. The
  // unique_ptr frees the buffer from __cxa_demangle in either case.
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// "<type>: <message>", or the type alone for a failure that is not a std::exception.
std::string describe(const std::exception_ptr& exc) {
  try {
    // Rethrowing is how the object inside an exception_ptr is reached. For example, a
    // std::runtime_error("x") is described as "std::runtime_error: x".
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return demangled(&typeid(e)) + ": " + e.what();
  } catch (...) {
    // Only inspected here: the stored failure itself is left as it is.
    return demangled(abi::__cxa_current_exception_type());
  }
}

std::string_view turn_text(const std::optional<std::string>& turn_id) {
  return turn_id ? std::string_view(*turn_id) : ABSENT_TURN_ID;
}

}  // namespace

void log_structured_error(const StructuredError& error, std::string_view stream_id,
                          const std::optional<std::string>& turn_id) {
  const std::string view = boost::json::serialize(error.to_public_dict());
  platform::logger()->error("kelmo agent error surfaced (stream_id={}, turn_id={}): {}", stream_id, turn_text(turn_id),
                            view);
}

void log_dropped_agent_stop_failure(const StructuredError& error) {
  const std::string view = boost::json::serialize(error.to_public_dict());
  platform::logger()->error("kelmo agent dropped without stop failed to stop: {}", view);
}

void log_listener_exception(const std::exception_ptr& exc, const AgentEvent& event) {
  // The null check runs before the event is read, so a null failure logs nothing.
  if (!exc) throw TypeError("exc must be an exception");
  const std::string_view type = event_type(event);
  const std::string& stream_id = event_stream_id(event);
  const std::optional<std::string> turn_id = event_turn_id(event);
  platform::logger()->error(
      "kelmo agent-event listener raised while handling a {} event (stream_id={}, turn_id={}): {}", type, stream_id,
      turn_text(turn_id), describe(exc));
}

}  // namespace kelmo::core::runtime
