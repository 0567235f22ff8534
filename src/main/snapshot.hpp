#pragma once
// The state the page receives: the get_state result and every "state" event.

#include "src/main/app.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

inline constexpr std::string_view APP_VERSION = "0.3.2";

struct RecentNetwork {
    std::string host_id;  // as stored
    Role role;
    std::string name;
    std::optional<Ipv4> my_ip;  // host: always 10.77.0.1
    std::optional<std::string> code;  // none when host_id is no endpoint id
    std::uint64_t member_count = 0;
};

struct PeerRow {
    std::string id;
    std::string name;  // "Host" when empty
    Ipv4 ip;
    bool online = false;
    bool is_host = false;
    std::optional<std::uint32_t> rtt_ms;
    std::string path;     // "direct", "relay", "via-host", "none"
    std::string quality;  // "good", "ok", "bad", "pending", "offline"
    friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

struct SessionView {
    Role role;
    std::string host_id;
    std::string code;
    std::string status;  // "starting", "online", "connecting", "waiting", "rejected"
    std::string status_text;
    std::string network_name;
    std::optional<Ipv4> my_ip;
    std::vector<PeerRow> peers;
};

struct UiState {
    std::string version{APP_VERSION};
    std::optional<std::string> lang;
    std::optional<std::string> theme;
    std::string name;
    std::string data_dir;
    std::vector<RecentNetwork> recent;
    std::optional<SessionView> session;
};

// Takes the settings lock, then the session lock, then the node's locks
// (inside Node::view). Any thread.
UiState build_ui_state(App& app);

// One row; `own_rtt_ms` is this node's time to its host (members only).
PeerRow next_peer_row(const PeerView& peer, bool node_is_member, std::optional<std::uint32_t> own_rtt_ms);

// Host first, then online before offline, then by address; stable.
void sort_peer_rows(std::vector<PeerRow>& rows);

// The JSON object, keys in declared order.
boost::json::value ui_state_json(const UiState& state);
// Compact JSON text of it.
std::string serialize_ui_state(const UiState& state);

}  // namespace quorvel
