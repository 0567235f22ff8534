/*
 * Copies the application's state into plain structs and turns those into JSON for the page.
 * build_ui_state gathers the saved networks and the running session under the locks, using
 * next_peer_row to derive what is shown for a peer and sort_peer_rows to order the result. The
 * JSON functions work on that finished copy alone, so they need no lock.
 */
#include "src/main/snapshot.hpp"

#include "src/main/names.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>

namespace quorvel {
namespace {

// Fixed: the host's virtual address.
const Ipv4 HOST_IP = Ipv4({10, 77, 0, 1});

std::string_view status_word(NodeStatus s) {
    switch (s) {
    case NodeStatus::Starting: return "starting";
    case NodeStatus::Online: return "online";
    case NodeStatus::Connecting: return "connecting";
    case NodeStatus::Waiting: return "waiting";
    case NodeStatus::Rejected: return "rejected";
    }
    // Reached only by a value outside the enumerators. Without a default case the compiler can
    // warn when a new enumerator is not handled.
    return "starting";
}

// The order of the tests matters: an offline peer is never rated by time, and an online one
// without a time is "pending". The limits are inclusive: 50 is "good", 51 and 90 are "ok", 91 is
// "bad".
std::string_view quality_of(bool online, std::optional<std::uint32_t> rtt) {
    if (!online) return "offline";
    if (!rtt) return "pending";
    if (*rtt <= 50) return "good";
    if (*rtt <= 90) return "ok";
    return "bad";
}

// Adds in 64 bits so the overflow is visible: 4294967290 + 10 gives 4294967295, where a 32-bit sum
// would wrap to 4 and be rated "good".
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint64_t sum = std::uint64_t(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : std::uint32_t(sum);
}

// An absent value becomes an explicit null, so the key is still present in the object.
boost::json::value opt_text(const std::optional<std::string>& s) {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
}
boost::json::value opt_ip(const std::optional<Ipv4>& ip) {
    return ip ? boost::json::value(wire::ipv4_text(*ip)) : boost::json::value(nullptr);
}

}  // namespace

PeerRow next_peer_row(const PeerView& peer, bool node_is_member, std::optional<std::uint32_t> own_rtt_ms) {
    PeerRow row;
    row.id = peer.id.to_string();
    row.name = peer.name.empty() ? "Host" : peer.name;
    row.ip = peer.ip;
    row.online = peer.online;
    row.is_host = peer.is_host;
    row.path = "none";
    if (peer.online) {
        // A stored link decides the row even before it has a selected path: the path then stays
        // "none" and the quality is "pending", with no fallback to "via-host".
        if (peer.has_link) {
            if (peer.path) {
                row.rtt_ms = peer.path->rtt_ms;
                row.path = peer.path->kind == PathKind::Direct ? "direct" : "relay";
            }
        } else if (node_is_member && !peer.is_host) {
            // The time shown is the host's time to the peer plus this node's time to the host: 30
            // + 25 = 55 ms, rated "ok". If either part is unknown, no time is set and the row is
            // "pending".
            row.path = "via-host";
            // Sums saturate rather than wrap, so a huge time never shows as good.
            if (peer.host_rtt_ms && own_rtt_ms) row.rtt_ms = saturating_add(*peer.host_rtt_ms, *own_rtt_ms);
        }
    }
    row.quality = quality_of(row.online, row.rtt_ms);
    return row;
}

void sort_peer_rows(std::vector<PeerRow>& rows) {
    // A later key counts only when the earlier ones tie, which gives the consistent ordering
    // stable_sort requires. Rows equal in all three keep their order from the member table.
    std::stable_sort(rows.begin(), rows.end(), [](const PeerRow& a, const PeerRow& b) {
        if (a.is_host != b.is_host) return a.is_host;
        if (a.online != b.online) return a.online;
        return a.ip.to_uint() < b.ip.to_uint();
    });
}

UiState build_ui_state(App& app) {
    UiState state;
    // Held until the return, because the user's name is read from the config near the end. The
    // session lock is taken inside it, so code that needs both must take them in this order to
    // avoid a deadlock.
    std::lock_guard settings(app.settings_mutex);
    for (const auto& n : app.config.networks) {
        RecentNetwork r;
        r.host_id = n.host_id;
        r.role = n.role;
        r.name = n.name;
        r.my_ip = n.role == Role::Host ? std::optional<Ipv4>(HOST_IP) : n.my_ip;
        if (auto key = zevo::PublicKey::from_str(n.host_id)) r.code = invite_code(*key);
        r.member_count = n.members.size();
        state.recent.push_back(std::move(r));
    }
    {
        std::lock_guard session(app.session_mutex);
        if (app.session) {
            const auto& s = *app.session;
            SessionView v;
            v.role = s.role;
            v.host_id = s.host_id.to_string();
            v.code = invite_code(s.host_id);
            // Called under the session lock, so the session cannot be taken out of App meanwhile.
            // The view is a copy, which is why its strings can be moved from below.
            NodeView node = s.node->view();
            v.status = status_word(node.status);
            v.status_text = std::move(node.status_text);
            std::optional<std::uint32_t> own_rtt;
            // Needs its own pass before any row is built, since the host's entry may come after
            // peers whose sum depends on it. Without a link and a path to the host, own_rtt stays
            // empty.
            for (const auto& p : node.peers) {
                if (p.id == s.host_id) {
                    if (p.has_link && p.path) own_rtt = p.path->rtt_ms;
                    break;
                }
            }
            for (const auto& p : node.peers) v.peers.push_back(next_peer_row(p, s.role == Role::Member, own_rtt));
            sort_peer_rows(v.peers);
            v.network_name = std::move(node.network_name);
            v.my_ip = node.my_ip;
            state.session = std::move(v);
        }
    }
    state.lang = app.lang;
    state.theme = app.theme;
    state.name = app.config.name;
    // Bytes that are not valid UTF-8 are replaced when shown.
    state.data_dir = utf8_lossy(app.data_dir.string());
    return state;
}

boost::json::value ui_state_json(const UiState& s) {
    boost::json::object o;
    // A boost::json object keeps insertion order, so the order of these assignments is the order
    // of keys in the text.
    o["version"] = s.version;
    o["lang"] = opt_text(s.lang);
    o["theme"] = opt_text(s.theme);
    o["name"] = s.name;
    o["data_dir"] = s.data_dir;
    boost::json::array recent;
    for (const auto& r : s.recent) {
        boost::json::object ro;
        ro["host_id"] = r.host_id;
        ro["role"] = role_text(r.role);
        ro["name"] = r.name;
        ro["my_ip"] = opt_ip(r.my_ip);
        ro["code"] = opt_text(r.code);
        ro["member_count"] = r.member_count;
        recent.push_back(std::move(ro));
    }
    o["recent"] = std::move(recent);
    if (s.session) {
        const auto& v = *s.session;
        boost::json::object so;
        so["role"] = role_text(v.role);
        so["host_id"] = v.host_id;
        so["code"] = v.code;
        so["status"] = v.status;
        so["status_text"] = v.status_text;
        so["network_name"] = v.network_name;
        so["my_ip"] = opt_ip(v.my_ip);
        boost::json::array peers;
        for (const auto& p : v.peers) {
            boost::json::object po;
            po["id"] = p.id;
            po["name"] = p.name;
            po["ip"] = wire::ipv4_text(p.ip);
            po["online"] = p.online;
            po["is_host"] = p.is_host;
            po["rtt_ms"] = p.rtt_ms ? boost::json::value(*p.rtt_ms) : boost::json::value(nullptr);
            po["path"] = p.path;
            po["quality"] = p.quality;
            peers.push_back(std::move(po));
        }
        so["peers"] = std::move(peers);
        o["session"] = std::move(so);
    } else {
        // Tells the page that no network is running.
        o["session"] = nullptr;
    }
    return o;
}

std::string serialize_ui_state(const UiState& state) { return boost::json::serialize(ui_state_json(state)); }

}  // namespace quorvel
