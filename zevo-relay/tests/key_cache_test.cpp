/*
 * Checks the key cache by counting how often it decodes an id, since a hit and a miss return the
 * same key. CountingCache gives the cache a decoder that raises a counter, so an unchanged count
 * after a lookup proves a hit and a rise of one proves a miss. The ids come from fixed seeds,
 * which lets a test ask for the same key again.
 */
#include "zevo-relay/src/key_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zevo-relay/tests/relay_test_keys.hpp"

namespace zevo::relay {
namespace {

// A cache that counts the point checks it makes.
struct CountingCache {
  int checks = 0;
  // The decoder captures this to reach checks, so the object must stay where it was built.
  KeyCache cache{KEY_CACHE_CAPACITY, [this](std::span<const std::uint8_t, 32> b) {
                   ++checks;
                   return PublicKey::from_bytes(b);
                 }};
  bool get(const PublicKey& key) { return cache.get_or_decode(key.as_bytes()).has_value(); }
};

// The seed i + 1 is cut to one byte, so ids repeat from the 257th on.
std::vector<PublicKey> ids(int n) {
  std::vector<PublicKey> out;
  for (int i = 0; i < n; ++i) out.push_back(testing::endpoint_id(static_cast<std::uint8_t>(i + 1)));
  return out;
}

TEST(KeyCache, SecondLookupIsAHit) {
  CountingCache c;
  const auto key = testing::endpoint_id(9);
  auto first = c.cache.get_or_decode(key.as_bytes());
  auto second = c.cache.get_or_decode(key.as_bytes());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, key);
  EXPECT_EQ(*second, key);
  EXPECT_EQ(c.checks, 1);
}

TEST(KeyCache, EvictsLeastRecentlyUsed) {
  const auto keys = ids(KEY_CACHE_CAPACITY + 2);
  CountingCache c;
  for (std::size_t i = 0; i < KEY_CACHE_CAPACITY; ++i) ASSERT_TRUE(c.get(keys[i]));
  EXPECT_EQ(c.cache.size(), KEY_CACHE_CAPACITY);
  // A is used again, so B is the oldest when the 129th id arrives.
  ASSERT_TRUE(c.get(keys[0]));
  ASSERT_TRUE(c.get(keys[KEY_CACHE_CAPACITY]));
  EXPECT_EQ(c.cache.size(), KEY_CACHE_CAPACITY);
  // 129 checks so far: 128 to fill the cache and one for the extra id, because the repeated lookup
  // of A was a hit.
  const int before = c.checks;
  ASSERT_TRUE(c.get(keys[0]));
  EXPECT_EQ(c.checks, before) << "A stayed";
  ASSERT_TRUE(c.get(keys[1]));
  EXPECT_EQ(c.checks, before + 1) << "B was evicted and is checked again";
  // B's return evicted the next oldest (C).
  ASSERT_TRUE(c.get(keys[2]));
  EXPECT_EQ(c.checks, before + 2);
}

TEST(KeyCache, InvalidIdNeverEntersTheCache) {
  CountingCache c;
  const auto a = testing::endpoint_id(1);
  ASSERT_TRUE(c.get(a));
  const auto bad = testing::invalid_id_bytes();
  for (int i = 0; i < 2; ++i) {
    auto got = c.cache.get_or_decode(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), KeyParsingError::Kind::InvalidKeyData);
    EXPECT_EQ(got.error().message(), "data is not a valid public key");
  }
  EXPECT_EQ(c.cache.size(), 1u);
  // One check for the valid id and one for each of the two failed tries; a remembered failure
  // would give 2.
  EXPECT_EQ(c.checks, 3);
  ASSERT_TRUE(c.get(a));
  EXPECT_EQ(c.checks, 3);
}

}  // namespace
}  // namespace zevo::relay
