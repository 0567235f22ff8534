/*
 * Checks which commands the host configuration issues, in what order, and which of their failures
 * count, without changing the machine. A fake runner takes the place of run_command: it keeps the
 * command lines and fails chosen ones, and the tests compare the lines and the returned error.
 */
#include "src/lang/lang.hpp"
#include "src/tun/host_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::tun {
namespace {

// Records each command as one line and fails those whose line contains `fail_on`.
struct FakeRunner {
    std::vector<std::string> lines;
    std::vector<std::string> fail_on;

    // The returned function points back to this object, which must outlive it. A command is
    // recorded before it is failed, so failed attempts are counted in `lines` too.
    CommandRunner runner() {
        return [this](const std::filesystem::path& program, const std::vector<std::string>& args)
                   -> std::expected<void, TunError> {
            std::string line = program.string();
            for (const std::string& a : args) line += " " + a;
            lines.push_back(line);
            for (const std::string& f : fail_on) {
                if (line.find(f) != std::string::npos) {
                    return std::unexpected(TunError{program.filename().string() + " meldet: RTNETLINK answers: File exists", {}, 0});
                }
            }
            return {};
        };
    }
};

const auto ip5 = boost::asio::ip::make_address_v4("10.77.0.5");

TEST(SetIp, CommandsInOrderAndTheRuleBeforeReturning) {
    FakeRunner fake;
    ASSERT_TRUE(set_ip("Quorvel", ip5, fake.runner()));
    ASSERT_EQ(fake.lines.size(), 5u);
    EXPECT_EQ(fake.lines[0], "/usr/sbin/ip -4 address flush dev Quorvel");
    EXPECT_EQ(fake.lines[1], "/usr/sbin/ip address replace 10.77.0.5/24 dev Quorvel");
    EXPECT_EQ(fake.lines[2], "/usr/sbin/ip link set dev Quorvel mtu 1280");
    EXPECT_EQ(fake.lines[3], "/usr/sbin/ip route replace 255.255.255.255/32 dev Quorvel");
    EXPECT_EQ(fake.lines[4].rfind("/usr/sbin/nft add table inet quorvel; delete table inet quorvel; table inet quorvel {", 0), 0u);
    EXPECT_NE(fake.lines[4].find("iifname \"Quorvel\" ip saddr 10.77.0.0/24 accept"), std::string::npos);
}

TEST(SetIp, AddressFailureInBothLanguagesStopsThere) {
    for (bool english : {false, true}) {
        set_english(english);
        // "replace" first matches the second command, the one that sets the address.
        FakeRunner fake{{}, {"replace"}};
        auto r = set_ip("Quorvel", ip5, fake.runner());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string(english ? "The IP address couldn’t be set" : "IP-Adresse konnte nicht gesetzt werden") +
                                        ": ip meldet: RTNETLINK answers: File exists");
        EXPECT_EQ(fake.lines.size(), 2u) << "no MTU and no rule after a failed address";
    }
    set_english(false);
}

// The three patterns hit the third, fourth and fifth command; all five still run.
TEST(SetIp, MtuRouteAndRuleFailuresAreNotErrors) {
    FakeRunner fake{{}, {"mtu", "route", "nft"}};
    EXPECT_TRUE(set_ip("Quorvel", ip5, fake.runner()));
    EXPECT_EQ(fake.lines.size(), 5u);
}

// When the delete fails, a list command decides. If that fails as well, there is no table and
// nothing is left to remove; if it succeeds, the table is still there and the delete's error is
// returned.
TEST(RemoveFirewallRule, AbsentTableCountsAsRemoved) {
    FakeRunner absent{{}, {"delete", "list"}};
    EXPECT_TRUE(remove_firewall_rule(absent.runner()));

    FakeRunner stuck{{}, {"delete"}};
    auto r = remove_firewall_rule(stuck.runner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "nft meldet: RTNETLINK answers: File exists");
    EXPECT_EQ(stuck.lines.back(), "/usr/sbin/nft list table inet quorvel");
}

}  // namespace
}  // namespace quorvel::tun
