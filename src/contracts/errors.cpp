/*
 * Structured errors that carry a source, a message, a fatal flag and an optional provider, each
 * with a JSON form meant for public output. The SDK, gateway and media errors add their own fields
 * to that form. normalize_error turns any failure except cancellation into a StructuredErrorPtr,
 * leaving structured errors as they are and wrapping every other failure under a fixed message
 * that keeps the original as its cause.
 */
#include "kelmo/contracts/errors.hpp"

#include <ostream>

#include "core/json/writer.hpp"
#include "kelmo/aio/errors.hpp"

namespace kelmo {

// The message goes both to the Error base and to the member used by the public form.
StructuredError::StructuredError(Fields fields, std::exception_ptr cause)
    : Error(fields.message, std::move(cause)),
      message_(std::move(fields.message)),
      source_(std::move(fields.source)),
      fatal_(fields.fatal),
      provider_(std::move(fields.provider)) {}

// The provider key appears only when a provider is set.
JsonObject StructuredError::to_public_dict() const {
  JsonObject dict;
  dict["source"] = source_;
  dict["message"] = message_;
  dict["fatal"] = fatal_;
  if (provider_) dict["provider"] = *provider_;
  return dict;
}

std::ostream& operator<<(std::ostream& os, const StructuredError& error) {
  core::json::print(os, error.to_public_dict());
  return os;
}

KelmoSdkError::KelmoSdkError(std::string message, bool fatal)
    : StructuredError({.message = std::move(message), .source = "runtime", .fatal = fatal}) {}

// The message is fixed; the status code and trace id appear only in the public form.
GatewayError::GatewayError(Fields fields)
    : KelmoSdkError(StructuredError::Fields{.message = "Gateway request failed",
                                            .source = "provider",
                                            .fatal = false,
                                            .provider = std::move(fields.provider)}),
      status_code_(fields.status_code),
      trace_id_(std::move(fields.trace_id)) {}

JsonObject GatewayError::to_public_dict() const {
  JsonObject dict = StructuredError::to_public_dict();
  // An absent status or trace id is written as JSON null, so both keys are always present.
  dict["status_code"] = status_code_ ? JsonValue(*status_code_) : JsonValue(nullptr);
  dict["trace_id"] = trace_id_ ? JsonValue(*trace_id_) : JsonValue(nullptr);
  return dict;
}

// The message is built from the fields: role "camera", operation "capture" and reason "timeout"
// give "camera capture failed: timeout".
MediaError::MediaError(Fields fields)
    : KelmoSdkError(StructuredError::Fields{
          .message = fields.role + " " + fields.operation + " failed: " + fields.reason,
          .source = "media",
          .fatal = fields.fatal}),
      role_(std::move(fields.role)),
      operation_(std::move(fields.operation)),
      reason_(std::move(fields.reason)) {}

JsonObject MediaError::to_public_dict() const {
  JsonObject dict = StructuredError::to_public_dict();
  dict["role"] = role_;
  dict["operation"] = operation_;
  dict["reason"] = reason_;
  return dict;
}

MediaError media_error(MediaError::Fields fields) { return MediaError(std::move(fields)); }

namespace {

// The error object inside `failure`; libstdc++ rethrows the stored object itself, not a copy.
const StructuredError* structured_in(const std::exception_ptr& failure) {
  // The returned pointer refers to the object held by failure, so it stays valid only while that
  // exception_ptr is kept.
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const StructuredError& error) {
    return &error;
  } catch (...) {
    return nullptr;  // not structured: the caller decides
  }
}

}  // namespace

// error_ is found from the member failure_, not from the moved-from parameter, so the pointer
// lives as long as this object.
StructuredErrorPtr::StructuredErrorPtr(std::exception_ptr failure)
    : failure_(std::move(failure)), error_(structured_in(failure_)) {
  if (error_ == nullptr) throw TypeError("StructuredErrorPtr requires a raised StructuredError");
}

std::ostream& operator<<(std::ostream& os, const StructuredErrorPtr& error) { return os << *error; }

StructuredErrorPtr normalize_error(const std::exception_ptr& failure, NormalizeErrorOptions options) {
  if (!failure) throw TypeError("normalize_error requires a failure");
  // Cancellation is an outcome, not an error: it goes on unchanged.
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    // Cancellation and generator exit are rethrown, so they leave normalize_error as exceptions
    // instead of returning.
    throw;
  } catch (const aio::GeneratorExit&) {
    throw;
  } catch (...) {  // an error: normalised below
  }
  // A failure that is already structured is returned around the same exception object.
  if (structured_in(failure) != nullptr) return StructuredErrorPtr(failure);
  // The failure's own text may hold anything (a body, a path, a key): only fixed words go out.
  std::string message = options.provider ? "Unexpected " + *options.provider + " provider error" : "Unexpected error";
  // The original failure becomes the cause, so it stays reachable without its text going into the
  // message.
  return StructuredErrorPtr::make(StructuredError(
      {.message = std::move(message),
       .source = std::move(options.source),
       .fatal = options.fatal,
       .provider = std::move(options.provider)},
      failure));
}

}  // namespace kelmo
