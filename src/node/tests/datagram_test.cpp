/*
 * Pins down the datagram layer: framing a packet into one whole datagram or up to eight fragments,
 * putting fragments together again, deciding which packets are for this machine, and parsing
 * datagrams relayed by the host. The Reassembler takes the time as an argument, so expiry is
 * stepped through without sleeping. The small builders pattern(), fragment() and ipv4_to() make
 * the input bytes; the tests share no state.
 */
#include "src/node/datagram.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Byte i holds i mod 256. A chunk of 1195 bytes is no multiple of 256, so chunks joined in the
// wrong order would not compare equal.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

struct FrameCase {
    const char* name;
    std::size_t limit;
    bool via_host;
    std::size_t packet;
    std::vector<std::size_t> datagram_sizes;  // empty: dropped
};

TEST(FramePacket, SizesAtTheLimits) {
    // A whole datagram costs 1 byte of header and a fragment 5, so at limit 1200 a chunk is 1195
    // bytes: a packet of 1200 gives 5 + 1195 and 5 + 5, and 8 * 1195 = 9560 is the largest. The
    // via-host prefix takes 5 more, leaving 1190 a chunk. At limit 10 prefix and fragment header
    // leave no room for a chunk, yet 5 + 1 + 4 fits whole.
    const std::array<FrameCase, 9> cases{{
        {"fits whole one below the limit", 1200, false, 1199, {1200}},
        {"at the limit it fragments", 1200, false, 1200, {1200, 10}},
        {"eight full fragments", 1200, false, 9560, std::vector<std::size_t>(8, 1200)},
        {"nine would be needed", 1200, false, 9561, {}},
        {"via host whole", 1200, true, 1194, {1200}},
        {"via host fragments carry 1190", 1200, true, 1195, {1200, 15}},
        {"limit too small for a chunk", 10, true, 5, {}},
        {"tiny limit still takes a tiny packet whole", 10, true, 4, {10}},
        {"empty packet", 1200, false, 0, {1}},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefix = via_host_prefix(wire::Ipv4(wire::Ipv4::bytes_type{10, 77, 0, 5}));
        std::span<const std::uint8_t> p = c.via_host ? std::span<const std::uint8_t>(prefix) : std::span<const std::uint8_t>();
        auto out = frame_packet(c.limit, p, pattern(c.packet), 7);
        std::vector<std::size_t> sizes;
        for (auto& d : out) sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.datagram_sizes);
        for (auto& d : out) {
            EXPECT_LE(d.size(), c.limit);
            if (c.via_host) {
                // Each fragment repeats the prefix, since the host relays datagrams one by one
                // without joining them.
                EXPECT_EQ((Bytes{d.begin(), d.begin() + 5}), (Bytes{2, 10, 77, 0, 5}));
            }
        }
    }
}

TEST(FramePacket, FragmentsReassembleInAnyOrderAndCarryTheirHeader) {
    const Bytes packet = pattern(3000);
    auto frags = frame_packet(1200, {}, packet, 0xabcd);
    // 3000 bytes split into 1195 + 1195 + 610.
    ASSERT_EQ(frags.size(), 3u);
    for (std::size_t i = 0; i < frags.size(); ++i) {
        EXPECT_EQ(frags[i][0], 1);
        EXPECT_EQ(frags[i][1], 0xab);
        EXPECT_EQ(frags[i][2], 0xcd);
        EXPECT_EQ(frags[i][3], i);
        EXPECT_EQ(frags[i][4], 3);
    }
    Reassembler r;
    auto now = Reassembler::Clock::now();
    EXPECT_FALSE(r.handle_fragment(now, frags[2]));
    EXPECT_FALSE(r.handle_fragment(now, frags[0]));
    auto whole = r.handle_fragment(now, frags[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, packet);
    EXPECT_EQ(r.pending(), 0u);
}

// Writes the 5-byte header by hand, id high byte first, so tests can build counts and indexes that
// framing would not produce.
Bytes fragment(std::uint16_t id, std::uint8_t index, std::uint8_t count, Bytes chunk) {
    Bytes d{1, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), index, count};
    d.insert(d.end(), chunk.begin(), chunk.end());
    return d;
}

