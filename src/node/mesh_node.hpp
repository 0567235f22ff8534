#pragma once
// One running network, as host or member.
//
// The node's tasks (accept loop, tick, the role's task, one per connection)
// share it by shared_ptr; the adapter reader holds it weakly. stop() sets the
// stop flag and wakes every waiter; each loop ends at its next check.
//
// Locks: `members` before `routes`, never the other way; `reserved_mutex`
// alone or as the innermost lock; every other lock is taken alone. No lock is
// held across a suspension point, and hooks are called with none held.

#include "src/main/hooks.hpp"
#include "src/main/node.hpp"
#include "src/node/datagram.hpp"
#include "src/node/link.hpp"
#include "src/node/peers_slot.hpp"
#include "src/wire/msg.hpp"

#include "rt/channel.hpp"
#include "rt/notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace quorvel {

struct PeerEntry {
    std::string name;
    // Host: the member's control connection while its session runs. Member:
    // the mesh link to that peer; for the host's entry the control connection.
    std::shared_ptr<Link> link;
    std::optional<std::uint32_t> host_rtt_ms;  // member only: the host's time to that peer, ms
    // Host only: the member's control queue (the newest peer list). Putting
    // is thread-safe, so it is done under a read lock.
    std::shared_ptr<PeersSlot> ctrl_tx;
    wire::Ipv4 ip;
    bool online = false;
    bool is_host = false;
};

using MemberMap = std::map<zevo::PublicKey, PeerEntry>;
using RouteMap = std::map<wire::Ipv4, zevo::PublicKey>;

// Our choice: texts of a node whose adapter stopped delivering packets.
std::string adapter_failed_text();

// "Netzwerk ist voll" / "The network is full".
Error network_full_error();

// Constants of our choice that tests shorten.
struct NodeTimings {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds online_wait{10000};   // host: wait for a home relay
    std::chrono::milliseconds first_stream{10000};  // host: a member's stream must arrive
    std::chrono::milliseconds reject_linger{300};
    std::chrono::milliseconds dial_limit{20000};    // member: host dial and mesh dial
    std::chrono::milliseconds reply_limit{10000};   // member: Welcome or Reject
    std::chrono::milliseconds retry_pause{2000};    // member: between attempts
    std::chrono::milliseconds mesh_retry{3000};
    std::chrono::milliseconds mesh_accept_poll{100};
    int mesh_accept_checks = 50;
};

struct NodeConfig {
    Role role = Role::Host;
    std::string own_name;
    zevo::PublicKey host_id;
    std::string network_name;
    std::optional<wire::Ipv4> my_ip;
    std::vector<KnownMember> remembered;  // host: the saved members
    std::shared_ptr<NodeHooks> hooks;      // none in tests: hooks are counted only
    NodeTimings timings;
};

// The links that queued datagrams during one burst of adapter packets: each
// is flushed once at its end, so the reader thread seals and sends the whole
// burst itself, in as few socket calls as it allows. One thread's own.
class SendBurst {
public:
    void note(const std::shared_ptr<Link>& link) {
        for (const auto& l : links_)
            if (l == link) return;
        links_.push_back(link);
    }
    void flush() {
        for (const auto& l : links_) l->flush_datagrams();
        links_.clear();
    }
    bool empty() const { return links_.empty(); }

private:
    std::vector<std::shared_ptr<Link>> links_;
};

class MeshNode final : public Node, public std::enable_shared_from_this<MeshNode> {
public:
    // `blocking` runs set_ip.
    MeshNode(NodeConfig config, std::shared_ptr<NodeEndpoint> endpoint, std::shared_ptr<PacketDevice> device,
             boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::thread_pool> blocking);

    // Starts the accept loop, the tick and the role's task.
    void start_tasks();

    NodeView view() const override;
    boost::asio::awaitable<void> stop() override;

