/*
 * Computes and checks BLAKE3 MACs under a 32-byte key. random() wipes its local buffer after
 * copying it, and the destructor wipes the member.
 */
#include "zevo/src/socket/token_mac_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "zevo-base/src/blake3.hpp"
#include "zevo-base/src/key.hpp"

namespace zevo {

TokenMacKey TokenMacKey::random() {
  ensure_sodium_ready();
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  TokenMacKey key(k);
  sodium_memzero(k.data(), k.size());
  return key;
}

TokenMacKey::~TokenMacKey() { sodium_memzero(key_.data(), key_.size()); }

void TokenMacKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  auto mac = blake3::keyed_hash(std::span<const std::uint8_t, 32>(key_), data);
  // A shorter `out` gets the front of the MAC: 16 bytes take the first 16 of 32.
  std::copy_n(mac.begin(), std::min(out.size(), mac.size()), out.begin());
}

bool TokenMacKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const {
  if (tag.size() != 32) return false;
  auto mac = blake3::keyed_hash(std::span<const std::uint8_t, 32>(key_), data);
  // Compares in constant time; the size check above guarantees 32 readable bytes.
  return sodium_memcmp(mac.data(), tag.data(), 32) == 0;
}

}  // namespace zevo
