#pragma once

// Relay messages and their frames, for both directions: the client encodes what it sends
// and decodes what the relay sends; a relay server uses the two mirror operations.
// Decoding keeps no state and copies nothing but a Health text: byte fields of a result
// share the received buffer.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zevo-base/src/key.hpp"
#include "zevo-relay/src/cause.hpp"
#include "zevo-relay/src/key_cache.hpp"
#include "zevo-relay/src/protos/bytes.hpp"
#include "zevo-relay/src/protos/common.hpp"
#include "zevo-relay/src/protos/utf8.hpp"

namespace zevo::relay {

// Agreed in the upgrade: V1 lets the relay send Health, V2 lets it send Status.
enum class RelayProtocolVersion { V1, V2 };
std::string_view protocol_version_token(RelayProtocolVersion version);  // "zevo-relay-v1" / "zevo-relay-v2"

// The IP ECN codepoint (RFC 3168) of relayed datagrams; "not ECN-capable" is no value.
enum class EcnCodepoint : std::uint8_t { Ect1 = 1, Ect0 = 2, Ce = 3 };
std::string_view ecn_name(EcnCodepoint ecn);  // "Ect1", "Ect0", "Ce"

// One relayed datagram batch: with a segment size, the contents are datagrams of that many
// bytes each (the last possibly shorter); without, one datagram.
struct Datagrams {
  std::optional<EcnCodepoint> ecn;
  std::optional<std::uint16_t> segment_size;  // never 0
  Bytes contents;

  // "Datagrams { ecn: Some(Ect0), segment_size: None, .. }": the contents are never shown.
  std::string debug() const;
  friend bool operator==(const Datagrams&, const Datagrams&) = default;
};

struct Ping {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Client to relay: datagrams for `dst_endpoint_id`.
struct SendDatagrams {
  EndpointId dst_endpoint_id;
  Datagrams datagrams;
  friend bool operator==(const SendDatagrams&, const SendDatagrams&) = default;
};
using ClientToRelayMsg = std::variant<SendDatagrams, Ping, Pong>;

// Relay to client: datagrams from `remote_endpoint_id`.
struct ReceivedDatagrams {
  EndpointId remote_endpoint_id;
  Datagrams datagrams;
  friend bool operator==(const ReceivedDatagrams&, const ReceivedDatagrams&) = default;
};
// An endpoint left the relay.
struct EndpointGone {
  EndpointId endpoint_id;
  friend bool operator==(const EndpointGone&, const EndpointGone&) = default;
};
// The relay's view of this client's connection.
struct Status {
  enum class Kind { Healthy, SameEndpointIdConnected, RateLimited, Unknown };
  Kind kind = Kind::Healthy;
  std::uint8_t byte = 0;  // the byte on the wire (kept for Unknown)

  static Status from_byte(std::uint8_t byte);
  // The text shown when the relay transport reports the status.
  std::string message() const;
  // "Healthy", "SameEndpointIdConnected", "RateLimited", "Unknown(7)".
  std::string debug() const;
  friend bool operator==(const Status& a, const Status& b) {
    return a.kind == b.kind && (a.kind != Kind::Unknown || a.byte == b.byte);
  }
};
// The relay restarts: reconnect after `reconnect_in`, keep trying for `try_for`.
struct Restarting {
  std::chrono::milliseconds reconnect_in{0};
  std::chrono::milliseconds try_for{0};
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct Health {
  std::string problem;
  friend bool operator==(const Health&, const Health&) = default;
};
using RelayToClientMsg = std::variant<ReceivedDatagrams, EndpointGone, Status, Restarting, Ping, Pong, Health>;

// "Datagrams { remote_endpoint_id: PublicKey(..), datagrams: Datagrams { .. } }", "Ping([1, 2, ...])", ...
std::string debug(const RelayToClientMsg& msg);
std::string debug(const ClientToRelayMsg& msg);

// Decoding a received frame failed; the message is consumed and the next one decodes afresh.
class RelayProtoError {
 public:
  enum class Kind {
    FrameTooLarge,
    FrameTypeError,
    InvalidPublicKey,
    InvalidFrame,
    InvalidFrameType,
    InvalidProtocolMessageEncoding,
    FrameNotAllowedInVersion,
  };
  static RelayProtoError frame_too_large(std::size_t frame_len) { return RelayProtoError(Kind::FrameTooLarge, frame_len); }
  static RelayProtoError frame_type_error(FrameTypeError e);
  static RelayProtoError invalid_public_key(KeyParsingError e);
  static RelayProtoError invalid_frame() { return RelayProtoError(Kind::InvalidFrame); }
  static RelayProtoError invalid_frame_type(FrameType t);
  static RelayProtoError invalid_encoding(Utf8Error e);
  static RelayProtoError not_allowed_in_version() { return RelayProtoError(Kind::FrameNotAllowedInVersion); }

