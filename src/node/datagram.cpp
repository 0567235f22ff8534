/*
 * Turns packets into datagrams that fit a connection's limit, and received fragments back into
 * packets. On the way out, frame_pieces does the cutting and frame_packet only copies its views
 * into owned buffers. On the way in, parse_via_host strips the relay header, the Reassembler
 * collects fragments by packet id, and is_for_us judges the finished packet by its destination.
 * The Reassembler's list, id map and byte count describe the same entries and must change
 * together.
 */
#include "src/node/datagram.hpp"

#include "src/node/subnet.hpp"

#include <algorithm>

namespace quorvel {

std::array<std::uint8_t, VIA_HOST_HEADER> via_host_prefix(const wire::Ipv4& member) {
    auto b = member.to_bytes();
    return {static_cast<std::uint8_t>(DatagramKind::ViaHost), b[0], b[1], b[2], b[3]};
}

FramedPacket frame_pieces(std::size_t max_datagram, std::span<const std::uint8_t> prefix,
                          std::span<const std::uint8_t> packet, std::uint16_t packet_id) {
    FramedPacket out;
    // A longer prefix would overrun head_bytes, which has room for 5 prefix bytes and 5 fragment
    // header bytes.
    if (prefix.size() > VIA_HOST_HEADER) return out;
    auto start = [&](DatagramPiece& piece) {
        std::ranges::copy(prefix, piece.head_bytes.begin());
        piece.head_len = prefix.size();
    };
    auto put = [](DatagramPiece& piece, std::uint8_t b) { piece.head_bytes[piece.head_len++] = b; };
    const std::size_t room = max_datagram > prefix.size() ? max_datagram - prefix.size() : 0;
    // Strictly less, because the kind byte needs one byte of the room. With a limit of 1200 and a
    // 5-byte prefix, room is 1195 and the largest whole packet is 1194 bytes.
    if (packet.size() < room) {
        auto& piece = out.pieces[out.count++];
        start(piece);
        put(piece, static_cast<std::uint8_t>(DatagramKind::Whole));
        piece.body = packet;
        return out;
    }
    if (room <= FRAGMENT_HEADER) return out;
    const std::size_t chunk = room - FRAGMENT_HEADER;
    // Rounds up. With room 1195 the chunk is 1190, so a 1280-byte packet gives two fragments of
    // 1190 and 90 bytes, and eight fragments carry at most 9520. An empty packet never gets here
    // with room to spare, so count is at least 1.
    const std::size_t count = (packet.size() + chunk - 1) / chunk;
    if (count > MAX_FRAGMENTS) return out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t end = std::min(begin + chunk, packet.size());
        auto& piece = out.pieces[out.count++];
        start(piece);
        put(piece, static_cast<std::uint8_t>(DatagramKind::Fragment));
        put(piece, static_cast<std::uint8_t>(packet_id >> 8));
        put(piece, static_cast<std::uint8_t>(packet_id & 0xff));
        put(piece, static_cast<std::uint8_t>(i));
        put(piece, static_cast<std::uint8_t>(count));
        piece.body = packet.subspan(begin, end - begin);
    }
    return out;
}

