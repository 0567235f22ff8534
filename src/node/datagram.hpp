#pragma once
// Packet datagrams of the control and mesh protocols.
//
//   kind 0: [0][IPv4 packet]
//   kind 1: [1][id hi][id lo][index][count][chunk]      count 1..8
//   kind 2: [2][a][b][c][d][inner kind-0 or kind-1 datagram]   via the host to a.b.c.d
//
// Framing and reassembly are pure; the node's send and receive loops drive
// them.

#include "src/wire/ipv4.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Fixed by protocol.
enum class DatagramKind : std::uint8_t { Whole = 0, Fragment = 1, ViaHost = 2 };
inline constexpr std::size_t FRAGMENT_HEADER = 5;
inline constexpr std::size_t VIA_HOST_HEADER = 5;
inline constexpr std::size_t MAX_FRAGMENTS = 8;
inline constexpr std::chrono::seconds REASSEMBLY_LIMIT{2};
inline constexpr std::size_t MIN_IPV4_PACKET = 20;

using Bytes = std::vector<std::uint8_t>;

// The 5-byte header that sends a datagram through the host to `member`.
std::array<std::uint8_t, VIA_HOST_HEADER> via_host_prefix(const wire::Ipv4& member);

// The datagrams that carry `packet` behind `prefix` (empty or the via-host
// header) on a connection whose limit is `max_datagram`: one whole datagram
// when it fits, else up to eight fragments with packet id `packet_id`; empty
// when the packet can't go (too many fragments, limit too small for a chunk).
std::vector<Bytes> frame_packet(std::size_t max_datagram, std::span<const std::uint8_t> prefix,
                                std::span<const std::uint8_t> packet, std::uint16_t packet_id);

// The same datagrams as views: each one's header (prefix and kind bytes) and
// the bytes of `packet` it carries, so the transport copies the packet once,
// into its send queue. `prefix` is at most VIA_HOST_HEADER bytes.
struct DatagramPiece {
    std::array<std::uint8_t, VIA_HOST_HEADER + FRAGMENT_HEADER> head_bytes{};
    std::size_t head_len = 0;
    std::span<const std::uint8_t> body;
    std::span<const std::uint8_t> head() const { return {head_bytes.data(), head_len}; }
};
struct FramedPacket {
    std::array<DatagramPiece, MAX_FRAGMENTS> pieces;
    std::size_t count = 0;
    const DatagramPiece* begin() const { return pieces.data(); }
    const DatagramPiece* end() const { return pieces.data() + count; }
};
FramedPacket frame_pieces(std::size_t max_datagram, std::span<const std::uint8_t> prefix,
                          std::span<const std::uint8_t> packet, std::uint16_t packet_id);

// A via-host datagram split into its member address and inner datagram.
struct ViaHost {
    wire::Ipv4 member;
    std::span<const std::uint8_t> inner;
};
// None when `datagram` is not a via-host datagram of at least 6 bytes.
std::optional<ViaHost> parse_via_host(std::span<const std::uint8_t> datagram);

// The reassembly table of one receiving connection (one task uses it).
// Entries are kept in the order they were started, so the age check looks
// only at the entries that are due: a fragment costs O(1) however many
// incomplete packets a peer leaves behind.
class Reassembler {
public:
    using Clock = std::chrono::steady_clock;
    // Takes one fragment datagram (kind byte included). Gives the whole packet
    // when this fragment completed it; none when it is incomplete or the
    // fragment is malformed (dropped). `now` never goes back between calls.
    std::optional<Bytes> handle_fragment(Clock::time_point now, std::span<const std::uint8_t> datagram);
    std::size_t pending() const { return by_id_.size(); }
    // Chunk bytes held by incomplete entries.
    std::size_t pending_bytes() const { return held_bytes_; }
    // Ids of the incomplete entries, oldest first.
    std::vector<std::uint16_t> pending_ids() const;

private:
    struct Entry {
        std::uint16_t id;
        Clock::time_point started;
        std::vector<std::optional<Bytes>> slots;
    };
    using Ages = std::list<Entry>;
    void drop(Ages::iterator it);
    Ages by_age_;  // oldest first
    std::unordered_map<std::uint16_t, Ages::iterator> by_id_;
    std::size_t held_bytes_ = 0;
};

// Whether a received packet is for this machine: IPv4 of at least 20 bytes,
// to `my_ip`, a multicast group, 255.255.255.255 or 10.77.0.255.
bool is_for_us(std::span<const std::uint8_t> packet, const std::optional<wire::Ipv4>& my_ip);

}  // namespace quorvel
