/*
 * Builds a list of example UI states, each as a file name with its JSON text. A scenario combines
 * a Config with an optional Session around a fake node whose view is filled in by hand, and
 * snapshot() sends both through build_ui_state and serialize_ui_state. Ids, times and the data
 * folder are constants, so the same code gives the same text on each run. A change to a scenario
 * or to the snapshot code changes the text that the committed files are compared with.
 */
#include "src/main/tests/state_fixtures.hpp"

#include "src/main/snapshot.hpp"
#include "src/main/tests/fakes.hpp"

namespace quorvel::testing {
namespace {

// Valid IPv4 text is a precondition; the result is dereferenced at once.
Ipv4 ip(const char* text) { return *wire::parse_ipv4_strict(text); }

// Takes the values in PeerView's field order. A peer reached through the host has link false and
// no path, and its latency then depends on host_rtt.
PeerView peer(std::uint8_t id, std::string name, const char* addr, bool online, bool is_host,
              std::optional<std::uint32_t> host_rtt, bool link, std::optional<PathInfo> path) {
    return PeerView{test_id(id), std::move(name), ip(addr), online, is_host, host_rtt, link, path};
}

// A fixed data folder text, so the files do not depend on where they were made.
constexpr const char* DATA_DIR = "/home/anna/.local/share/Quorvel";

// Puts the session into a short-lived App of its own, so scenarios share no state and the returned
// text depends on the arguments alone. Without a session the JSON holds null in its place.
std::string snapshot(const Config& config, std::optional<std::string> lang, std::optional<std::string> theme,
                     std::optional<Session> session) {
    App app(DATA_DIR, std::move(lang), std::move(theme), config);
    app.session = std::move(session);
    return serialize_ui_state(build_ui_state(app));
}

SavedNetwork hosted() {
    return SavedNetwork{Role::Host, "LAN-Party", test_id(1).to_string(), std::nullopt,
                        {KnownMember{test_id(2).to_string(), "Bea", ip("10.77.0.2")},
                         KnownMember{test_id(3).to_string(), "Carl", ip("10.77.0.3")}},
                        1766300000};
}

// The number picks the host's test id, from which the snapshot derives both host_id and the invite
// code. The member list is empty, so member_count is 0.
SavedNetwork joined(std::uint8_t host, std::string name, std::optional<Ipv4> my_ip) {
    return SavedNetwork{Role::Member, std::move(name), test_id(host).to_string(), my_ip, {}, 1766200000};
}

// The node gets a journal of its own that the caller does not see. Peers are the last argument
// here but the third field of NodeView, so keep the order in mind when adding one.
std::shared_ptr<FakeNode> node(NodeStatus status, std::string text, std::string network, std::optional<Ipv4> my_ip,
                               std::vector<PeerView> peers) {
    auto n = std::make_shared<FakeNode>(std::make_shared<Journal>());
    n->state = NodeView{status, std::move(text), std::move(peers), std::move(network), my_ip};
    return n;
}

}  // namespace

// A node lists the others, never itself (MeshNode::view): a host its members, a member the host and the
// other members.
std::vector<StateFixture> build_state_fixtures() {
    std::vector<StateFixture> out;
    // 30 ms falls within the limit of 50 for good quality.
    const PathInfo direct30{30, PathKind::Direct};

    // The barest state: no user name, no saved networks and no session.
    out.push_back({"state-welcome.json", snapshot(Config{}, std::nullopt, std::nullopt, std::nullopt)});

    out.push_back({"state-named.json", snapshot(Config{"Anna", "", {}}, "de", "light", std::nullopt)});

    // Four kinds of saved entry: hosted, joined with an address, joined with neither name nor
    // address, and one with an unreadable host id, which gets a null code.
    Config saved{"Anna", "", {hosted(), joined(9, "Bei Dora", ip("10.77.0.7")), joined(10, "", std::nullopt),
                             SavedNetwork{Role::Member, "Kaputt", "not-an-id", std::nullopt, {}, 0}}};
    out.push_back({"state-saved-networks.json", snapshot(saved, std::nullopt, "dark", std::nullopt)});

    // Shared by the three German host scenarios; snapshot() takes it by const reference, so one
    // cannot change it for the next.
    Config host_cfg{"Anna", "", {hosted()}};
    out.push_back({"state-host-starting.json",
                   snapshot(host_cfg, std::nullopt, std::nullopt,
                            Session{Role::Host, test_id(1),
                                    node(NodeStatus::Starting, "Wird gestartet …", "LAN-Party", std::nullopt, {})})});

    // The peers are listed unsorted and come out as Bea, Carl, Emil, Dora: online first, then by
    // address. Bea is good at 30 ms and Carl ok at 75 over the relay. Emil is online without a
    // link, which on a host means no path and pending, because a host has nobody to go through.
    out.push_back(
        {"state-host-online.json",
         snapshot(host_cfg, std::nullopt, std::nullopt,
                  Session{Role::Host, test_id(1),
                          node(NodeStatus::Online, "Bereit – Freunde können jetzt beitreten", "LAN-Party",
                               ip("10.77.0.1"),
                               {
                                   peer(3, "Carl", "10.77.0.3", true, false, std::nullopt, true,
                                        PathInfo{75, PathKind::Relay}),
                                   peer(4, "Dora", "10.77.0.10", false, false, std::nullopt, false, std::nullopt),
                                   peer(2, "Bea", "10.77.0.2", true, false, std::nullopt, true, direct30),
                                   peer(5, "Emil", "10.77.0.4", true, false, std::nullopt, false, std::nullopt),
                               })})});

    // After a rejection the network name remains while address and peers are absent.
    out.push_back({"state-host-rejected.json",
                   snapshot(host_cfg, std::nullopt, std::nullopt,
                            Session{Role::Host, test_id(1),
                                    node(NodeStatus::Rejected,
                                         "Netzwerkkarte konnte nicht eingerichtet werden: ip: RTNETLINK answers: "
                                         "Operation not permitted",
                                         "LAN-Party", std::nullopt, {})})});

    Config member_cfg{"Bea", "", {joined(1, "LAN-Party", ip("10.77.0.2"))}};
    out.push_back({"state-member-connecting.json",
                   snapshot(member_cfg, std::nullopt, std::nullopt,
                            Session{Role::Member, test_id(1),
                                    node(NodeStatus::Connecting, "Verbinde mit dem Host …", "LAN-Party",
                                         std::nullopt, {})})});

    out.push_back({"state-member-waiting.json",
                   snapshot(member_cfg, std::nullopt, std::nullopt,
                            Session{Role::Member, test_id(1),
                                    node(NodeStatus::Waiting, "Warte auf den Host … (ist sein Quorvel gestartet?)",
                                         "LAN-Party", std::nullopt, {})})});

    // The host link gives an own time of 30. Carl has no link, so he gets 40 + 30 = 70 via the
    // host, which is ok. Dora's own link counts with 51 and is ok; her reported 20 is ignored.
    // Emil has no reported time and stays pending. Finn is bad at 120 over the relay. Gina is
    // offline in spite of her link and path. The host's empty name is shown as "Host".
    out.push_back(
        {"state-member-with-peers.json",
         snapshot(member_cfg, std::nullopt, std::nullopt,
                  Session{Role::Member, test_id(1),
                          node(NodeStatus::Online, "Verbunden", "LAN-Party", ip("10.77.0.2"),
                               {
                                   peer(3, "Carl", "10.77.0.3", true, false, 40u, false, std::nullopt),
                                   peer(1, "", "10.77.0.1", true, true, 0u, true, direct30),
                                   peer(4, "Dora", "10.77.0.4", true, false, 20u, true, PathInfo{51, PathKind::Direct}),
                                   peer(5, "Emil", "10.77.0.5", true, false, std::nullopt, false, std::nullopt),
                                   peer(6, "Finn", "10.77.0.6", true, false, 80u, true, PathInfo{120, PathKind::Relay}),
                                   peer(7, "Gina", "10.77.0.7", false, false, 10u, true, direct30),
                               })})});

    // The session's network name is empty here, while the saved entry still says LAN-Party.
    out.push_back({"state-member-rejected.json",
                   snapshot(member_cfg, std::nullopt, std::nullopt,
                            Session{Role::Member, test_id(1),
                                    node(NodeStatus::Rejected, "Netzwerk ist voll", "", std::nullopt, {})})});

    // The status text has to be written in English by hand, because the fake node returns fixed
    // text whatever language is set.
    out.push_back(
        {"state-english-host-online.json",
         snapshot(Config{"Anna", "", {hosted()}}, "en", "dark",
                  Session{Role::Host, test_id(1),
                          node(NodeStatus::Online, "Ready – friends can join now", "LAN-Party", ip("10.77.0.1"),
                               {peer(2, "Bea", "10.77.0.2", true, false, std::nullopt, true, direct30)})})});
    return out;
}

}  // namespace quorvel::testing
