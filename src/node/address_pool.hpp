#pragma once
// How the host picks a member's virtual address.

#include "src/wire/ipv4.hpp"

#include <optional>
#include <set>

namespace quorvel {

// `own`: the address the member already holds (its entry or its pending
// reservation); `taken`: every address held or reserved by anyone else.
// Gives `own` when present; else `want` when it is a free member address
// (10.77.0.2-254); else the lowest free one; none when all 253 are taken.
std::optional<wire::Ipv4> choose_member_address(const std::optional<wire::Ipv4>& own,
                                                const std::set<wire::Ipv4>& taken,
                                                const std::optional<wire::Ipv4>& want);

}  // namespace quorvel
