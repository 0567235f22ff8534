/*
 * Checks the choice of a member's address from its own earlier address, the taken ones and a wish,
 * first case by case and then with the pool nearly and wholly full.
 */
#include "src/node/address_pool.hpp"

#include "src/node/subnet.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

wire::Ipv4 ip(std::uint8_t last) { return member_address(last); }

TEST(ChooseMemberAddress, Rules) {
    struct Case {
        const char* name;
        std::optional<wire::Ipv4> own;
        std::set<wire::Ipv4> taken;
        std::optional<wire::Ipv4> want;
        std::optional<wire::Ipv4> chosen;
    };
    // An own address wins even though `taken` lists it. A wish that is taken or no member address
    // falls back to the lowest free one: with 2 and 5 taken, wishing for 5 gives 3.
    const std::vector<Case> cases{
        {"rejoin keeps its address over a free wish", ip(9), {ip(9)}, ip(20), ip(9)},
        {"free wish is granted", {}, {ip(2)}, ip(20), ip(20)},
        {"wish for the host address", {}, {}, HOST_IP, ip(2)},
        {"wish for the broadcast address", {}, {}, ip(255), ip(2)},
        {"wish outside the subnet", {}, {}, wire::Ipv4(wire::Ipv4::bytes_type{10, 77, 1, 5}), ip(2)},
        {"wish held by an offline member", {}, {ip(2), ip(5)}, ip(5), ip(3)},
        {"lowest gap", {}, {ip(2), ip(4)}, {}, ip(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_member_address(c.own, c.taken, c.want), c.chosen);
    }
}

TEST(ChooseMemberAddress, FullAtTwoHundredFiftyThree) {
    std::set<wire::Ipv4> taken;
    // Fills 252 of the 253 addresses, leaving only 254.
    for (int last = 2; last <= 253; ++last) taken.insert(ip(static_cast<std::uint8_t>(last)));
    EXPECT_EQ(choose_member_address({}, taken, {}), ip(254));
    taken.insert(ip(254));
    EXPECT_EQ(choose_member_address({}, taken, ip(100)), std::nullopt);
}

}  // namespace
}  // namespace quorvel
