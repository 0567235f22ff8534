// The second, malleated form of an Ed25519 signature that a strict verifier must refuse.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zevo-base/src/ed25519_point.hpp"

namespace zevo::testing {

// s + L, with carry, little-endian: the same scalar mod L in a non-canonical form (RFC 8032 section 5.1.7).
inline std::array<std::uint8_t, 32> add_group_order(std::span<const std::uint8_t, 32> s) {
  std::array<std::uint8_t, 32> out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + ed25519::group_order[i] + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

}  // namespace zevo::testing
