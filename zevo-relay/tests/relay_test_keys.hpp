#pragma once

// Keys for the relay tests: valid ids from fixed seeds and a 32-byte string that is no
// curve point.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "zevo-base/src/key.hpp"

namespace zevo::relay::testing {

inline SecretKey secret_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

inline PublicKey endpoint_id(std::uint8_t fill) { return secret_key(fill).public_key(); }

// The first y (little-endian, small) whose point does not exist.
inline std::array<std::uint8_t, 32> invalid_id_bytes() {
  for (int y = 2; y < 256; ++y) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(y);
    if (!PublicKey::from_bytes(b)) return b;
  }
  throw std::logic_error("no invalid point found");
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::uint8_t> id_vec(const PublicKey& key) {
  return std::vector<std::uint8_t>(key.as_bytes().begin(), key.as_bytes().end());
}

}  // namespace zevo::relay::testing