std::vector<Bytes> frame_packet(std::size_t max_datagram, std::span<const std::uint8_t> prefix,
                                std::span<const std::uint8_t> packet, std::uint16_t packet_id) {
    std::vector<Bytes> out;
    for (const auto& piece : frame_pieces(max_datagram, prefix, packet, packet_id)) {
        Bytes d(piece.head().begin(), piece.head().end());
        d.insert(d.end(), piece.body.begin(), piece.body.end());
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<ViaHost> parse_via_host(std::span<const std::uint8_t> d) {
    if (d.size() < VIA_HOST_HEADER + 1 || d[0] != static_cast<std::uint8_t>(DatagramKind::ViaHost))
        return std::nullopt;
    // `inner` is a view into `d` and holds at least its kind byte; it is valid only as long as the
    // received buffer.
    return ViaHost{wire::Ipv4(wire::Ipv4::bytes_type{d[1], d[2], d[3], d[4]}), d.subspan(VIA_HOST_HEADER)};
}

namespace {
std::size_t chunk_bytes(const std::vector<std::optional<Bytes>>& slots) {
    std::size_t n = 0;
    for (const auto& s : slots)
        if (s) n += s->size();
    return n;
}
}  // namespace

// The list entry goes last, since the byte count and the map key are both read through `it`.
void Reassembler::drop(Ages::iterator it) {
    held_bytes_ -= chunk_bytes(it->slots);
    by_id_.erase(it->id);
    by_age_.erase(it);
}

std::vector<std::uint16_t> Reassembler::pending_ids() const {
    std::vector<std::uint16_t> ids;
    ids.reserve(by_age_.size());
    for (const auto& e : by_age_) ids.push_back(e.id);
    return ids;
}

// Old entries are expired only here, once a fragment has passed the checks, so pending() can still
// count overdue ones until the next well-formed fragment.
std::optional<Bytes> Reassembler::handle_fragment(Clock::time_point now, std::span<const std::uint8_t> d) {
    if (d.size() <= FRAGMENT_HEADER || d[0] != static_cast<std::uint8_t>(DatagramKind::Fragment)) return std::nullopt;
    const std::uint16_t id = static_cast<std::uint16_t>((d[1] << 8) | d[2]);
    const std::size_t index = d[3];
    const std::size_t count = d[4];
    if (count == 0 || count > MAX_FRAGMENTS || index >= count) return std::nullopt;

    while (!by_age_.empty() && now - by_age_.front().started >= REASSEMBLY_LIMIT) drop(by_age_.begin());

    Ages::iterator entry;
    if (auto found = by_id_.find(id); found == by_id_.end()) {
        by_age_.push_back(Entry{id, now, std::vector<std::optional<Bytes>>(count)});
        entry = std::prev(by_age_.end());
        by_id_.emplace(id, entry);
    } else {
        entry = found->second;
        // The same id with another count belongs to a different packet, so the held chunks are
        // thrown away instead of mixed with the new ones.
        if (entry->slots.size() != count) {
            // A restart is as young as a new entry: it moves to the back.
            held_bytes_ -= chunk_bytes(entry->slots);
            entry->slots.assign(count, std::nullopt);
            entry->started = now;
            // splice moves the node without invalidating `entry` or the iterator stored in by_id_.
            by_age_.splice(by_age_.end(), by_age_, entry);
        }
    }
    auto& slot = entry->slots[index];
    // A repeated index replaces the earlier chunk; without this subtraction its bytes would be
    // counted twice.
    if (slot) held_bytes_ -= slot->size();
    slot = Bytes(d.begin() + FRAGMENT_HEADER, d.end());
    held_bytes_ += slot->size();
    const auto& slots = entry->slots;
    if (!std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); })) return std::nullopt;

    Bytes packet;
    packet.reserve(chunk_bytes(slots));
    // Joins by index, so the order of arrival doesn't matter.
    for (const auto& s : slots) packet.insert(packet.end(), s->begin(), s->end());
    drop(entry);
    return packet;
}

bool is_for_us(std::span<const std::uint8_t> p, const std::optional<wire::Ipv4>& my_ip) {
    // The length check must come first: it covers byte 0, whose high half is the IP version, and
    // the destination address in bytes 16 to 19.
    if (p.size() < MIN_IPV4_PACKET || (p[0] >> 4) != 4) return false;
    const wire::Ipv4 dst(wire::Ipv4::bytes_type{p[16], p[17], p[18], p[19]});
    if (my_ip && *my_ip == dst) return true;
    return is_multicast(dst) || dst == LIMITED_BROADCAST || dst == SUBNET_BROADCAST;
}

}  // namespace quorvel
