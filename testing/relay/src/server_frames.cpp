/*
 * Builds the byte form of the frames a relay sends and parses the ones a client sends. The
 * encoders put one type byte in front of the payload, mostly through frame(), and add no overall
 * length, because the enclosing WebSocket message marks the end. decode_client_frame goes the
 * other way: read_type takes off the type, the size limit is checked, and a switch on the type
 * validates the layout before any field is read. The code keeps no state between calls.
 */
#include "testing/relay/src/server_frames.hpp"

#include <algorithm>

namespace quorvel::testing::frames {
namespace {

// Fixed by the protocol.
enum Type : std::uint8_t {
  // All values are below 64, so the single byte the encoders write is already the complete
  // variable-length form that read_type expects.
  ServerChallenge = 0,
  ClientAuthType = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  PingType = 9,
  PongType = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};
// Limits the payload alone; the type in front of it is not counted.
constexpr std::size_t max_packet_size = 65536;
constexpr std::size_t key_size = 32;

Bytes frame(Type type, std::span<const std::uint8_t> payload = {}) {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Big-endian: 1000 (0x3e8) becomes 00 00 03 e8.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The frame-type number in QUIC's variable-length form (RFC 9000, section 16), any length.
std::expected<std::pair<std::uint64_t, std::size_t>, std::string> read_type(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::unexpected(std::string("empty message"));
  // The top two bits select 1, 2, 4 or 8 bytes, and the other six start the value. Both 04 and the
  // longer 40 04 read as type 4, since padded forms are accepted.
  const std::size_t length = std::size_t{1} << (message[0] >> 6);
  if (message.size() < length) return std::unexpected(std::string("truncated frame type"));
  std::uint64_t value = message[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | message[i];
  return std::pair{value, length};
}

}  // namespace

Bytes server_challenge(std::span<const std::uint8_t, 16> challenge) { return frame(ServerChallenge, challenge); }

Bytes server_confirms_auth() { return frame(ServerConfirmsAuth); }

Bytes server_denies_auth(std::string_view reason) {
  Bytes out{ServerDeniesAuth};
  std::uint64_t length = reason.size();
  // Seven bits per byte, lowest first, with the high bit set while more follow: a length of 300
  // gives ac 02. Testing at the end makes an empty reason still write its single 00.
  do {
    std::uint8_t byte = length & 0x7f;
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(byte);
  } while (length != 0);
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

Bytes relay_to_client_datagram(const zevo::PublicKey& source, std::uint8_t ecn, std::optional<std::uint16_t> segment_size,
                               std::span<const std::uint8_t> contents) {
  // The presence of a segment size alone picks the batch type, and its two bytes then follow the
  // ECN byte: 1200 is written as 04 b0.
  Bytes out{segment_size ? RelayToClientDatagramBatch : RelayToClientDatagram};
  out.insert(out.end(), source.as_bytes().begin(), source.as_bytes().end());
  out.push_back(ecn & 3);
  if (segment_size) {
    out.push_back(static_cast<std::uint8_t>(*segment_size >> 8));
    out.push_back(static_cast<std::uint8_t>(*segment_size));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes endpoint_gone(const zevo::PublicKey& endpoint) { return frame(EndpointGone, endpoint.as_bytes()); }

Bytes ping(const PingData& data) { return frame(PingType, data); }

Bytes pong(const PingData& data) { return frame(PongType, data); }

Bytes health(std::string_view problem) {
  return frame(Health, {reinterpret_cast<const std::uint8_t*>(problem.data()), problem.size()});
}

Bytes restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms) {
  Bytes out{Restarting};
  put_u32(out, reconnect_in_ms);
  put_u32(out, try_for_ms);
  return out;
}

Bytes status(std::uint8_t value) { return Bytes{Status, value}; }

Bytes oversize_frame(const zevo::PublicKey& source) {
  // 65504 filler bytes, which with the 32-byte key and the ECN byte make a payload of 65537, one
  // over the limit.
  Bytes contents(max_packet_size + 1 - key_size - 1, 0x5a);
  return relay_to_client_datagram(source, 0, std::nullopt, contents);
}

// The contents of a returned Datagram point into the message, so the caller has to keep that
// buffer alive while using the frame.
std::expected<ClientFrame, std::string> decode_client_frame(std::span<const std::uint8_t> message) {
  auto type = read_type(message);
  if (!type) return std::unexpected(type.error());
  const auto payload = message.subspan(type->second);
  if (payload.size() > max_packet_size) return std::unexpected("frame too large: " + std::to_string(payload.size()));
  switch (type->first) {
    case ClientAuthType: {
      // The exact length is tested first, which makes reading the byte between key and signature
      // valid; that byte has to be 0x40.
      if (payload.size() != key_size + 1 + zevo::Signature::length || payload[key_size] != 0x40) {
        return std::unexpected(std::string("bad ClientAuth payload"));
      }
      ClientAuth auth{};
      std::copy_n(payload.begin(), key_size, auth.public_key.begin());
      auth.signature = zevo::Signature::from_bytes(payload.subspan(key_size + 1).first<zevo::Signature::length>());
      return auth;
    }
    case ClientToRelayDatagram:
    case ClientToRelayDatagramBatch: {
      const bool batch = type->first == ClientToRelayDatagramBatch;
      // 33 bytes for a single datagram, 35 for a batch. A payload of just the header passes and
      // gives empty contents.
      const std::size_t header = key_size + 1 + (batch ? 2 : 0);
      if (payload.size() < header) return std::unexpected(std::string("short datagram frame"));
      Datagram datagram{};
      std::copy_n(payload.begin(), key_size, datagram.destination.begin());
      datagram.ecn = payload[key_size] & 3;
      if (batch) {
        const auto size = static_cast<std::uint16_t>((payload[key_size + 1] << 8) | payload[key_size + 2]);
        // A batch with segment size 0 is handed on like a single datagram, with no segment size
        // set.
        if (size != 0) datagram.segment_size = size;
      }
      datagram.contents = payload.subspan(header);
      return datagram;
    }
    case PingType:
    case PongType: {
      if (payload.size() != 8) return std::unexpected(std::string("ping or pong payload not 8 bytes"));
      PingData data{};
      std::copy_n(payload.begin(), 8, data.begin());
      if (type->first == PingType) return Ping{data};
      return Pong{data};
    }
    default:
      // Reached by unknown types and also by those only a relay sends, such as ServerChallenge.
      return std::unexpected("frame type " + std::to_string(type->first) + " is not a client's");
  }
}

}  // namespace quorvel::testing::frames
