#pragma once
// Where a packet that local programs sent into the adapter goes.

#include "src/wire/ipv4.hpp"

#include <cstdint>
#include <span>

namespace quorvel {

struct OutgoingRoute {
    enum class Kind {
        Drop,       // nobody
        EveryPeer,  // a copy to every online peer
        Owner,      // the peer that owns `destination`
    };
    Kind kind = Kind::Drop;
    wire::Ipv4 destination;
};

// Pure. Broadcasts and multicasts go to every peer except IGMP, mDNS
// (224.0.0.251), LLMNR (224.0.0.252), SSDP (239.255.255.250) and UDP to the
// NetBIOS ports 137 and 138; unicasts inside 10.77.0.0/24 go to their owner;
// anything else, and anything that is not IPv4 of at least 20 bytes, is
// dropped.
OutgoingRoute route_outgoing(std::span<const std::uint8_t> packet);

// Pure. Whether the system itself may answer `packet`, written into the
// adapter, before that write returns: an IPv4 echo request, any TCP segment
// (a SYN-ACK, an ACK, a reset), or a later fragment that may complete one. A
// UDP datagram is answered, if at all, by a program that must wake first.
bool answered_by_system(std::span<const std::uint8_t> packet);

}  // namespace quorvel
