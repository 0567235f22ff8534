/*
 * Builds ICMP echo requests byte by byte and reads IPv4 headers back, with values in network byte
 * order. A request is filled in from the front, and each checksum is written after the bytes it
 * covers; parse_ipv4 checks the lengths before a caller uses them to find the payload.
 */
#pragma once
// IPv4/ICMP echo packets for the adapter tests and the benchmark.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::test {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// Adds the bytes as big-endian 16-bit words, folds the carries back in and inverts the sum: 45 00
// gives 0x4500 and so 0xBAFF. A last odd byte counts as the high half of a word.
inline std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (bytes.size() % 2) sum += static_cast<std::uint32_t>(bytes.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// An ICMP echo request of `total_size` bytes (IPv4 header included, at least
// 28); the payload bytes are (i + seq) mod 256. Sizes over 65,535 keep the
// length field at 65,535 (such a packet is never valid).
inline std::vector<std::uint8_t> echo_request(Ipv4Bytes src, Ipv4Bytes dst, std::uint16_t id, std::uint16_t seq,
                                              std::size_t total_size) {
    std::vector<std::uint8_t> p(total_size, 0);
    // Version 4 and a header of 5 words, which is 20 bytes.
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(total_size > 65535 ? 65535 : total_size));
    put16(&p[4], seq);
    p[8] = 64;
    p[9] = 1;
    for (int i = 0; i < 4; ++i) p[12 + i] = src[i], p[16 + i] = dst[i];
    // Computed while its own field is still zero and after the other header fields are set; a
    // later change to the header would make it wrong.
    put16(&p[10], internet_checksum({p.data(), 20}));
    p[20] = 8;
    put16(&p[24], id);
    put16(&p[26], seq);
    for (std::size_t i = 28; i < total_size; ++i) p[i] = static_cast<std::uint8_t>(i + seq);
    // Covers the ICMP header and the payload, so it comes last.
    put16(&p[22], internet_checksum({p.data() + 20, p.size() - 20}));
    return p;
}

struct Ipv4Header {
    std::size_t header_length;
    std::size_t total_length;
    std::uint16_t id;
    bool more_fragments;
    std::size_t fragment_offset;  // bytes
    std::uint8_t protocol;
    Ipv4Bytes src, dst;
};

inline std::optional<Ipv4Header> parse_ipv4(std::span<const std::uint8_t> p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
    Ipv4Header h{};
    h.header_length = static_cast<std::size_t>(p[0] & 0xF) * 4;
    h.total_length = get16(&p[2]);
    // Rejects headers under 20 bytes and packets cut short, but allows extra bytes after the
    // stated total length.
    if (h.header_length < 20 || h.total_length > p.size() || h.header_length > h.total_length) return std::nullopt;
    h.id = get16(&p[4]);
    const std::uint16_t frag = get16(&p[6]);
    h.more_fragments = frag & 0x2000;
    // The low 13 bits count units of 8 bytes: 0x2001 means more fragments follow and this one
    // starts at byte 8.
    h.fragment_offset = static_cast<std::size_t>(frag & 0x1FFF) * 8;
    h.protocol = p[9];
    for (int i = 0; i < 4; ++i) h.src[i] = p[12 + i], h.dst[i] = p[16 + i];
    return h;
}

}  // namespace quorvel::test
