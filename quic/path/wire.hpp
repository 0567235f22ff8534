// The path layer's control packets: telling them apart from QUIC, their cleartext header, and the strict reader and
// writer of their bodies. Pure byte work (no keys, no I/O), so the reader can be fuzzed on its own.
//
// Packet: magic 2A 51 56 50 · version 01 · type · key id (8) · sequence (u64 BE, >= 1) · sealed body · tag (16).
// Addresses inside bodies: 04 + 4 bytes + port, 06 + 16 bytes + port, or 00 ("no address", PROBE_REPLY only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quic/socket.hpp"

namespace quorvel::quic::path {

// ---- classifier ---------------------------------------------------------------------------------------------------

enum class DatagramClass {
  Quic,          // long header (bit 7) or short header with the fixed bit (0x40..0x7f)
  Control,       // first byte below 0x40, at least 42 bytes, our magic and version
  Unrecognised,  // first byte below 0x40 but not one of ours (or empty): drop and count
};
DatagramClass classify(std::span<const std::uint8_t> datagram);

using KeyId = std::array<std::uint8_t, 8>;

enum class MessageType : std::uint8_t {
  Probe = 1,
  ProbeReply = 2,
  Status = 3,
  Abandon = 4,
  Candidates = 5,
  CandidatesAck = 6,
  Punch = 7,
  PunchAck = 8,
  Observed = 9,
};
std::string_view message_type_name(MessageType t);

struct Header {
  MessageType type = MessageType::Probe;
  KeyId key_id{};
  std::uint64_t seq = 0;
};

// The header of a packet that classify() called Control. None for an unknown type byte. The sequence number is not
// checked here (the replay window refuses 0).
std::optional<Header> read_header(std::span<const std::uint8_t> packet);
// Writes the 22 header bytes to the front of `out` (which must hold them).
void write_header(const Header& h, std::span<std::uint8_t> out);

// ---- messages -----------------------------------------------------------------------------------------------------

struct Probe {
  std::uint64_t txid = 0;
  std::uint32_t path_tag = 0;     // the sender's tag of the path (rebinding detection)
  std::uint32_t rtt_hint_us = 0;  // the sender's smoothed RTT in microseconds, 0 = none, saturating
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct ProbeReply {
  std::uint64_t txid = 0;
  std::optional<SocketAddr> observed;  // the probe's source as the replier saw it; none for relay/custom sources
  friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
};
struct StatusMsg {
  std::uint8_t status = 1;  // PathStatus: 1 Available, 2 Backup
  std::uint32_t seq = 0;    // grows with every change
  friend bool operator==(const StatusMsg&, const StatusMsg&) = default;
};
struct AbandonMsg {
  std::uint64_t error_code = 0;
  friend bool operator==(const AbandonMsg&, const AbandonMsg&) = default;
};
struct CandidatesMsg {
  std::uint32_t version = 0;
  std::vector<SocketAddr> addrs;  // canonical, at most 32
  friend bool operator==(const CandidatesMsg&, const CandidatesMsg&) = default;
};
struct CandidatesAck {
  std::uint32_t version = 0;  // highest version received
  friend bool operator==(const CandidatesAck&, const CandidatesAck&) = default;
};
struct PunchMsg {
  std::uint32_t round = 0;
  std::vector<SocketAddr> addrs;  // the client's advertised candidates
  friend bool operator==(const PunchMsg&, const PunchMsg&) = default;
};
struct PunchAck {
  std::uint32_t round = 0;
  friend bool operator==(const PunchAck&, const PunchAck&) = default;
};
struct ObservedMsg {
  SocketAddr addr;
  friend bool operator==(const ObservedMsg&, const ObservedMsg&) = default;
};

// In type order: the variant index + 1 is the wire type.
using Message = std::variant<Probe, ProbeReply, StatusMsg, AbandonMsg, CandidatesMsg, CandidatesAck, PunchMsg, PunchAck,
                             ObservedMsg>;
MessageType message_type(const Message& m);

enum class DecodeError {
  Truncated,        // a field runs past the end
  TrailingBytes,    // bytes after the last field where the type has no padding
  NonZeroPadding,   // padding must be all zero
  BadFamily,        // unknown family byte, or one the field does not allow
  ZeroPort,         // port 0
  TooManyAddresses, // count above 32
  BadStatus,        // status other than 1 or 2
  ProbeTooSmall,    // a PROBE packet below 72 bytes
  DuplicateAddress, // the same address twice in one list
};
std::string_view decode_error_name(DecodeError e);

// Reads a decrypted body strictly.
std::expected<Message, DecodeError> decode_body(MessageType type, std::span<const std::uint8_t> body);

// Size of the body as written without padding.
std::size_t body_size(const Message& m);
// Writes the body, padded with zeros to `padded_size` bytes when that is larger (PROBE and PROBE_REPLY only; other
// types ignore it). PROBE bodies are never shorter than a 72-byte packet allows.
std::vector<std::uint8_t> encode_body(const Message& m, std::size_t padded_size = 0);
// Total packet size of `m` when sealed with its body padded so the packet is `pad_to` bytes (0: no padding).
std::size_t packet_size(const Message& m, std::size_t pad_to);
// Body size that makes a packet of `packet` bytes.
constexpr std::size_t body_size_for_packet(std::size_t packet) { return packet > 38 ? packet - 38 : 0; }

// The address forms the wire carries: an IPv4-mapped IPv6 address becomes IPv4; the scope id is dropped.
SocketAddr wire_form(const SocketAddr& a);

}  // namespace quorvel::quic::path
