#pragma once
// Text forms of the public records: `Name(field=value, ...)`, strings quoted, absent values as null,
// JSON as compact JSON text from the library's writer.

#include <iomanip>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/writer.hpp"
#include "kelmo/contracts/json_types.hpp"

namespace kelmo::detail {

// Declared first so that the containers' overloads find each other.
template <class T>
void write_value(std::ostream& os, const std::optional<T>& value);
template <class T>
void write_value(std::ostream& os, const std::vector<T>& values);
template <class... T>
void write_value(std::ostream& os, const std::variant<T...>& value);

template <class T>
void write_value(std::ostream& os, const T& value) {
  os << value;
}
inline void write_value(std::ostream& os, const std::string& value) { os << std::quoted(value); }
inline void write_value(std::ostream& os, std::string_view value) { os << std::quoted(value); }
inline void write_value(std::ostream& os, bool value) { os << (value ? "true" : "false"); }
inline void write_value(std::ostream& os, const JsonValue& value) { core::json::print(os, value); }
inline void write_value(std::ostream& os, const JsonObject& value) { core::json::print(os, value); }
template <class T>
void write_value(std::ostream& os, const std::optional<T>& value) {
  if (value) {
    write_value(os, *value);
  } else {
    os << "null";
  }
}
template <class T>
void write_value(std::ostream& os, const std::vector<T>& values) {
  os << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) os << ", ";
    write_value(os, values[i]);
  }
  os << "]";
}
template <class... T>
void write_value(std::ostream& os, const std::variant<T...>& value) {
  std::visit([&os](const auto& alternative) { write_value(os, alternative); }, value);
}

// Writes one record: RecordPrinter(os, "Name")("a", a)("b", b); closes the parenthesis at the end of
// the full expression.
class RecordPrinter {
 public:
  RecordPrinter(std::ostream& os, std::string_view name) : os_(os) { os_ << name << "("; }
  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;
  ~RecordPrinter() { os_ << ")"; }

  template <class T>
  RecordPrinter& operator()(std::string_view field, const T& value) {
    if (!first_) os_ << ", ";
    first_ = false;
    os_ << field << "=";
    write_value(os_, value);
    return *this;
  }

 private:
  std::ostream& os_;
  bool first_ = true;
};

}  // namespace kelmo::detail
