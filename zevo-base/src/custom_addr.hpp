#pragma once

// The address of a custom transport: a transport id and the address within that transport.
// Text form (published in endpoint records): id in lowercase hex without leading zeros, "_",
// then the data in lowercase hex.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zevo {

enum class CustomAddrParseError {
  MissingSeparator,  // no "_"
  BadId,             // the part before "_" is no 64-bit hex number
  BadData,           // the part after "_" is no lowercase hex byte string
};

class CustomAddr {
 public:
  // Byte strings up to this length are kept inline, longer ones on the heap.
  static constexpr std::size_t inline_capacity = 30;

  CustomAddr(std::uint64_t id, std::span<const std::uint8_t> data);

  // Inverse of to_string(); the id may carry capitals and one leading "+".
  static std::expected<CustomAddr, CustomAddrParseError> parse(std::string_view text);

  std::uint64_t id() const { return id_; }
  std::span<const std::uint8_t> data() const;
  bool is_inline() const { return heap_.empty() && inline_size_ <= inline_capacity; }

  // "ff_0a0b".
  std::string to_string() const;
  // "CustomAddr { id: 255, data: [0a0b] }".
  std::string debug() const;
  // The multi-line Debug form, naming the storage: "data: Inline[0a0b]," or "Heap[...]".
  std::string debug_pretty() const;

  friend bool operator==(const CustomAddr& a, const CustomAddr& b);
  friend std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b);

 private:
  std::uint64_t id_;
  std::uint8_t inline_size_ = 0;
  std::array<std::uint8_t, inline_capacity> inline_{};
  std::vector<std::uint8_t> heap_;
};

std::ostream& operator<<(std::ostream& out, const CustomAddr& addr);

}  // namespace zevo
