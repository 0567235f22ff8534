// Packet datagrams: sending one packet to one peer, routing packets from the
// adapter, and the receive loop of every packet-carrying connection.

#include "src/node/mesh_node.hpp"
#include "src/node/routing.hpp"
#include "src/node/subnet.hpp"

namespace quorvel {

namespace asio = boost::asio;

void MeshNode::send_packet(const std::shared_ptr<Link>& link, std::span<const std::uint8_t> packet,
                           std::span<const std::uint8_t> prefix, SendBurst* burst) {
    auto limit = link->max_datagram_size();
    if (!limit) return;
    const std::uint16_t id = take_packet_id();
    const auto framed = frame_pieces(*limit, prefix, packet, id);
    if (framed.count == 0) return;
    // The packet is copied once, into the transport's queue, header and bytes together.
    for (const auto& piece : framed) (void)link->queue_datagram(piece.head(), piece.body);
    if (burst) {
        burst->note(link);
    } else {
        link->flush_datagrams();
    }
}

void MeshNode::send_to_peer(const MemberMap& map, const PeerEntry& peer, std::span<const std::uint8_t> packet,
                            SendBurst* burst) {
    if (peer.link) {
        send_packet(peer.link, packet, {}, burst);
        return;
    }
    if (!is_member() || !peer.online) return;
    auto host = map.find(config_.host_id);
    if (host == map.end() || !host->second.link) return;
    auto prefix = via_host_prefix(peer.ip);
    send_packet(host->second.link, packet, prefix, burst);
}

void MeshNode::route_from_adapter(std::span<const std::uint8_t> packet, SendBurst* burst) {
    const auto route = route_outgoing(packet);
    switch (route.kind) {
    case OutgoingRoute::Kind::Drop:
        return;
    case OutgoingRoute::Kind::EveryPeer: {
        std::shared_lock lock(members_mutex);
        for (const auto& [id, e] : members)
            if (e.online) send_to_peer(members, e, packet, burst);
        return;
    }
    case OutgoingRoute::Kind::Owner: {
        std::optional<zevo::PublicKey> owner;
        {
            std::shared_lock lock(routes_mutex);
            auto it = routes.find(route.destination);
            if (it == routes.end()) return;
            owner = it->second;
        }
        std::shared_lock lock(members_mutex);
        auto it = members.find(*owner);
        if (it != members.end()) send_to_peer(members, it->second, packet, burst);
        return;
    }
    }
}

void MeshNode::handle_datagram(Reassembler& reassembly, std::span<const std::uint8_t> d) {
    if (d.empty()) return;
    auto deliver = [&](std::span<const std::uint8_t> packet) {
        std::optional<wire::Ipv4> mine;
        {
            std::shared_lock lock(ip_mutex);
            mine = my_ip;
        }
        if (is_for_us(packet, mine)) device_->write_packet(packet);
    };
    switch (d[0]) {
    case static_cast<std::uint8_t>(DatagramKind::ViaHost): {
        if (is_member()) return;
        auto via = parse_via_host(d);
        if (!via) return;
        std::optional<zevo::PublicKey> target;
        {
            std::shared_lock lock(routes_mutex);
            auto it = routes.find(via->member);
            if (it == routes.end()) return;
            target = it->second;
        }
        std::shared_lock lock(members_mutex);
        auto it = members.find(*target);
        if (it != members.end() && it->second.link) (void)it->second.link->send_datagram(via->inner);
        return;
    }
    case static_cast<std::uint8_t>(DatagramKind::Whole):
        deliver(d.subspan(1));
        return;
    case static_cast<std::uint8_t>(DatagramKind::Fragment):
        if (auto packet = reassembly.handle_fragment(Reassembler::Clock::now(), d)) deliver(*packet);
        return;
    default:
        return;
    }
}

asio::awaitable<void> MeshNode::datagram_receive_loop(std::shared_ptr<Link> link) {
    // Where the link can, a quiet link's datagrams are handled on the transport's receive thread as they are read:
    // a packet reaches the adapter without a hand-off to this task; a busy link's come here, so that reading and
    // writing into the adapter run in parallel. The handler's calls come one at a time, so the table needs no lock.
    auto table = std::make_shared<Reassembler>();
    if (link->set_datagram_handler([weak = weak_from_this(), table](std::span<const std::uint8_t> d) {
            if (auto node = weak.lock()) node->handle_datagram(*table, d);
        })) {
        struct Release {
            Link& link;
            ~Release() { link.set_datagram_handler({}); }
        } release{*link};
        while (co_await link->serve_datagrams()) {
        }
        co_return;
    }
    Reassembler reassembly;
    for (;;) {
        auto d = co_await link->read_datagram();
        if (!d) co_return;
        handle_datagram(reassembly, *d);
    }
}

}  // namespace quorvel
