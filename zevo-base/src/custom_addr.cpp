/*
 * Holds a transport id with a byte string and converts the pair to and from text. The constructor
 * picks inline or heap storage by length, and data() hides that choice from comparison,
 * to_string() and debug(). parse() reads the id itself and leaves the data part to the hex codec,
 * reporting its failures as BadData.
 */
#include "zevo-base/src/custom_addr.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zevo-base/src/codec/hex.hpp"

namespace zevo {

CustomAddr::CustomAddr(std::uint64_t id, std::span<const std::uint8_t> data) : id_(id) {
  // Exactly one store is used: heap_ stays empty up to 30 bytes, and inline_size_ stays 0 above
  // that. An empty heap_ therefore marks inline storage, which also covers empty data.
  if (data.size() <= inline_capacity) {
    inline_size_ = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), inline_.begin());
  } else {
    heap_.assign(data.begin(), data.end());
  }
}

std::span<const std::uint8_t> CustomAddr::data() const {
  if (!heap_.empty()) return heap_;
  return std::span(inline_).first(inline_size_);
}

std::expected<CustomAddr, CustomAddrParseError> CustomAddr::parse(std::string_view text) {
  // Splits at the first "_"; a second one falls into the data and is refused there.
  const auto separator = text.find('_');
  if (separator == std::string_view::npos) return std::unexpected(CustomAddrParseError::MissingSeparator);
  auto id_text = text.substr(0, separator);
  const auto data_text = text.substr(separator + 1);
  if (id_text.starts_with('+')) id_text.remove_prefix(1);
  // Tested after the sign is dropped, so "_0a" and "+_0a" both fail, while "1_" is valid with
  // empty data.
  if (id_text.empty()) return std::unexpected(CustomAddrParseError::BadId);
  std::uint64_t id = 0;
  for (const char c : id_text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(CustomAddrParseError::BadId);
    }
    // Looks at the value, not the digit count: leading zeros pass at any length, but a 17th
    // significant digit finds the top four bits in use.
    if (id >> 60 != 0) return std::unexpected(CustomAddrParseError::BadId);  // would overflow
    id = id << 4 | digit;
  }
  const auto data = codec::hex::decode(data_text, codec::hex::Case::Lower);
  if (!data) return std::unexpected(CustomAddrParseError::BadData);
  return CustomAddr(id, *data);
}

std::string CustomAddr::to_string() const { return fmt::format("{:x}_{}", id_, codec::hex::encode(data())); }

std::string CustomAddr::debug() const {
  return fmt::format("CustomAddr {{ id: {}, data: [{}] }}", id_, codec::hex::encode(data()));
}

std::string CustomAddr::debug_pretty() const {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("CustomAddr {{\n    id: {},\n    data: {}[{}],\n}}", id_, heap_.empty() ? "Inline" : "Heap",
                     codec::hex::encode(data()));
}

bool operator==(const CustomAddr& a, const CustomAddr& b) {
  const auto x = a.data(), y = b.data();
  return a.id_ == b.id_ && std::ranges::equal(x, y);
}

std::strong_ordering operator<=>(const CustomAddr& a, const CustomAddr& b) {
  if (const auto c = a.id_ <=> b.id_; c != 0) return c;
  const auto x = a.data(), y = b.data();
  // With equal ids, bytes compare as unsigned and a prefix sorts first: 01 < 01 00 < 02.
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& out, const CustomAddr& addr) { return out << addr.to_string(); }

}  // namespace zevo
