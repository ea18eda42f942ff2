#pragma once
// Identity allocation owned by the explicit runtime control layer: the work scope that names one unit
// of work, the source that allocates session ids, input generations and turn scopes, and per-stream
// event numbering. All of it is used on the event loop only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelmo::core::frames {

// The stream id of every manual-text turn.
inline constexpr std::string_view MANUAL_TEXT_STREAM_ID = "manual-text";

// The identity of one unit of work: session, input generation, stream and turn. Hashable, so scopes
// serve as keys of unordered containers.
class WorkScope {
 public:
  struct Fields {
    std::string session_id;
    std::int64_t input_generation;
    std::string stream_id;
    std::string turn_id;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit WorkScope(Fields fields);

  [[nodiscard]] const std::string& session_id() const noexcept { return fields_.session_id; }
  [[nodiscard]] std::int64_t input_generation() const noexcept { return fields_.input_generation; }
  [[nodiscard]] const std::string& stream_id() const noexcept { return fields_.stream_id; }
  [[nodiscard]] const std::string& turn_id() const noexcept { return fields_.turn_id; }

  friend bool operator==(const WorkScope&, const WorkScope&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const WorkScope& scope);

// Source of every generated id; ids are opaque, any non-empty string serves.
using IdFactory = std::function<std::string()>;

struct IdentitySourceOptions {
  // Absent (empty): random version-4 UUIDs as 32 lowercase hex characters.
  IdFactory id_factory = nullptr;
  // Absent or empty: one id is drawn from the factory.
  std::optional<std::string> session_id = std::nullopt;
};

// Allocates opaque session/turn identities and input generations.
class IdentitySource {
 public:
  // Draws the session id from the factory when none is given, so a faulty factory fails here.
  explicit IdentitySource(IdentitySourceOptions options = {});

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  // 0 until the first begin_input_generation.
  [[nodiscard]] std::int64_t input_generation() const noexcept { return input_generation_; }

  // Opens the next input generation and returns its number: 1, 2, 3, ...
  std::int64_t begin_input_generation();

  // The scope of a manual-text turn in the current input generation. An absent or empty turn id is
  // replaced by a generated one; a given one is used unchanged.
  [[nodiscard]] WorkScope manual_turn(std::optional<std::string> turn_id = std::nullopt);
  // The scope of a turn on `stream_id`, with the same turn id rule. The scope checks the stream id
  // (after the turn id was drawn).
  [[nodiscard]] WorkScope voice_turn(std::string stream_id, std::optional<std::string> turn_id = std::nullopt);

 private:
  std::string next_id();
  WorkScope turn_scope(std::string stream_id, std::optional<std::string> turn_id);

  IdFactory id_factory_;
  std::string session_id_;
  std::int64_t input_generation_ = 0;
};

// Allocates a monotonic zero-based sequence independently per stream. Stream ids compare exactly;
// every stream ever numbered keeps its entry.
class StreamSequence {
 public:
  // The stream's next number: 0, 1, 2, ... An empty stream id is a ValueError and consumes nothing.
  std::int64_t next(std::string_view stream_id);

 private:
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::unordered_map<std::string, std::int64_t, TransparentHash, std::equal_to<>> next_by_stream_;
};

}  // namespace kelmo::core::frames

template <>
struct std::hash<kelmo::core::frames::WorkScope> {
  std::size_t operator()(const kelmo::core::frames::WorkScope& scope) const noexcept;
};
