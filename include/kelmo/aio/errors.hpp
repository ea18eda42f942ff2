#pragma once
// Outcomes of the async layer that are not ordinary results.

#include <optional>
#include <string>

#include "kelmo/error.hpp"

namespace kelmo::aio {

// A task's cancellation. Deliberately not a std::exception, so `catch (const std::exception&)` never
// swallows it; a guard that must let cancellation pass writes `catch (const aio::Cancelled&) { throw; }`.
struct Cancelled {
  std::optional<std::string> message;  // the message given to cancel(), if any
};

// Raised by a generator's pending co_yield when the consumer closes it early. Not a std::exception.
struct GeneratorExit {};

// An operation asked of a task or future in a state that does not allow it (result of an unfinished task).
class InvalidStateError : public StateError {
 public:
  using StateError::StateError;
};

// A timed wait ran out of time.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

}  // namespace kelmo::aio
