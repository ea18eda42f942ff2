#pragma once
// failure_of: the kind and message of the library error an action raises, as one string
// ("ValueError: stream_id must not be empty"), or "" when it raises none. Tables of check cases
// compare it with one expectation; any other exception escapes and fails the test.
// raised_by: what an awaited coroutine raised (a cancellation included), or null.

#include <exception>
#include <functional>
#include <string>

#include "kelmo/aio/coro.hpp"
#include "kelmo/error.hpp"

namespace kelmo::testing {

inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TypeError& error) {
    return std::string("TypeError: ") + error.what();
  } catch (const ValueError& error) {
    return std::string("ValueError: ") + error.what();
  } catch (const StateError& error) {
    return std::string("StateError: ") + error.what();
  }
  return "";
}

inline aio::Coro<std::exception_ptr> raised_by(aio::Coro<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

}  // namespace kelmo::testing
