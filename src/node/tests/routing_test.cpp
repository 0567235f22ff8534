#include "src/node/routing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::array<std::uint8_t, 4> dst, std::uint8_t proto, std::optional<std::uint16_t> port = {},
             std::uint8_t ihl = 5, std::size_t size = 0) {
    Bytes p(size ? size : std::size_t(ihl) * 4 + 8, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    p[9] = proto;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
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

}  // namespace
}  // namespace quorvel
