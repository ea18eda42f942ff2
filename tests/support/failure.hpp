#pragma once
// failure_of: the kind and message of the library error an action raises, as one string
// ("ValueError: stream_id must not be empty"), or "" when it raises none. Tables of check cases
// compare it with one expectation; any other exception escapes and fails the test.
// raised_by: what an awaited coroutine raised (a cancellation included), or null; describe: that
// failure as one string.

#include <exception>
#include <functional>
#include <string>

#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/contracts/errors.hpp"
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

// "" for success, "cancelled", "<role> <operation> <reason>" for a media error, else the message.
inline std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    return "cancelled";
  } catch (const MediaError& error) {
    return error.role() + " " + error.operation() + " " + error.reason();
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace kelmo::testing
