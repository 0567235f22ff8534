/*
 * Feeds hand-made peers and fake nodes through the snapshot code and compares rows, state and JSON
 * text with fixed expectations. next_peer_row works out latency, path and quality for one peer.
 * build_ui_state reads config and session from the App, takes the node's own time from its link to
 * the host and sorts the rows, and serialize_ui_state turns the result into text. A test therefore
 * has to fill the node's state and the App's session before it builds.
 */
#include "src/main/names.hpp"
#include "src/main/snapshot.hpp"
#include "src/main/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::Fixture;
using testing::test_id;

// Needs valid IPv4 text, since the result is used without a check.
Ipv4 ip(const char* text) { return *wire::parse_ipv4_strict(text); }

// host_rtt is the time the host reported for this peer, while path carries the time and kind of
// the node's own link. link can be true with no path, which stands for a link that has not
// selected one yet.
PeerView peer(std::uint8_t id, const char* addr, bool online, bool is_host, std::optional<std::uint32_t> host_rtt,
              bool link, std::optional<PathInfo> path, std::string name = "p") {
    return PeerView{test_id(id), std::move(name), ip(addr), online, is_host, host_rtt, link, path};
}

TEST(PeerRow, PathLatencyAndQualityRules) {
    const PathInfo direct{20, PathKind::Direct};
    const PathInfo relay{70, PathKind::Relay};
    struct Case {
        const char* name;
        PeerView peer;
        bool node_is_member;
        // An input: this node's own time to the host. The next field is the latency expected in
        // the row.
        std::optional<std::uint32_t> own_rtt;
        std::optional<std::uint32_t> rtt;
        const char* path;
        const char* quality;
    };
    // Offline wins over everything else. Next comes the node's own link: its path gives time and
    // kind, and without a path the row stays pending even though 5 and 10 could be added. Without
    // a link, a member reaches other members via the host and adds both times, 40 + 11 = 51; if
    // one is absent there is no sum. The host's own entry never goes via the host. Quality is good
    // up to 50 ms, ok up to 90 and bad above. 4294967000 + 1000 stops at the 32-bit maximum, where
    // wrapping would give 704.
    const std::vector<Case> cases{
        {"offline ignores link and times", peer(2, "10.77.0.2", false, false, 5u, true, direct), true, 10u, std::nullopt, "none", "offline"},
        {"direct link", peer(2, "10.77.0.2", true, false, std::nullopt, true, direct), false, std::nullopt, 20u, "direct", "good"},
        {"relay link", peer(2, "10.77.0.2", true, false, std::nullopt, true, relay), false, std::nullopt, 70u, "relay", "ok"},
        {"link without a selected path", peer(2, "10.77.0.2", true, false, 5u, true, std::nullopt), true, 10u, std::nullopt, "none", "pending"},
        {"member via host, both times known", peer(3, "10.77.0.3", true, false, 40u, false, std::nullopt), true, 11u, 51u, "via-host", "ok"},
        {"member via host, host gave no time", peer(3, "10.77.0.3", true, false, std::nullopt, false, std::nullopt), true, 11u, std::nullopt, "via-host", "pending"},
        {"member via host, no own time", peer(3, "10.77.0.3", true, false, 40u, false, std::nullopt), true, std::nullopt, std::nullopt, "via-host", "pending"},
        {"sum saturates", peer(3, "10.77.0.3", true, false, 4294967000u, false, std::nullopt), true, 1000u, 4294967295u, "via-host", "bad"},
        {"on the host, member without link", peer(3, "10.77.0.3", true, false, std::nullopt, false, std::nullopt), false, std::nullopt, std::nullopt, "none", "pending"},
        {"host entry without link", peer(1, "10.77.0.1", true, true, 0u, false, std::nullopt), true, 11u, std::nullopt, "none", "pending"},
        {"0 ms good", peer(2, "10.77.0.2", true, false, {}, true, PathInfo{0, PathKind::Direct}), false, {}, 0u, "direct", "good"},
        {"50 ms good", peer(2, "10.77.0.2", true, false, {}, true, PathInfo{50, PathKind::Direct}), false, {}, 50u, "direct", "good"},
        {"51 ms ok", peer(2, "10.77.0.2", true, false, {}, true, PathInfo{51, PathKind::Direct}), false, {}, 51u, "direct", "ok"},
        {"90 ms ok", peer(2, "10.77.0.2", true, false, {}, true, PathInfo{90, PathKind::Direct}), false, {}, 90u, "direct", "ok"},
        {"91 ms bad", peer(2, "10.77.0.2", true, false, {}, true, PathInfo{91, PathKind::Direct}), false, {}, 91u, "direct", "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = next_peer_row(c.peer, c.node_is_member, c.own_rtt);
        EXPECT_EQ(row.rtt_ms, c.rtt);
        EXPECT_EQ(row.path, c.path);
        EXPECT_EQ(row.quality, c.quality);
    }
    // Checked apart from the table, which does not compare names: a host with an empty name is
    // shown as "Host".
    EXPECT_EQ(next_peer_row(peer(1, "10.77.0.1", true, true, 0u, false, {}, ""), true, {}).name, "Host");
}

TEST(Snapshot, RowsSortedAndOwnTimeTakenFromTheHostLink) {
    Fixture f;
    auto node = std::make_shared<testing::FakeNode>(f.journal);
    node->state.status = NodeStatus::Online;
    node->state.status_text = "Verbunden";
    node->state.network_name = "LAN";
    node->state.my_ip = ip("10.77.0.3");
    node->state.peers = {
        peer(5, "10.77.0.10", false, false, std::nullopt, false, std::nullopt, "off-10"),
        peer(4, "10.77.0.10", true, false, 30u, false, std::nullopt, "on-10"),
        peer(3, "10.77.0.2", true, false, std::nullopt, false, std::nullopt, "on-2"),
        peer(6, "10.77.0.4", false, false, std::nullopt, false, std::nullopt, "off-4"),
        peer(1, "10.77.0.1", true, true, 0u, true, PathInfo{25, PathKind::Relay}, ""),
    };
    // The role matters: as a member, the node adds its own time to the host's report for peers it
    // has no link to.
    f.app->session = Session{Role::Member, test_id(1), node};
    auto state = build_ui_state(*f.app);
    ASSERT_TRUE(state.session);
    std::vector<std::string> names;
    // The names differ from row to row, so their order shows the order of the rows.
    for (const auto& r : state.session->peers) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "on-2", "on-10", "off-4", "off-10"}));
    EXPECT_EQ(state.session->peers[2].rtt_ms, 55u);  // 30 from the host's report + 25 own
    EXPECT_EQ(state.session->status, "online");
    EXPECT_EQ(state.session->code, invite_code(test_id(1)));
    EXPECT_EQ(state.session->host_id, test_id(1).to_string());
}