    // --- state, for the node's own code and its tests ---
    void set_status(NodeStatus code, std::string text);
    std::pair<NodeStatus, std::string> status() const;
    boost::asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds d);
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void notify_changed();
    std::uint16_t take_packet_id() { return next_packet_id_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t change_count() const { return changes_.load(); }

    const NodeConfig& config() const { return config_; }
    bool is_member() const { return config_.role == Role::Member; }
    const zevo::PublicKey& own_id() const { return own_id_; }
    NodeEndpoint& endpoint() { return *endpoint_; }

    // --- packets ---
    // Frames and fragments one packet for one link; drops silently. With a
    // burst, the datagrams are queued and the link is noted for its flush.
    void send_packet(const std::shared_ptr<Link>& link, std::span<const std::uint8_t> packet,
                     std::span<const std::uint8_t> prefix, SendBurst* burst = nullptr);
    // `members` is held by the caller under its read lock.
    void send_to_peer(const MemberMap& members, const PeerEntry& peer, std::span<const std::uint8_t> packet,
                      SendBurst* burst = nullptr);
    // Routes one packet from the adapter (the reader thread calls it); with
    // a burst, the caller flushes it after its last packet.
    void route_from_adapter(std::span<const std::uint8_t> packet, SendBurst* burst = nullptr);
    // Handles one received datagram of a connection (the receive loop's body).
    void handle_datagram(Reassembler& reassembly, std::span<const std::uint8_t> datagram);
    boost::asio::awaitable<void> datagram_receive_loop(std::shared_ptr<Link> link);
    // The reader thread ended on an adapter failure.
    void adapter_failed(std::string_view why);

    // --- host ---
    boost::asio::awaitable<void> host_session(std::shared_ptr<Link> link);
    void broadcast_peers();
    // Host: peer lists queued for members and not yet written to their streams.
    std::size_t queued_peer_lists() const;
    boost::asio::awaitable<void> host_start();

    // --- member ---
    boost::asio::awaitable<void> member_connect_loop();
    boost::asio::awaitable<std::expected<void, Error>> member_session();
    void handle_peers(const wire::Peers& peers);
    // A peer list row's id, read once: the host sends the whole list every two seconds.
    std::optional<zevo::PublicKey> row_id(const std::string& text);

    // --- mesh ---
    bool set_peer_link(const zevo::PublicKey& id, std::shared_ptr<Link> link);
    boost::asio::awaitable<void> watch_link(zevo::PublicKey id, std::shared_ptr<Link> link);
    boost::asio::awaitable<void> mesh_dial(zevo::PublicKey id);
    boost::asio::awaitable<void> mesh_accept(std::shared_ptr<Link> link);

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> handle_incoming(std::unique_ptr<IncomingLink> incoming);
    boost::asio::awaitable<void> periodic_tick();

    void spawn(boost::asio::awaitable<void> task);
    boost::asio::awaitable<std::expected<void, Error>> run_set_ip(wire::Ipv4 ip);
    // Saves through the hooks on the blocking pool, one save after the other. A
    // host saves its member table as it is when the save runs, so a later save
    // never writes an older table.
    boost::asio::awaitable<void> run_persist_members();
    boost::asio::awaitable<void> run_persist_joined(PersistJoined joined);

    // Guarded by members_mutex; routes by routes_mutex.
    mutable std::shared_mutex members_mutex;
    MemberMap members;
    mutable std::shared_mutex routes_mutex;
    RouteMap routes;

    // Host: addresses chosen for sessions that have not sent their Welcome
    // yet, so two joins at once never get one address. Guarded by
    // reserved_mutex.
    std::mutex reserved_mutex;
    std::map<wire::Ipv4, zevo::PublicKey> reserved;

    mutable std::shared_mutex name_mutex;
    std::string network_name;  // guarded by name_mutex
    mutable std::shared_mutex ip_mutex;
    std::optional<wire::Ipv4> my_ip;  // guarded by ip_mutex
    std::mutex tun_ip_mutex;
    std::optional<wire::Ipv4> tun_ip;  // guarded by tun_ip_mutex
    std::mutex dials_mutex;
    std::set<zevo::PublicKey> pending_dials;  // guarded by dials_mutex

private:
    NodeConfig config_;
    std::shared_ptr<NodeEndpoint> endpoint_;
    std::shared_ptr<PacketDevice> device_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::thread_pool> blocking_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> persist_strand_;
    zevo::PublicKey own_id_;

    mutable std::shared_mutex status_mutex_;
    NodeStatus status_code_ = NodeStatus::Starting;  // guarded by status_mutex_
    std::string status_text_;                        // guarded by status_mutex_

    rt::Notify stop_notify_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint16_t> next_packet_id_{0};
    std::atomic<std::uint64_t> changes_{0};

    // Ids of peer list rows already read: checking a key is a point decompression, which for every row of every
    // list was most of an idle member's work. Only valid ids; emptied when it outgrows any real network.
    std::mutex row_ids_mutex_;
    std::unordered_map<std::string, zevo::PublicKey> row_ids_;  // guarded by row_ids_mutex_
};

}  // namespace quorvel
