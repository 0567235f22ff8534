#pragma once

// The endpoint ids that recently passed the Ed25519 point check, so that the frames of the
// same few senders are checked once. Shared by every connection of one relay client set-up;
// thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "zevo-base/src/key.hpp"

namespace zevo::relay {

// Fixed by our design: the active peers of one relay fit easily.
inline constexpr std::size_t KEY_CACHE_CAPACITY = 128;

class KeyCache {
 public:
  using Validator = std::function<std::expected<PublicKey, KeyParsingError>(std::span<const std::uint8_t, 32>)>;

  // An empty cache that validates with `PublicKey::from_bytes` (tests may count the checks).
  explicit KeyCache(std::size_t capacity = KEY_CACHE_CAPACITY, Validator validator = {});
  static std::shared_ptr<KeyCache> make(std::size_t capacity = KEY_CACHE_CAPACITY) {
    return std::make_shared<KeyCache>(capacity);
  }

  // The key of these bytes; `InvalidKeyData` when they are no curve point (never stored).
  // A hit moves the entry to the front; a miss on a full cache evicts the least recently used.
  std::expected<PublicKey, KeyParsingError> get_or_decode(std::span<const std::uint8_t, 32> bytes);

  std::size_t size() const;

 private:
  struct BytesHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& b) const noexcept;
  };
  using Order = std::list<PublicKey>;  // most recently used first

  const std::size_t capacity_;
  const Validator validator_;
  mutable std::mutex mutex_;  // guards order_ and index_
  Order order_;
  std::unordered_map<std::array<std::uint8_t, 32>, Order::iterator, BytesHash> index_;
};

}  // namespace zevo::relay
