#pragma once

// Frame types and the frame-type number at the front of every relay frame. A frame is one
// WebSocket binary message: the type number, then the payload up to the message's end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::relay {

// Fixed by the protocol.
inline constexpr std::size_t MAX_PACKET_SIZE = 65536;  // 64 KiB, not 65535

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};
inline constexpr std::uint64_t max_frame_type = 13;

// The name of the type, "ServerChallenge" ... "Status".
std::string_view frame_type_name(FrameType type);
// Names in square brackets joined by ", ": "[ServerChallenge, ServerConfirmsAuth]".
std::string frame_type_list(std::span<const FrameType> types);

// Why the type number at the front of a message could not be read.
class FrameTypeError {
 public:
  enum class Kind { UnexpectedEnd, UnknownFrameType };
  static FrameTypeError unexpected_end() { return FrameTypeError(Kind::UnexpectedEnd, 0); }
  static FrameTypeError unknown_frame_type(std::uint64_t tag) { return FrameTypeError(Kind::UnknownFrameType, tag); }

  Kind kind() const { return kind_; }
  // UnknownFrameType: the number read.
  std::uint64_t tag() const { return tag_; }
  // "not enough bytes to parse frame type" / "frame type unknown".
  std::string_view message() const;
  // The cause of UnexpectedEnd: the end-of-input marker.
  std::vector<std::string> sources() const;
  std::string debug() const;
  friend bool operator==(const FrameTypeError&, const FrameTypeError&) = default;

 private:
  FrameTypeError(Kind kind, std::uint64_t tag) : kind_(kind), tag_(tag) {}
  Kind kind_;
  std::uint64_t tag_;
};

struct FrameTypeAndRest {
  FrameType type;
  std::size_t type_length;  // bytes the number took: 1, 2, 4 or 8
};

// Reads the QUIC variable-length integer (RFC 9000 §16) at the front of `message`; every
// length is accepted, also non-minimal ones. Values of 2^32 or more and values above 13 are
// `UnknownFrameType`; an empty or truncated number is `UnexpectedEnd`.
std::expected<FrameTypeAndRest, FrameTypeError> read_frame_type(std::span<const std::uint8_t> message);

// A whole frame: the one-byte type, then the payload parts in order.
std::vector<std::uint8_t> encode_frame(FrameType type, std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace zevo::relay
