// Packet datagrams: sending one packet to one peer, routing packets from the
// adapter, and the receive loop of every packet-carrying connection.

#include "src/node/mesh_node.hpp"
#include "src/node/routing.hpp"
#include "src/node/subnet.hpp"

namespace quorvel {

namespace asio = boost::asio;

void MeshNode::send_packet(Link& link, std::span<const std::uint8_t> packet, std::span<const std::uint8_t> prefix) {
    auto limit = link.max_datagram_size();
    if (!limit) return;
    const std::uint16_t id = take_packet_id();
    for (const auto& d : frame_packet(*limit, prefix, packet, id)) (void)link.send_datagram(d);
}

void MeshNode::send_to_peer(const MemberMap& map, const PeerEntry& peer, std::span<const std::uint8_t> packet) {
    if (peer.link) {
        send_packet(*peer.link, packet, {});
        return;
    }
    if (!is_member() || !peer.online) return;
    auto host = map.find(config_.host_id);
    if (host == map.end() || !host->second.link) return;
    auto prefix = via_host_prefix(peer.ip);
    send_packet(*host->second.link, packet, prefix);
}

void MeshNode::route_from_adapter(std::span<const std::uint8_t> packet) {
    const auto route = route_outgoing(packet);
    switch (route.kind) {
    case OutgoingRoute::Kind::Drop:
        return;
    case OutgoingRoute::Kind::EveryPeer: {
        std::shared_lock lock(members_mutex);
        for (const auto& [id, e] : members)
            if (e.online) send_to_peer(members, e, packet);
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
        if (it != members.end()) send_to_peer(members, it->second, packet);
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
    Reassembler reassembly;
    for (;;) {
        auto d = co_await link->read_datagram();
        if (!d) co_return;
        handle_datagram(reassembly, *d);
    }
}

}  // namespace quorvel
