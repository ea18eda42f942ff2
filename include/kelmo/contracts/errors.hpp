#pragma once
// The public errors. Every error the library shows to a host is a StructuredError: a message that is
// safe to show, where the failure comes from (`source`), whether the agent can go on (`fatal`) and
// the safe facts of its kind. The public view (`to_public_dict`) never carries a foreign exception's
// text, a response body, a credential or a trace.

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelmo/contracts/json_types.hpp"
#include "kelmo/error.hpp"

namespace kelmo {

class StructuredError : public Error {
 public:
  struct Fields {
    std::string message;
    std::string source = "runtime";
    bool fatal = false;
    std::optional<std::string> provider = std::nullopt;
  };

  explicit StructuredError(Fields fields, std::exception_ptr cause = nullptr);

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] bool fatal() const noexcept { return fatal_; }
  [[nodiscard]] const std::optional<std::string>& provider() const noexcept { return provider_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

  // "source", "message", "fatal", "provider" (when there is one), then the fields of the error's kind.
  [[nodiscard]] virtual JsonObject to_public_dict() const;

 protected:
  void replace_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
  std::string source_;
  bool fatal_;
  std::optional<std::string> provider_;
};

// Shows the public view.
std::ostream& operator<<(std::ostream& os, const StructuredError& error);

// The library's own errors, made from a fixed message that is safe to show.
class KelmoSdkError : public StructuredError {
 public:
  explicit KelmoSdkError(std::string message, bool fatal = false);

  // Builds an `E` (KelmoSdkError or a kind derived from it) from a safe message.
  template <class E = KelmoSdkError>
  static E from_safe_message(std::string message, bool fatal = false) {
    static_assert(std::is_base_of_v<KelmoSdkError, E>, "from_safe_message builds KelmoSdkError kinds");
    return E(std::move(message), fatal);
  }

 protected:
  explicit KelmoSdkError(StructuredError::Fields fields) : StructuredError(std::move(fields)) {}
};

// A failed gateway exchange: the provider ("asr", "llm", "tts"), the HTTP status and the gateway's
// trace id, never a body. Source "provider"; never fatal.
class GatewayError : public KelmoSdkError {
 public:
  struct Fields {
    std::string provider;
    std::optional<int> status_code = std::nullopt;
    std::optional<std::string> trace_id = std::nullopt;
  };

  explicit GatewayError(Fields fields);

  [[nodiscard]] const std::optional<int>& status_code() const noexcept { return status_code_; }
  [[nodiscard]] const std::optional<std::string>& trace_id() const noexcept { return trace_id_; }

  // The builder composes the message from safe parts after construction.
  void set_message(std::string message) { replace_message(std::move(message)); }

  [[nodiscard]] JsonObject to_public_dict() const override;

 private:
  std::optional<int> status_code_;
  std::optional<std::string> trace_id_;
};

// Vocabularies of media errors: the endpoint ("mic-input", "camera", ...), the operation ("start",
// "frames", "capture", "stop", ...) and the reason ("not_configured", "operation_failed", "timeout",
// "permission_denied", "device_unavailable", "unsupported").
using MediaRole = std::string;
using MediaOperation = std::string;
using MediaErrorReason = std::string;

// A failed operation of a media endpoint. Source "media".
class MediaError : public KelmoSdkError {
 public:
  struct Fields {
    MediaRole role;
    MediaOperation operation;
    MediaErrorReason reason;
    bool fatal;
  };

  explicit MediaError(Fields fields);

  [[nodiscard]] const MediaRole& role() const noexcept { return role_; }
  [[nodiscard]] const MediaOperation& operation() const noexcept { return operation_; }
  [[nodiscard]] const MediaErrorReason& reason() const noexcept { return reason_; }

  [[nodiscard]] JsonObject to_public_dict() const override;

 private:
  MediaRole role_;
  MediaOperation operation_;
  MediaErrorReason reason_;
};

// The media error that media endpoints raise on misuse or failure; the caller raises what it returns.
MediaError media_error(MediaError::Fields fields);

// A raised structured error, held so that it can be raised again as the very same object (not a
// copy). Copies refer to one error; == compares identity.
class StructuredErrorPtr {
 public:
  // `failure` must hold a StructuredError; anything else is a TypeError.
  explicit StructuredErrorPtr(std::exception_ptr failure);

  template <class E>
    requires std::is_base_of_v<StructuredError, E>
  static StructuredErrorPtr make(E error) {
    return StructuredErrorPtr(std::make_exception_ptr(std::move(error)));
  }

  [[nodiscard]] const StructuredError& operator*() const noexcept { return *error_; }
  [[nodiscard]] const StructuredError* operator->() const noexcept { return error_; }
  [[nodiscard]] const StructuredError* get() const noexcept { return error_; }
  [[nodiscard]] const std::exception_ptr& exception() const noexcept { return failure_; }
  [[noreturn]] void raise() const { std::rethrow_exception(failure_); }

  friend bool operator==(const StructuredErrorPtr& a, const StructuredErrorPtr& b) noexcept {
    return a.error_ == b.error_;
  }

 private:
  std::exception_ptr failure_;
  const StructuredError* error_;
};

std::ostream& operator<<(std::ostream& os, const StructuredErrorPtr& error);

struct NormalizeErrorOptions {
  std::string source = "runtime";
  std::optional<std::string> provider = std::nullopt;
  bool fatal = false;
};

// The structured form of any failure. A StructuredError is returned as it is (the same object, with
// its own source, provider and fatal flag). Any other failure becomes a new StructuredError with the
// given source, provider and fatal flag, a fixed message that never repeats the failure's own text,
// and the failure as its cause. A cancellation is raised again unchanged; a null failure is a TypeError.
StructuredErrorPtr normalize_error(const std::exception_ptr& failure, NormalizeErrorOptions options = {});

}  // namespace kelmo
