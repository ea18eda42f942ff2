/*
 * An immutable byte buffer whose storage is shared between copies. Empty input allocates nothing,
 * so every empty buffer holds null storage.
 */
#include "kelmo/contracts/bytes.hpp"

#include <algorithm>
#include <ostream>

namespace kelmo {

Bytes::Bytes(std::vector<std::byte>&& data) {
  if (!data.empty()) storage_ = std::make_shared<const std::vector<std::byte>>(std::move(data));
}

Bytes::Bytes(std::span<const std::byte> data) {
  if (!data.empty()) storage_ = std::make_shared<const std::vector<std::byte>>(data.begin(), data.end());
}

Bytes Bytes::from_text(std::string_view text) {
  return Bytes(std::as_bytes(std::span(text.data(), text.size())));
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  // Shared storage, including two empty buffers, is equal without a comparison; otherwise the
  // contents are compared.
  if (a.storage_ == b.storage_) return true;
  return std::ranges::equal(a.span(), b.span());
}

std::ostream& operator<<(std::ostream& os, const Bytes& bytes) {
  // Only the size is written, never the contents.
  return os << "<" << bytes.size() << " bytes>";
}

}  // namespace kelmo