  Kind kind() const { return kind_; }
  std::size_t frame_len() const { return frame_len_; }
  FrameType frame_type() const { return frame_type_; }
  const std::optional<FrameTypeError>& frame_type_source() const { return frame_type_error_; }
  // "Frame is too large, has 65537 bytes", "Error::FrameTypeError", "Invalid public key", ...
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;  // chain form
  std::string debug() const;

 private:
  explicit RelayProtoError(Kind kind, std::size_t frame_len = 0) : kind_(kind), frame_len_(frame_len) {}
  Kind kind_;
  std::size_t frame_len_ = 0;
  FrameType frame_type_ = FrameType::ServerChallenge;
  std::optional<FrameTypeError> frame_type_error_;
  std::optional<KeyParsingError> key_error_;
  std::optional<Utf8Error> utf8_error_;
};

// Encoding or sending a message failed.
class RelaySendError {
 public:
  enum class Kind { StreamError, ExceedsMaxPacketSize, EmptyPacket };
  static RelaySendError stream_error(Cause source) { return RelaySendError(Kind::StreamError, 0, std::move(source)); }
  static RelaySendError exceeds_max_packet_size(std::size_t size) { return RelaySendError(Kind::ExceedsMaxPacketSize, size, {}); }
  static RelaySendError empty_packet() { return RelaySendError(Kind::EmptyPacket, 0, {}); }

  Kind kind() const { return kind_; }
  std::size_t size() const { return size_; }
  const Cause& source() const { return source_; }
  // "Stream error", "Exceeds max packet size (65536): 65537", "Attempted to send empty packet".
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  RelaySendError(Kind kind, std::size_t size, Cause source) : kind_(kind), size_(size), source_(std::move(source)) {}
  Kind kind_;
  std::size_t size_;
  Cause source_;
};

// The whole frame of a message the client sends, sized exactly. Datagram frames longer than
// MAX_PACKET_SIZE are `ExceedsMaxPacketSize`, then empty contents are `EmptyPacket`.
std::expected<std::vector<std::uint8_t>, RelaySendError> encode_client_message(const ClientToRelayMsg& msg);

// One received binary message as the relay sent it. Checks in order: the type number, the
// payload size, the direction, then the payload of the type.
std::expected<RelayToClientMsg, RelayProtoError> decode_relay_message(const Bytes& message, RelayProtocolVersion version,
                                                                      KeyCache& key_cache);

// The datagram payload after the 32-byte id: ECN byte, the segment size when `batch`, contents.
std::expected<Datagrams, RelayProtoError> parse_datagram_header(const Bytes& rest, bool batch);
// The Status payload: one byte, the rest ignored; empty is `InvalidFrame`.
std::expected<Status, RelayProtoError> parse_status(std::span<const std::uint8_t> payload);

// The relay's side: the frame of a message to a client (any version; the relay picks what the
// connection's version allows), and the decoding of a client's data frame (types 4, 5, 9, 10;
// the handshake frames are read with the handshake codec).
std::expected<std::vector<std::uint8_t>, RelaySendError> encode_relay_message(const RelayToClientMsg& msg);
std::expected<ClientToRelayMsg, RelayProtoError> decode_client_message(const Bytes& message, KeyCache& key_cache);

}  // namespace zevo::relay
