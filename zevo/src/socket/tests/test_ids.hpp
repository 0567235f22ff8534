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

#include <initializer_list>
#include <vector>

#include "zevo-base/src/custom_addr.hpp"
#include "zevo-base/src/relay_url.hpp"

namespace zevo::testing {

inline RelayUrl relay_url(const char* text) { return RelayUrl::parse(text).value(); }
inline CustomAddr custom_addr(std::uint64_t id, std::initializer_list<std::uint8_t> data) {
  std::vector<std::uint8_t> d(data);
  return CustomAddr(id, d);
}

}  // namespace zevo::testing
