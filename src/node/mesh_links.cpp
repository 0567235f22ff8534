// Direct links between members: the bytewise smaller id dials, the other
// accepts; while two members have none their packets pass the host.

#include "src/node/log.hpp"
#include "src/node/mesh_node.hpp"

#include "rt/log.hpp"
#include "rt/timeout.hpp"

namespace quorvel {

namespace asio = boost::asio;

// Makes link the member's direct link and closes the one it replaces, outside the lock. False for
// an unknown id or the host; the link then stays the caller's concern.
bool MeshNode::set_peer_link(const zevo::PublicKey& id, std::shared_ptr<Link> link) {
    std::shared_ptr<Link> earlier;
    {
        std::unique_lock lock(members_mutex);
        auto it = members.find(id);
        if (it == members.end() || it->second.is_host) return false;
        earlier = std::exchange(it->second.link, std::move(link));
    }
    if (earlier) earlier->close(0, "replaced");
    notify_changed();
    return true;
}

asio::awaitable<void> MeshNode::watch_link(zevo::PublicKey id, std::shared_ptr<Link> link) {
    spawn(shared_from_this()->datagram_receive_loop(link));
    co_await link->closed();
    {
        std::unique_lock lock(members_mutex);
        auto it = members.find(id);
        // A replaced link also ends here. The comparison keeps its end from clearing the newer
        // link that took its place.
        if (it != members.end() && it->second.link == link) it->second.link.reset();
    }
    notify_changed();
}

// Keeps one member linked: dials, watches the link, dials again when it ends, and gives up once
// the member is gone, offline or linked otherwise. The caller has already put the id into
// pending_dials.
asio::awaitable<void> MeshNode::mesh_dial(zevo::PublicKey id) {
    for (;;) {
        bool wanted;
        {
            std::shared_lock lock(members_mutex);
            auto it = members.find(id);
            wanted = it != members.end() && !it->second.link && it->second.online;
        }
        if (!wanted || stopped()) break;
        auto dialed = co_await rt::with_timeout(config_.timings.dial_limit, endpoint_->connect(id, MESH_ALPN));
        if (!dialed) {
            QV_DEBUG(NODE_LOG, "Mesh-Verbindung: Zeitüberschreitung");
        } else if (!*dialed) {
            QV_DEBUG(NODE_LOG, "Mesh-Verbindung fehlgeschlagen: " + dialed->error().text());
        } else {
            std::shared_ptr<Link> link = std::move(**dialed);
            if (set_peer_link(id, link)) {
                {
                    std::lock_guard lock(dials_mutex);
                    // Released while the link is up, so that handle_peers can start a new dial if
                    // it takes the link away.
                    pending_dials.erase(id);
                }
                co_await watch_link(id, link);
                std::lock_guard lock(dials_mutex);
                // If handle_peers has started another loop meanwhile, the entry belongs to that
                // loop; this one leaves without erasing it.
                if (!pending_dials.insert(id).second) co_return;
                continue;
            }
        }
        if (!co_await sleep_or_stop(config_.timings.mesh_retry)) break;
    }
    std::lock_guard lock(dials_mutex);
    pending_dials.erase(id);
}

asio::awaitable<void> MeshNode::mesh_accept(std::shared_ptr<Link> link) {
    const zevo::PublicKey id = link->remote_id();
    // The peer may dial before the list naming it has reached this node. With, say, 5 checks 100
    // ms apart, it has about 500 ms to appear.
    for (int check = 0; check < config_.timings.mesh_accept_checks; ++check) {
        {
            std::shared_lock lock(members_mutex);
            if (members.contains(id)) break;
        }
        co_await rt::sleep_for(config_.timings.mesh_accept_poll);
    }
    if (set_peer_link(id, link)) {
        co_await watch_link(id, link);
    } else {
        link->close(1, "unknown");
    }
}

}  // namespace quorvel
