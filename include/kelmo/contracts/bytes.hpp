#pragma once
// Bytes: the one immutable byte buffer of the library (PCM audio, images, HTTP bodies). Copies share
// one storage, so handing a buffer from stage to stage never copies the data.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kelmo {

class Bytes {
 public:
  // An empty buffer; allocates nothing.
  Bytes() noexcept = default;
  // Takes over the vector's storage without copying.
  explicit Bytes(std::vector<std::byte>&& data);
  // Copies the viewed bytes.
  explicit Bytes(std::span<const std::byte> data);

  // The bytes of a text, copied (no encoding is applied: the text's own bytes).
  static Bytes from_text(std::string_view text);

  [[nodiscard]] const std::byte* data() const noexcept { return storage_ ? storage_->data() : nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return storage_ ? storage_->size() : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::span<const std::byte> span() const noexcept { return {data(), size()}; }
  [[nodiscard]] const std::byte* begin() const noexcept { return data(); }
  [[nodiscard]] const std::byte* end() const noexcept { return data() + size(); }

  // Compares contents, not storage.
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  std::shared_ptr<const std::vector<std::byte>> storage_;
};

// Shows the length only: byte data never reaches a log line.
std::ostream& operator<<(std::ostream& os, const Bytes& bytes);

}  // namespace kelmo
