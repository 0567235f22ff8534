// The host's side: admitting members, the peer list, and start-up.

#include "src/lang/lang.hpp"
#include "src/main/names.hpp"
#include "src/node/address_pool.hpp"
#include "src/node/control_io.hpp"
#include "src/node/log.hpp"
#include "src/node/mesh_node.hpp"
#include "src/node/subnet.hpp"

#include "rt/log.hpp"
#include "rt/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Fixed by protocol: the host's answer to another protocol version.
constexpr std::string_view VERSION_REJECT =
    "Unterschiedliche Quorvel-Versionen. Bitte beide die neueste Version verwenden.";

// A member without a link, or whose link has no path to report yet, gets no round-trip time rather
// than a zero.
wire::PeerInfo peer_info_from_member(const zevo::PublicKey& id, const PeerEntry& e) {
    std::optional<std::uint32_t> rtt;
    if (e.link)
        if (auto path = e.link->selected_path()) rtt = path->rtt_ms;
    return wire::PeerInfo{id.to_string(), e.name, e.ip, e.online, false, rtt};
}

// Holds a chosen address from its choice until the member is entered (or
// the session fails), so concurrent joins never share one.
class Reservation {
public:
    // The address must already be in `reserved`; this object only takes it out again.
    Reservation(MeshNode& node, wire::Ipv4 ip) : node_(&node), ip_(ip) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }
    // Call with a members lock held (or none).
    void release() {
        // A null node_ marks the reservation as given back. Without it the destructor would erase
        // a second time and could remove a reservation another session has made since.
        if (!node_) return;
        // reserved_mutex is taken after members_mutex, as in host_session; the opposite order
        // could deadlock.
        std::lock_guard lock(node_->reserved_mutex);
        node_->reserved.erase(ip_);
        node_ = nullptr;
    }

private:
    MeshNode* node_;
    wire::Ipv4 ip_;
};

}  // namespace

// Takes members_mutex itself, so callers must have let go of it. The list is built once, with the
// host added as the last entry, and each connected member's slot gets its own copy.
void MeshNode::broadcast_peers() {
    std::vector<wire::PeerInfo> list;
    {
        std::shared_lock lock(members_mutex);
        for (const auto& [id, e] : members) list.push_back(peer_info_from_member(id, e));
    }
    list.push_back(wire::PeerInfo{own_id_.to_string(), config_.own_name, HOST_IP, true, true, 0});
    std::shared_lock lock(members_mutex);
    for (const auto& [id, e] : members)
        if (e.ctrl_tx) e.ctrl_tx->put(wire::Peers{list});
}

std::size_t MeshNode::queued_peer_lists() const {
    std::size_t queued = 0;
    std::shared_lock lock(members_mutex);
    // Adds 1 for each slot whose list hasn't been taken yet; members without a session add 0.
    for (const auto& [id, e] : members) queued += e.ctrl_tx && e.ctrl_tx->holds_list();
    return queued;
}