TEST(Reassembler, MalformedFragmentsAreDropped) {
    const std::array<std::pair<const char*, Bytes>, 4> cases{{
        {"count 0", fragment(1, 0, 0, {1})},
        {"count 9", fragment(1, 0, 9, {1})},
        {"index equal to count", fragment(1, 2, 2, {1})},
        {"no chunk byte", Bytes{1, 0, 1, 0, 1}},
    }};
    for (const auto& [name, d] : cases) {
        SCOPED_TRACE(name);
        Reassembler r;
        EXPECT_FALSE(r.handle_fragment(Reassembler::Clock::now(), d));
        // A refused fragment must not leave an entry behind that waits for the rest.
        EXPECT_EQ(r.pending(), 0u);
    }
    Reassembler r;
    auto single = r.handle_fragment(Reassembler::Clock::now(), fragment(1, 0, 1, {9, 8}));
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, (Bytes{9, 8}));
}

TEST(Reassembler, RepeatsReplaceCountChangesRestartAndOldEntriesExpire) {
    auto t0 = Reassembler::Clock::now();
    {
        Reassembler r;
        EXPECT_FALSE(r.handle_fragment(t0, fragment(5, 0, 2, {1})));
        EXPECT_FALSE(r.handle_fragment(t0, fragment(5, 0, 2, {2})));
        auto p = r.handle_fragment(t0, fragment(5, 1, 2, {3}));
        ASSERT_TRUE(p);
        // The repeated index 0 replaced chunk {1} by {2}.
        EXPECT_EQ(*p, (Bytes{2, 3}));
        EXPECT_FALSE(r.handle_fragment(t0, fragment(5, 1, 2, {3})));  // delivered once only
    }
    {
        Reassembler r;
        EXPECT_FALSE(r.handle_fragment(t0, fragment(6, 0, 3, {1})));
        EXPECT_FALSE(r.handle_fragment(t0, fragment(6, 1, 2, {2})));  // restart with two slots
        auto p = r.handle_fragment(t0, fragment(6, 0, 2, {4}));
        ASSERT_TRUE(p);
        // The count change from 3 to 2 threw away chunk {1}, so index 0 had to arrive again, and
        // its {4} is what ends up here.
        EXPECT_EQ(*p, (Bytes{4, 2}));
    }
    {
        Reassembler r;
        EXPECT_FALSE(r.handle_fragment(t0, fragment(7, 0, 2, {1})));
        EXPECT_FALSE(r.handle_fragment(t0 + 1999ms, fragment(8, 0, 2, {1})));
        // 2 s after the first fragment its entry is gone; the last fragment starts a new one.
        EXPECT_FALSE(r.handle_fragment(t0 + 2s, fragment(7, 1, 2, {2})));
        // Id 8, now 1 ms old, and the new entry for id 7, which holds only index 1.
        EXPECT_EQ(r.pending(), 2u);
    }
}

TEST(Reassembler, ExpiryIsOldestFirstAndRestartsCountAsYoung) {
    const auto t0 = Reassembler::Clock::time_point{} + 1h;
    Reassembler r;
    struct Step {
        const char* name;
        std::chrono::milliseconds at;
        std::uint16_t id;
        std::uint8_t count;
        std::vector<std::uint16_t> pending_after;  // oldest first
    };
    // Ages count from an entry's first fragment or restart. Id 20 dates from 100 ms and is gone at
    // 2100 ms; id 30 from 200 ms, unmoved by its repeat at 1000 ms, goes at 2200 ms; id 10,
    // restarted at 300 ms, goes at 2300 ms.
    const std::array<Step, 8> steps{{
        {"first", 0ms, 10, 3, {10}},
        {"second", 100ms, 20, 2, {10, 20}},
        {"third", 200ms, 30, 2, {10, 20, 30}},
        {"a restart moves to the back", 300ms, 10, 2, {20, 30, 10}},
        {"a repeat with the same count keeps its age", 1000ms, 30, 2, {20, 30, 10}},
        {"the oldest goes first", 2100ms, 40, 2, {30, 10, 40}},
        {"then the next", 2200ms, 50, 2, {10, 40, 50}},
        {"the restarted one lives 2 s from its restart", 2300ms, 60, 2, {40, 50, 60}},
    }};
    for (const auto& s : steps) {
        EXPECT_FALSE(r.handle_fragment(t0 + s.at, fragment(s.id, 0, s.count, {1, 2})));
        EXPECT_EQ(r.pending_ids(), s.pending_after) << s.name;
        EXPECT_EQ(r.pending_bytes(), 2 * s.pending_after.size()) << s.name;
    }
}

