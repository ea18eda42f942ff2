#pragma once
// How a gateway stage's stream ended, as text, for tables of stage cases.

#include <exception>
#include <string>

#include "kelmo/aio/errors.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/errors.hpp"

namespace kelmo::testing {

// "end", "cancelled", a GatewayError's message with " #<trace id>" when it has one, or "other: <what>".
inline std::string ending_of(const std::exception_ptr& failure) {
  if (!failure) return "end";
  try {
    std::rethrow_exception(failure);
  } catch (const GatewayError& e) {
    return std::string(e.what()) + (e.trace_id() ? " #" + *e.trace_id() : "");
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  } catch (const aio::Cancelled&) {
    return "cancelled";
  }
}

inline std::string text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace kelmo::testing
