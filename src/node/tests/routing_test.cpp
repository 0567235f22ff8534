/*
 * Builds small raw IPv4 packets by hand and checks two routing decisions against tables of named
 * cases: where a packet leaving the adapter goes, and whether the system itself would answer a
 * packet written into it. Both tests share one packet builder and alter single header bytes for
 * the cases it can't express.
 */
#include "src/node/routing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills in just the header bytes these tests need; the length, checksum and source fields stay
// zero. By default 8 bytes follow the header, so an `ihl` of 5 gives 5 * 4 + 8 = 28 bytes.
Bytes packet(std::array<std::uint8_t, 4> dst, std::uint8_t proto, std::optional<std::uint16_t> port = {},
             std::uint8_t ihl = 5, std::size_t size = 0) {
    Bytes p(size ? size : std::size_t(ihl) * 4 + 8, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    p[9] = proto;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    // The destination port is bytes 2 and 3 after the IP header, high byte first: 27015 becomes
    // 0x69, 0x87. A port that would not fit is left out instead of being written past the end.
    if (port && std::size_t(ihl) * 4 + 4 <= p.size()) {
        p[ihl * 4 + 2] = static_cast<std::uint8_t>(*port >> 8);
        p[ihl * 4 + 3] = static_cast<std::uint8_t>(*port);
    }
    return p;
}

TEST(RouteOutgoing, WhichPacketsGoWhere) {
    using K = OutgoingRoute::Kind;
    struct Case {
        const char* name;
        Bytes p;
        K kind;
    };
    Bytes v6 = packet({10, 77, 0, 2}, 17);
    v6[0] = 0x60;
    // Some cases differ in one property, such as port 137 over UDP and over TCP. In the 62-byte
    // case the header takes 15 * 4 = 60 bytes, so the port would end at byte 64.
    const std::vector<Case> cases{
        {"broadcast to a game port", packet({10, 77, 0, 255}, 17, 27015), K::EveryPeer},
        {"limited broadcast", packet({255, 255, 255, 255}, 17, 4000), K::EveryPeer},
        {"multicast group", packet({239, 1, 2, 3}, 17, 5000), K::EveryPeer},
        {"all-hosts multicast, not IGMP", packet({224, 0, 0, 1}, 1), K::EveryPeer},
        {"NetBIOS name", packet({10, 77, 0, 255}, 17, 137), K::Drop},
        {"NetBIOS datagram", packet({255, 255, 255, 255}, 17, 138), K::Drop},
        {"TCP to port 137 broadcast is carried", packet({10, 77, 0, 255}, 6, 137), K::EveryPeer},
        {"IGMP", packet({224, 0, 0, 22}, 2), K::Drop},
        {"mDNS", packet({224, 0, 0, 251}, 17, 5353), K::Drop},
        {"LLMNR", packet({224, 0, 0, 252}, 17, 5355), K::Drop},
        {"SSDP", packet({239, 255, 255, 250}, 17, 1900), K::Drop},
        {"header says 60 bytes, packet 62: port not read", packet({10, 77, 0, 255}, 17, std::nullopt, 15, 62),
         K::EveryPeer},
        {"unicast member", packet({10, 77, 0, 7}, 17, 80), K::Owner},
        {"subnet address 0", packet({10, 77, 0, 0}, 17, 80), K::Owner},
        {"outside the subnet", packet({192, 168, 1, 1}, 17, 80), K::Drop},
        {"IPv6", v6, K::Drop},
        {"19 bytes", Bytes(19, 0x45), K::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_outgoing(c.p).kind, c.kind);
    }
    EXPECT_EQ(route_outgoing(packet({10, 77, 0, 7}, 17, 80)).destination.to_string(), "10.77.0.7");
}

TEST(AnsweredBySystem, EchoRequestsTcpAndLaterFragmentsOnly) {
    auto icmp = [](std::uint8_t type, std::uint8_t ihl = 5) {
        Bytes p = packet({10, 77, 0, 2}, 1, std::nullopt, ihl);
        p[std::size_t(ihl) * 4] = type;
        return p;
    };
    // The offset counts units of 8 bytes: 0x00b9 is 185, or byte 1480. 0x2000 sets the
    // more-fragments flag and leaves the offset zero, which marks a first fragment.
    auto fragment = [](Bytes p, std::uint16_t offset) {
        p[6] = static_cast<std::uint8_t>(offset >> 8);
        p[7] = static_cast<std::uint8_t>(offset);
        return p;
    };
    Bytes v6 = packet({10, 77, 0, 2}, 6);
    v6[0] = 0x60;
    struct Case {
        const char* name;
        Bytes p;
        bool answered;
    };
    const std::vector<Case> cases{
        {"echo request", icmp(8), true},
        {"echo request behind options", icmp(8, 6), true},
        {"echo reply", icmp(0), false},
        {"port unreachable", icmp(3), false},
        {"TCP segment", packet({10, 77, 0, 2}, 6, 80), true},
        {"UDP datagram", packet({10, 77, 0, 2}, 17, 27015), false},
        {"later fragment of an echo request", fragment(icmp(0), 0x00b9), true},
        {"first fragment of a reply (more-fragments flag only)", fragment(icmp(0), 0x2000), false},
        {"later fragment of a UDP datagram", fragment(packet({10, 77, 0, 2}, 17, 27015), 0x00b9), false},
        {"ICMP header past the end", packet({10, 77, 0, 2}, 1, std::nullopt, 5, 20), false},
        {"IPv6", v6, false},
        {"19 bytes", Bytes(19, 0x45), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answered_by_system(c.p), c.answered);
    }
}

}  // namespace
}  // namespace quorvel
