/*
 * Builds and checks the identities of units of work. IdentitySource fixes the session id when it
 * is constructed and keeps an input-generation counter; each turn scope copies both and adds a
 * stream id and a turn id, drawn from the id factory when none is given. WorkScope checks its own
 * fields, so a bad stream id is found only after a turn id was already drawn. StreamSequence
 * numbers events per stream and is separate from any scope. The hash specialisation lets scopes
 * key unordered containers.
 */
#include "core/frames/identity.hpp"

#include <utility>

#include "contracts/print.hpp"
#include "core/platform/random.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::frames {

WorkScope::WorkScope(Fields fields) : fields_(std::move(fields)) {
  if (fields_.session_id.empty()) throw ValueError("session_id must not be empty");
  if (fields_.stream_id.empty()) throw ValueError("stream_id must not be empty");
  if (fields_.turn_id.empty()) throw ValueError("turn_id must not be empty");
  // Generation 0 passes, so scopes taken before the first begin_input_generation are valid.
  if (fields_.input_generation < 0) throw ValueError("input_generation must be a non-negative integer");
}

std::ostream& operator<<(std::ostream& os, const WorkScope& scope) {
  kelmo::detail::RecordPrinter(os, "WorkScope")("session_id", scope.session_id())(
      "input_generation", scope.input_generation())("stream_id", scope.stream_id())("turn_id", scope.turn_id());
  return os;
}

IdentitySource::IdentitySource(IdentitySourceOptions options)
    : id_factory_(options.id_factory ? std::move(options.id_factory) : IdFactory(platform::uuid4_hex)) {
  // A given but empty session id counts as absent and is replaced by a factory id.
  if (options.session_id && !options.session_id->empty()) {
    session_id_ = std::move(*options.session_id);
  } else {
    session_id_ = next_id();
  }
}

// Pre-increment: the first call turns 0 into 1 and returns 1; the counter is never reset here.
std::int64_t IdentitySource::begin_input_generation() { return ++input_generation_; }

WorkScope IdentitySource::manual_turn(std::optional<std::string> turn_id) {
  return turn_scope(std::string(MANUAL_TEXT_STREAM_ID), std::move(turn_id));
}

WorkScope IdentitySource::voice_turn(std::string stream_id, std::optional<std::string> turn_id) {
  return turn_scope(std::move(stream_id), std::move(turn_id));
}

WorkScope IdentitySource::turn_scope(std::string stream_id, std::optional<std::string> turn_id) {
  // The turn id is drawn before WorkScope checks the stream id, so a voice_turn with an empty
  // stream id still uses up one factory id before it throws.
  std::string turn = turn_id && !turn_id->empty() ? std::move(*turn_id) : next_id();
  return WorkScope({.session_id = session_id_,
                    .input_generation = input_generation_,
                    .stream_id = std::move(stream_id),
                    .turn_id = std::move(turn)});
}

std::string IdentitySource::next_id() {
  std::string id = id_factory_();
  if (id.empty()) throw ValueError("id_factory must return a non-empty string");
  return id;
}

std::int64_t StreamSequence::next(std::string_view stream_id) {
  if (stream_id.empty()) throw ValueError("stream_id must not be empty");
  // The transparent hash and std::equal_to<> let the lookup use the string_view, so a std::string
  // is built only for a stream seen for the first time.
  auto entry = next_by_stream_.find(stream_id);
  if (entry == next_by_stream_.end()) entry = next_by_stream_.emplace(std::string(stream_id), 0).first;
  // Post-increment returns the stored number and keeps the next one: a new stream gives 0, then 1,
  // then 2.
  return entry->second++;
}

}  // namespace kelmo::core::frames

std::size_t std::hash<kelmo::core::frames::WorkScope>::operator()(
    const kelmo::core::frames::WorkScope& scope) const noexcept {
  // The usual golden-ratio mix, over the fields in declaration order.
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  // All four fields are mixed, so scopes that compare equal also hash equal.
  mix(std::hash<std::string>{}(scope.session_id()));
  mix(std::hash<std::int64_t>{}(scope.input_generation()));
  mix(std::hash<std::string>{}(scope.stream_id()));
  mix(std::hash<std::string>{}(scope.turn_id()));
  return seed;
}
