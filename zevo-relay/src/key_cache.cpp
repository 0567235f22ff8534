/*
 * A bounded map from raw id bytes to keys that already passed validation, evicting by least recent
 * use. The list keeps the keys in order of use and the index points into it, so both change
 * together under the mutex. A lookup tries the index first, validates on a miss and stores only
 * what passed.
 */
#include "zevo-relay/src/key_cache.hpp"

#include <cstring>

namespace zevo::relay {

// A capacity of 0 becomes 1, so a full cache has an entry to evict.
KeyCache::KeyCache(std::size_t capacity, Validator validator)
    : capacity_(capacity == 0 ? 1 : capacity),
      validator_(validator ? std::move(validator) : Validator([](std::span<const std::uint8_t, 32> b) {
        return PublicKey::from_bytes(b);
      })) {
  index_.reserve(capacity_);
}

std::size_t KeyCache::BytesHash::operator()(const std::array<std::uint8_t, 32>& b) const noexcept {
  // Endpoint ids are curve points, uniformly spread: their first bytes hash well enough.
  std::size_t h;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

std::expected<PublicKey, KeyParsingError> KeyCache::get_or_decode(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> key;
  std::memcpy(key.data(), bytes.data(), key.size());
  std::lock_guard lock(mutex_);
  if (!index_.empty()) {
    if (auto it = index_.find(key); it != index_.end()) {
      // Splicing relinks the node without moving it, so the iterators held in the index stay
      // valid.
      order_.splice(order_.begin(), order_, it->second);
      return *it->second;
    }
  }
  // Runs with the mutex held: a validator must not call back into this cache.
  auto checked = validator_(bytes);
  if (!checked) return checked;
  if (order_.size() >= capacity_) {
    // Reuse the oldest entry's list node: no allocation once the cache is full.
    auto oldest = std::prev(order_.end());
    // Must come before the overwrite below, since the old key's bytes are what finds its index
    // node.
    auto node = index_.extract(oldest->as_bytes());
    *oldest = *checked;
    order_.splice(order_.begin(), order_, oldest);
    node.key() = key;
    node.mapped() = order_.begin();
    index_.insert(std::move(node));
    return *checked;
  }
  order_.push_front(*checked);
  index_.emplace(key, order_.begin());
  return *checked;
}

std::size_t KeyCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace zevo::relay
