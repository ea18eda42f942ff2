#pragma once
// The three error kinds of the library. Every error class of the library derives from one of them.

#include <exception>
#include <stdexcept>
#include <string>

namespace kelmo {

// Base of all library errors: a message and, optionally, the failure that caused it.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The failure this error was raised from; null when it was raised without a cause.
  [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// An argument or field of the wrong type.
class TypeError : public Error {
 public:
  using Error::Error;
};

// An argument or field of the right type with a value that is not allowed.
class ValueError : public Error {
 public:
  using Error::Error;
};

// An operation that the object's current state does not allow.
class StateError : public Error {
 public:
  using Error::Error;
};

}  // namespace kelmo
