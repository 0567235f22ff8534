/*
 * Follows packets through the ring: reserve hands out a writable payload pointer, commit makes
 * that packet available to take, and release gives its space back. The pointer is the handle
 * throughout, so commit, release and size_of accept what reserve returned. The fixed cases fill
 * 1024-byte rings to exact limits, where a small accounting error changes the result. The last
 * test drives a larger ring at random and compares it with a deque.
 */
#include "src/tun/driver/packet_ring.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace quorvel::tun_driver {
namespace {

// Header (8) + payload rounded up to 8.
constexpr std::uint32_t room(std::uint32_t size) { return (8 + size + 7) & ~7u; }

TEST(PacketRing, HoldsAtMostItsCapacity) {
    PacketRing ring(1024);
    std::vector<std::uint8_t*> held;
    while (std::uint8_t* p = ring.reserve(120)) held.push_back(p);  // 128-byte rooms
    EXPECT_EQ(held.size(), 8u);
    EXPECT_EQ(ring.used(), 1024u);
    // Even an empty payload needs its header, room(0) = 8, so a full ring refuses it.
    EXPECT_EQ(ring.reserve(0), nullptr);
    EXPECT_EQ(ring.reserve(1025), nullptr);

    ring.release(held[0]);
    EXPECT_NE(ring.reserve(120), nullptr) << "the freed oldest room is reused";
    EXPECT_EQ(ring.reserve(0), nullptr);
}

TEST(PacketRing, OutOfOrderReleaseReclaimsOnlyFromTheOldest) {
    PacketRing ring(1024);
    std::uint8_t* a = ring.reserve(500);
    std::uint8_t* b = ring.reserve(400);
    ASSERT_TRUE(a && b);
    ring.release(b);
    // room(500) = 512 and room(400) = 408, so 920 bytes still count as used.
    EXPECT_EQ(ring.used(), room(500) + room(400)) << "b waits behind a";
    // Needs 208 bytes, but only 104 are left at the end.
    EXPECT_EQ(ring.reserve(200), nullptr);
    ring.release(a);
    EXPECT_EQ(ring.used(), 0u);
    EXPECT_NE(ring.reserve(1016), nullptr) << "an empty ring gives its whole length";
}

TEST(PacketRing, WrapsWhenTheEndIsTooShort) {
    PacketRing ring(1024);
    std::uint8_t* a = ring.reserve(400);  // [0, 408)
    std::uint8_t* b = ring.reserve(400);  // [408, 816)
    ASSERT_TRUE(a && b);
    ring.release(a);
    // 208 bytes left at the end, 408 free at the start.
    std::uint8_t* c = ring.reserve(300);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(c, b) << "placed at the start";
    // room(300) = 312 exceeds the 208 bytes at the end, so those are skipped and count as used:
    // 408 + 208 + 312 = 928.
    EXPECT_EQ(ring.used(), room(400) + (1024 - 816) + room(300));
    EXPECT_EQ(ring.reserve(100), nullptr) << "only 408 - 312 = 96 bytes between c and b";
    // room(88) = 96 fills the gap exactly; room(100) = 112 was too large.
    EXPECT_NE(ring.reserve(88), nullptr);
}

TEST(PacketRing, TakeKeepsReservationOrder) {
    PacketRing ring(1024);
    std::uint8_t* a = ring.reserve(10);
    std::uint8_t* b = ring.reserve(20);
    std::uint32_t size = 0;
    ring.commit(b);
    EXPECT_EQ(ring.take(&size), nullptr) << "a is reserved but not committed";
    ring.commit(a);
    EXPECT_EQ(ring.take(&size), a);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(ring.take(&size), b);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(ring.take(&size), nullptr);
    EXPECT_EQ(PacketRing::size_of(b), 20u);
}

// Seeded random traffic against a FIFO model: every taken packet is the next
// one committed, with its bytes intact, and the ring never claims more than
// its capacity.
TEST(PacketRing, RandomTrafficKeepsOrderAndBytes) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        PacketRing ring(16384);
        std::deque<std::pair<std::uint32_t, std::uint32_t>> committed;  // (tag, size)
        std::vector<std::uint8_t*> taken;
        std::uint32_t tag = 0;
        for (int step = 0; step < 20000; ++step) {
            const int action = static_cast<int>(rng() % 3);
            if (action == 0) {
                const std::uint32_t size = rng() % 3000;
                std::uint8_t* p = ring.reserve(size);
                // A full ring is a normal outcome; the tag stays unchanged, so the model keeps in
                // step.
                if (!p) continue;
                // Neighbouring tags start at different values, 31 for tag 1 and 62 for tag 2, so
                // swapped packets are noticed.
                for (std::uint32_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(tag * 31 + i);
                ring.commit(p);
                committed.emplace_back(tag++, size);
            } else if (action == 1) {
                std::uint32_t size = 0;
                std::uint8_t* p = ring.take(&size);
                // Each reservation is committed within its own step, so take may return null only
                // when the model is empty.
                if (committed.empty()) {
                    ASSERT_EQ(p, nullptr);
                    continue;
                }
                ASSERT_NE(p, nullptr);
                const auto [want_tag, want_size] = committed.front();
                committed.pop_front();
                ASSERT_EQ(size, want_size);
                for (std::uint32_t i = 0; i < size; ++i) {
                    ASSERT_EQ(p[i], static_cast<std::uint8_t>(want_tag * 31 + i)) << "byte " << i;
                }
                taken.push_back(p);
            } else if (!taken.empty()) {
                // A random pick makes rooms wait behind older ones; erasing the pointer keeps it
                // from being released twice.
                const std::size_t i = rng() % taken.size();
                ring.release(taken[i]);
                taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
            }
            ASSERT_LE(ring.used(), ring.capacity());
        }
        std::uint32_t size;
        while (std::uint8_t* p = ring.take(&size)) taken.push_back(p);
        for (std::uint8_t* p : taken) ring.release(p);
        EXPECT_EQ(ring.used(), 0u);
    }
}

}  // namespace
}  // namespace quorvel::tun_driver
