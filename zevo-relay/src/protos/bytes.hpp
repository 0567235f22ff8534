#pragma once

// A shared, immutable byte buffer and views into it: slicing a received message hands out
// parts of it without copying, and the buffer lives as long as any view does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zevo::relay {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> data)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))), offset_(0), size_(owner_->size()) {}
  static Bytes copy_from(std::span<const std::uint8_t> data) { return Bytes(std::vector<std::uint8_t>(data.begin(), data.end())); }
  static Bytes copy_from(std::string_view text) {
    return copy_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::span<const std::uint8_t> view() const {
    if (!owner_) return {};
    return std::span<const std::uint8_t>(owner_->data() + offset_, size_);
  }
  operator std::span<const std::uint8_t>() const { return view(); }
  const std::uint8_t* data() const { return view().data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return view()[i]; }

  // Bytes [offset, offset + length) of this view, sharing the buffer; clamped to the end.
  Bytes slice(std::size_t offset, std::size_t length = static_cast<std::size_t>(-1)) const {
    Bytes out = *this;
    if (offset > size_) offset = size_;
    out.offset_ = offset_ + offset;
    out.size_ = std::min(length, size_ - offset);
    return out;
  }
  // True when both views cover memory of the same buffer (no copy was made).
  bool shares_buffer_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    auto x = a.view();
    auto y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zevo::relay
