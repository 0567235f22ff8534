#include "src/node/datagram.hpp"

#include "src/node/subnet.hpp"

#include <algorithm>

namespace quorvel {

std::array<std::uint8_t, VIA_HOST_HEADER> via_host_prefix(const wire::Ipv4& member) {
    auto b = member.to_bytes();
    return {static_cast<std::uint8_t>(DatagramKind::ViaHost), b[0], b[1], b[2], b[3]};
}

std::vector<Bytes> frame_packet(std::size_t max_datagram, std::span<const std::uint8_t> prefix,
                                std::span<const std::uint8_t> packet, std::uint16_t packet_id) {
    std::vector<Bytes> out;
    const std::size_t room = max_datagram > prefix.size() ? max_datagram - prefix.size() : 0;
    if (packet.size() < room) {
        Bytes d;
        d.reserve(prefix.size() + 1 + packet.size());
        d.insert(d.end(), prefix.begin(), prefix.end());
        d.push_back(static_cast<std::uint8_t>(DatagramKind::Whole));
        d.insert(d.end(), packet.begin(), packet.end());
        out.push_back(std::move(d));
        return out;
    }
    if (room <= FRAGMENT_HEADER) return out;
    const std::size_t chunk = room - FRAGMENT_HEADER;
    const std::size_t count = (packet.size() + chunk - 1) / chunk;
    if (count > MAX_FRAGMENTS) return out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t end = std::min(begin + chunk, packet.size());
        Bytes d;
        d.reserve(prefix.size() + FRAGMENT_HEADER + (end - begin));
        d.insert(d.end(), prefix.begin(), prefix.end());
        d.push_back(static_cast<std::uint8_t>(DatagramKind::Fragment));
        d.push_back(static_cast<std::uint8_t>(packet_id >> 8));
        d.push_back(static_cast<std::uint8_t>(packet_id & 0xff));
        d.push_back(static_cast<std::uint8_t>(i));
        d.push_back(static_cast<std::uint8_t>(count));
        d.insert(d.end(), packet.begin() + static_cast<std::ptrdiff_t>(begin),
                 packet.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<ViaHost> parse_via_host(std::span<const std::uint8_t> d) {
    if (d.size() < VIA_HOST_HEADER + 1 || d[0] != static_cast<std::uint8_t>(DatagramKind::ViaHost))
        return std::nullopt;
    return ViaHost{wire::Ipv4(wire::Ipv4::bytes_type{d[1], d[2], d[3], d[4]}), d.subspan(VIA_HOST_HEADER)};
}

std::optional<Bytes> Reassembler::handle_fragment(Clock::time_point now, std::span<const std::uint8_t> d) {
    if (d.size() <= FRAGMENT_HEADER || d[0] != static_cast<std::uint8_t>(DatagramKind::Fragment)) return std::nullopt;
    const std::uint16_t id = static_cast<std::uint16_t>((d[1] << 8) | d[2]);
    const std::size_t index = d[3];
    const std::size_t count = d[4];
    if (count == 0 || count > MAX_FRAGMENTS || index >= count) return std::nullopt;

    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.started >= REASSEMBLY_LIMIT; });

    auto it = entries_.find(id);
    if (it == entries_.end()) {
        it = entries_.emplace(id, Entry{now, std::vector<std::optional<Bytes>>(count)}).first;
    } else if (it->second.slots.size() != count) {
        it->second = Entry{now, std::vector<std::optional<Bytes>>(count)};
    }
    auto& slots = it->second.slots;
    slots[index] = Bytes(d.begin() + FRAGMENT_HEADER, d.end());
    if (!std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) return std::nullopt;

    Bytes packet;
    for (auto& s : slots) packet.insert(packet.end(), s->begin(), s->end());
    entries_.erase(it);
    return packet;
}

bool is_for_us(std::span<const std::uint8_t> p, const std::optional<wire::Ipv4>& my_ip) {
    if (p.size() < MIN_IPV4_PACKET || (p[0] >> 4) != 4) return false;
    const wire::Ipv4 dst(wire::Ipv4::bytes_type{p[16], p[17], p[18], p[19]});
    if (my_ip && *my_ip == dst) return true;
    return is_multicast(dst) || dst == LIMITED_BROADCAST || dst == SUBNET_BROADCAST;
}

}  // namespace quorvel
