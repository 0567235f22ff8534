// Test payloads that differ in every byte and from seed to seed, so a lost,
// repeated or reordered chunk shows in a comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::quic::testing {

inline std::vector<std::byte> pattern(std::size_t len, std::uint32_t seed) {
  std::vector<std::byte> v(len);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::byte(static_cast<std::uint8_t>(x));
  }
  return v;
}

}  // namespace quorvel::quic::testing
