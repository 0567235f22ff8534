// Endpoint ids for tests: the public key of a seed filled with one byte.
#pragma once

#include <array>
#include <cstdint>

#include "zevo-base/src/key.hpp"

namespace zevo::testing {

inline EndpointId test_id(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed).public_key();
}

}  // namespace zevo::testing