TEST(Snapshot, SavedNetworksAndTheJsonForm) {
    // One hosted network with a stored address, one joined network without an address, and one
    // whose host id cannot be read.
    Config c{"Anna", std::string(64, 'a'),
             {SavedNetwork{Role::Host, "H", test_id(1).to_string(), ip("10.77.0.9"),
                           {KnownMember{"x", "y", ip("10.77.0.2")}}, 3},
              SavedNetwork{Role::Member, "M", test_id(2).to_string(), std::nullopt, {}, 0},
              SavedNetwork{Role::Member, "Bad", "not-an-id", ip("10.77.0.4"), {}, 0}}};
    Fixture f(c);
    auto json = serialize_ui_state(build_ui_state(*f.app));
    // Goes into the expected JSON unescaped, so the temporary path must not contain characters
    // that JSON escapes.
    const std::string dir = f.dir.path().string();
    const std::string expected =
        R"({"version":"0.3.2","lang":null,"theme":null,"name":"Anna","data_dir":")" + dir + R"(","recent":[)"
        R"({"host_id":")" + test_id(1).to_string() + R"(","role":"host","name":"H","my_ip":"10.77.0.1","code":")" +
        invite_code(test_id(1)) + R"(","member_count":1},)"
        R"({"host_id":")" + test_id(2).to_string() + R"(","role":"member","name":"M","my_ip":null,"code":")" +
        invite_code(test_id(2)) + R"(","member_count":0},)"
        R"({"host_id":"not-an-id","role":"member","name":"Bad","my_ip":"10.77.0.4","code":null,"member_count":0}],)"
        R"("session":null})";
    EXPECT_EQ(json, expected);
    EXPECT_EQ(json.find("aaaaaaaa"), std::string::npos);  // the secret key never reaches the page
}

TEST(Snapshot, RunningNetworkWithoutAddressAndEmptySettings) {
    Fixture f;
    auto node = std::make_shared<testing::FakeNode>(f.journal);
    // Status, name, address and peers keep the fake's initial values; the checks below expect
    // those to read as starting, empty text, null and an empty list.
    node->state.status_text = "Wird gestartet …";
    f.app->session = Session{Role::Host, test_id(1), node};
    auto json = serialize_ui_state(build_ui_state(*f.app));
    // Fragments are compared here, so the folder and the version do not matter. No saved networks
    // gives an empty list, not null.
    EXPECT_NE(json.find(R"("recent":[],"session":{"role":"host","host_id":")"), std::string::npos);
    EXPECT_NE(json.find(R"("status":"starting","status_text":"Wird gestartet …","network_name":"","my_ip":null,"peers":[]})"),
              std::string::npos) << json;
    EXPECT_NE(json.find(R"("name":"",)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
