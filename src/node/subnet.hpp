/*
 * Keeps the subnet's fixed addresses, the tests that classify an address and a builder for member
 * addresses in one place.
 */
#pragma once
// The virtual subnet 10.77.0.0/24.

#include "src/wire/ipv4.hpp"

#include <cstdint>

namespace quorvel {

// Fixed by protocol.
inline const wire::Ipv4 HOST_IP{wire::Ipv4::bytes_type{10, 77, 0, 1}};
inline const wire::Ipv4 SUBNET_BROADCAST{wire::Ipv4::bytes_type{10, 77, 0, 255}};
inline const wire::Ipv4 LIMITED_BROADCAST{wire::Ipv4::bytes_type{255, 255, 255, 255}};
inline constexpr std::uint8_t FIRST_MEMBER_OCTET = 2;
inline constexpr std::uint8_t LAST_MEMBER_OCTET = 254;

// Compares the first three bytes only, so the host's .1 and the broadcast .255 count as inside.
inline bool in_subnet(const wire::Ipv4& ip) {
    auto b = ip.to_bytes();
    return b[0] == 10 && b[1] == 77 && b[2] == 0;
}
// 10.77.0.2 to 10.77.0.254: the addresses a host gives to members.
inline bool is_member_address(const wire::Ipv4& ip) {
    auto b = ip.to_bytes();
    return in_subnet(ip) && b[3] >= FIRST_MEMBER_OCTET && b[3] <= LAST_MEMBER_OCTET;
}
inline bool is_multicast(const wire::Ipv4& ip) {
    auto first = ip.to_bytes()[0];
    return first >= 224 && first <= 239;
}
// Does not check `last`: 1 gives the host's address and 255 the broadcast, which the pool tests
// use as a bad wish.
inline wire::Ipv4 member_address(std::uint8_t last) { return wire::Ipv4(wire::Ipv4::bytes_type{10, 77, 0, last}); }

}  // namespace quorvel