// Runs one member's control session from the greeting to the disconnect. Until the member is
// entered in the table, every early return leaves the table as it was, and the Reservation gives
// the address back.
asio::awaitable<void> MeshNode::host_session(std::shared_ptr<Link> link) {
    const zevo::PublicKey member = link->remote_id();
    auto fail = [](const Error& e) { QV_DEBUG(NODE_LOG, "Verbindung beendet: " + e.text()); };

    auto stream = co_await rt::with_timeout(config_.timings.first_stream, link->accept_bi());
    // Two results are nested here: the outer error comes from the time limit, the inner one from
    // opening the stream.
    if (!stream) co_return fail(Error{std::string(stream.error().message()), {}});
    if (!*stream) co_return fail(stream->error());
    auto& io = ***stream;

    auto first = co_await read_control(io);
    if (!first) co_return fail(first.error());
    auto* hello = std::get_if<wire::Hello>(&*first);
    if (!hello) co_return fail(Error{"Hello erwartet", {}});

    // Checked before any other field of the greeting is used.
    if (hello->version != wire::CONTROL_PROTOCOL_VERSION) {
        const wire::Msg reject = wire::Reject{std::string(VERSION_REJECT)};
        auto sent = co_await write_control(io, reject);
        if (!sent) co_return fail(sent.error());
        // The link must outlive the message: finishing the stream and lingering gives the member
        // time to read the rejection.
        io.finish();
        co_await rt::sleep_for(config_.timings.reject_linger);
        co_return;
    }
    const std::string name = sanitize_name(hello->name);

    std::optional<wire::Ipv4> chosen;
    {
        // Both locks are held from collecting the addresses until the choice is reserved, or two
        // joins could pick the same one. Entering a member needs members_mutex exclusively, so an
        // address on its way from `reserved` to `members` can't be missed.
        std::shared_lock lock(members_mutex);
        std::lock_guard reserve_lock(reserved_mutex);
        std::optional<wire::Ipv4> own;
        std::set<wire::Ipv4> taken;
        if (auto it = members.find(member); it != members.end()) own = it->second.ip;
        for (const auto& [id, e] : members) taken.insert(e.ip);
        for (const auto& [ip, id] : reserved) {
            if (id == member && !own) own = ip;
            taken.insert(ip);
        }
        chosen = choose_member_address(own, taken, hello->want_ip);
        if (chosen) reserved.insert_or_assign(*chosen, member);
    }
    if (!chosen) co_return fail(network_full_error());
    Reservation reservation(*this, *chosen);

    std::string net_name;
    {
        std::shared_lock lock(name_mutex);
        net_name = network_name;
    }
    const wire::Msg welcome = wire::Welcome{net_name, *chosen};
    // Sent before the member is entered, so a failed write leaves no entry behind and the welcome
    // comes before any peer list on the stream.
    if (auto sent = co_await write_control(io, welcome); !sent) co_return fail(sent.error());

    auto slot = std::make_shared<PeersSlot>();
    std::shared_ptr<PeersSlot> replaced_slot;
    std::shared_ptr<Link> replaced;
    {
        // Entry and route change under both locks, so nobody holding either one sees a half-made
        // update. The old link and slot are only moved out here and closed after the locks are
        // released.
        std::unique_lock lock(members_mutex);
        std::unique_lock routes_lock(routes_mutex);
        auto& e = members.try_emplace(member).first->second;
        if (e.link) replaced = std::move(e.link);
        e.link = link;
        e.name = name;
        e.ip = *chosen;
        e.online = true;
        replaced_slot = std::exchange(e.ctrl_tx, slot);
        // Clears routes to earlier addresses, leaving the member with just the one to its chosen
        // address.
        std::erase_if(routes, [&](const auto& kv) { return kv.second == member; });
        routes.insert_or_assign(*chosen, member);
        // Released only now, when the table already shows the address as taken.
        reservation.release();
    }
    if (replaced_slot) replaced_slot->close();  // ends the replaced session's forwarding
    if (replaced) replaced->close(0, "replaced");
    co_await run_persist_members();
    broadcast_peers();
    notify_changed();
    spawn(shared_from_this()->datagram_receive_loop(link));

    // Ends when the slot is closed, as a newer session does, or when a write fails.
    auto forward = [&]() -> asio::awaitable<void> {
        while (auto peers = co_await slot->take()) {
            const wire::Msg msg = std::move(*peers);
            if (!co_await write_control(io, msg)) co_return;
        }
    };
    // Nothing more is expected from the member; reading goes on so that a stream that ends or
    // fails is noticed.
    auto ignore_reads = [&]() -> asio::awaitable<void> {
        while (co_await read_control(io)) {
        }
    };
    // The first of the three to return ends the wait and cancels the others. They use this
    // function's locals by reference, which stay alive because the operator waits for all of them
    // to stop.
    co_await (forward() || ignore_reads() || link->closed());

    bool changed = false;
    {
        std::unique_lock lock(members_mutex);
        auto it = members.find(member);
        // If the member has reconnected, the entry holds the newer link and this session must not
        // mark it offline. Otherwise the entry stays with its address, so the member can have it
        // back later.
        if (it != members.end() && it->second.link == link) {
            it->second.link.reset();
            if (it->second.ctrl_tx) it->second.ctrl_tx->close();
            it->second.ctrl_tx.reset();
            it->second.online = false;
            changed = true;
        }
    }
    link->close(0, "bye");
    // A replaced session stays silent, since its successor has already sent the new list.
    if (changed) {
        broadcast_peers();
        notify_changed();
    }
}

asio::awaitable<void> MeshNode::host_start() {
    // The adapter needs its address first; if that fails, start-up ends here and the node never
    // goes online.
    auto set = co_await run_set_ip(HOST_IP);
    if (!set) {
        set_status(NodeStatus::Rejected, tr("Netzwerkkarte konnte nicht eingerichtet werden",
                                            "The network adapter couldn’t be set up") +
                                             ": " + set.error().text());
        co_return;
    }
    {
        // Recorded only after the adapter has accepted the address.
        std::lock_guard lock(tun_ip_mutex);
        tun_ip = HOST_IP;
    }
    set_status(NodeStatus::Starting, tr("Verbinde mit dem Internet …", "Connecting to the internet …"));
    (void)co_await endpoint_->wait_online(config_.timings.online_wait);
    // Reached whatever wait_online answered: a DirectEndpoint says false at once and the host
    // still goes online.
    set_status(NodeStatus::Online,
               tr("Bereit – Freunde können jetzt beitreten", "Ready – friends can join now"));
}

}  // namespace quorvel
