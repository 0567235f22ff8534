/*
 * Reads raw IPv4 header bytes to answer two questions: which peers get a packet that came from the
 * adapter, and whether the system may reply to a packet before the write into the adapter returns.
 * Both functions check size and version before reading further and keep no state, so threads may
 * call them at the same time.
 */
#include "src/node/routing.hpp"

#include "src/node/datagram.hpp"
#include "src/node/subnet.hpp"

namespace quorvel {
namespace {
// Fixed by protocol.
constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t PROTO_IGMP = 2;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;
const wire::Ipv4 MDNS{wire::Ipv4::bytes_type{224, 0, 0, 251}};
const wire::Ipv4 LLMNR{wire::Ipv4::bytes_type{224, 0, 0, 252}};
const wire::Ipv4 SSDP{wire::Ipv4::bytes_type{239, 255, 255, 250}};
constexpr std::uint16_t NETBIOS_NAME = 137;
constexpr std::uint16_t NETBIOS_DATAGRAM = 138;

// The header length is taken as written, even below 20.
std::size_t header_length(std::span<const std::uint8_t> p) { return std::size_t(p[0] & 0x0f) * 4; }
}  // namespace

OutgoingRoute route_outgoing(std::span<const std::uint8_t> p) {
    if (p.size() < MIN_IPV4_PACKET || (p[0] >> 4) != 4) return {};
    const wire::Ipv4 dst(wire::Ipv4::bytes_type{p[16], p[17], p[18], p[19]});
    const std::uint8_t proto = p[9];
    if (dst == LIMITED_BROADCAST || is_multicast(dst) || dst == SUBNET_BROADCAST) {
        if (proto == PROTO_IGMP || dst == MDNS || dst == LLMNR || dst == SSDP) return {};
        if (proto == PROTO_UDP) {
            const std::size_t header = header_length(p);
            if (header + 4 <= p.size()) {
                const std::uint16_t port = static_cast<std::uint16_t>((p[header + 2] << 8) | p[header + 3]);
                if (port == NETBIOS_NAME || port == NETBIOS_DATAGRAM) return {};
            }
        }
        return {OutgoingRoute::Kind::EveryPeer, dst};
    }
    if (in_subnet(dst)) return {OutgoingRoute::Kind::Owner, dst};
    return {};
}

bool answered_by_system(std::span<const std::uint8_t> p) {
    if (p.size() < MIN_IPV4_PACKET || (p[0] >> 4) != 4) return false;
    const std::uint8_t proto = p[9];
    if (proto == PROTO_TCP) return true;
    if (proto != PROTO_ICMP) return false;
    // The low 13 bits of bytes 6 and 7 are the fragment offset. Past offset 0 there is no ICMP
    // header, so no type byte to test.
    const bool later_fragment = (((p[6] & 0x1f) << 8) | p[7]) != 0;
    const std::size_t header = header_length(p);
    return later_fragment || (header < p.size() && p[header] == ICMP_ECHO_REQUEST);
}

}  // namespace quorvel