TEST(Reassembler, AFloodOfIncompletePacketsHoldsOnlyTheLastTwoSeconds) {
    // 20000 first fragments a second, never completed, ids wrapping: the table
    // keeps what arrived in the last 2 s and nothing older.
    const auto t0 = Reassembler::Clock::time_point{} + 1h;
    constexpr auto gap = 50us;
    // 2 s / 50 us = 40000 entries, fewer than the 65536 ids, so an id comes round again only after
    // its old entry has expired.
    constexpr std::size_t window = REASSEMBLY_LIMIT / gap;
    const Bytes chunk(1000, 0x5a);
    Reassembler r;
    std::size_t max_pending = 0;
    for (std::size_t i = 0; i < 150000; ++i) {
        const auto frag = fragment(static_cast<std::uint16_t>(i), 0, 8, chunk);
        ASSERT_FALSE(r.handle_fragment(t0 + i * gap, frag));
        max_pending = std::max(max_pending, r.pending());
        ASSERT_EQ(r.pending_bytes(), r.pending() * chunk.size());
    }
    EXPECT_EQ(max_pending, window);
    EXPECT_EQ(r.pending(), window);
    // A real packet still gets through behind the flood.
    const auto late = t0 + 150000 * gap;
    // Id 7 is still pending here from i = 131079 (2 * 65536 + 7) with count 8; the count of 2
    // restarts it.
    EXPECT_FALSE(r.handle_fragment(late, fragment(7, 1, 2, {2})));
    auto p = r.handle_fragment(late, fragment(7, 0, 2, {1}));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Bytes{1, 2}));
}

Bytes ipv4_to(std::array<std::uint8_t, 4> dst, std::size_t size = 20, std::uint8_t version = 4) {
    Bytes p(size, 0);
    p[0] = static_cast<std::uint8_t>(version << 4 | 5);
    // The 19-byte case has no full destination field, so writing it would run past the buffer.
    if (size >= 20) std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

TEST(Delivery, OnlyPacketsForThisMachine) {
    const auto mine = wire::Ipv4(wire::Ipv4::bytes_type{10, 77, 0, 3});
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<wire::Ipv4> my_ip;
        bool delivered;
    };
    // The limited broadcast is accepted even before this machine has an address; a unicast needs
    // one to compare with.
    const std::array<Case, 9> cases{{
        {"own address", ipv4_to({10, 77, 0, 3}), mine, true},
        {"subnet broadcast", ipv4_to({10, 77, 0, 255}), mine, true},
        {"multicast", ipv4_to({224, 0, 0, 1}), mine, true},
        {"limited broadcast", ipv4_to({255, 255, 255, 255}), std::nullopt, true},
        {"another member", ipv4_to({10, 77, 0, 4}), mine, false},
        {"another subnet's broadcast", ipv4_to({10, 77, 1, 255}), mine, false},
        {"no own address yet", ipv4_to({10, 77, 0, 3}), std::nullopt, false},
        {"19 bytes", ipv4_to({10, 77, 0, 3}, 19), mine, false},
        {"IPv6", ipv4_to({10, 77, 0, 3}, 40, 6), mine, false},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_for_us(c.packet, c.my_ip), c.delivered);
    }
}

TEST(ViaHost, ParseNeedsHeaderAndInnerByte) {
    // Five header bytes with nothing behind them are refused; the next line has a wrong kind byte.
    EXPECT_FALSE(parse_via_host(Bytes{2, 10, 77, 0, 5}));
    EXPECT_FALSE(parse_via_host(Bytes{0, 10, 77, 0, 5, 0}));
    const Bytes d{2, 10, 77, 0, 5, 0, 42};
    auto v = parse_via_host(d);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->member.to_string(), "10.77.0.5");
    // The inner part keeps its own kind byte, so the host can send it on unchanged.
    EXPECT_EQ((Bytes{v->inner.begin(), v->inner.end()}), (Bytes{0, 42}));
}

}  // namespace
}  // namespace quorvel
