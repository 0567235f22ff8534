/*
 * Works on the sets it is given and reserves nothing itself, so the caller must hold its locks
 * until the choice is recorded.
 */
#include "src/node/address_pool.hpp"

#include "src/node/subnet.hpp"

namespace quorvel {

std::optional<wire::Ipv4> choose_member_address(const std::optional<wire::Ipv4>& own,
                                                const std::set<wire::Ipv4>& taken,
                                                const std::optional<wire::Ipv4>& want) {
    // Comes first because host_session puts the member's own address in `taken` too.
    if (own) return own;
    if (want && is_member_address(*want) && !taken.contains(*want)) return want;
    for (int last = FIRST_MEMBER_OCTET; last <= LAST_MEMBER_OCTET; ++last) {
        auto ip = member_address(static_cast<std::uint8_t>(last));
        if (!taken.contains(ip)) return ip;
    }
    return std::nullopt;
}

}  // namespace quorvel
