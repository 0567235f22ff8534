/*
 * Converts relay messages to binary frames and back, for both the client and the relay end.
 * Decoding reads the type number, limits the payload size and then switches on the type; endpoint
 * ids go through the shared key cache, and datagram contents remain slices of the received buffer.
 * Encoding visits the message variant and builds a fresh vector. Failures come back as values:
 * RelayProtoError from decoding, RelaySendError from encoding, each able to list its chain of
 * causes.
 */
#include "zevo-relay/src/protos/relay.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zevo::relay {
namespace {

constexpr std::size_t id_length = 32;

// Decimal values, so the bytes 1 and 255 give "[1, 255]" and no bytes give "[]".
std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  return out + "]";
}

// Durations the way logs show them: "1s", "1.5s", "250ms".
std::string duration_debug(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value: 1050 ms leaves 50, padded to "050", trimmed to
  // "05" and shown as "1.05s". Whole seconds have returned already, so the trimming never empties
  // the string.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// Only the two low bits count and the upper six are ignored: 0x06 reads as 2. Zero means no
// codepoint, and the cast relies on the enum's values being the wire bits.
std::optional<EcnCodepoint> ecn_from_byte(std::uint8_t byte) {
  const auto bits = byte & 3;
  if (bits == 0) return std::nullopt;
  return static_cast<EcnCodepoint>(bits);
}

// The inverse of ecn_from_byte, with an absent codepoint written as 0.
std::uint8_t ecn_byte(const std::optional<EcnCodepoint>& ecn) { return ecn ? static_cast<std::uint8_t>(*ecn) : 0; }

// Big-endian, as parse_datagram_header reads it: 1200 is written as 0x04 0xB0.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t get_u32(std::span<const std::uint8_t> b) {
  // Each shifted byte is widened to unsigned first; as a plain int, a first byte of 0x80 or more
  // would be shifted into the sign bit. The caller must supply at least four bytes.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Gives the span the fixed size that the key cache takes. Nothing is checked here: callers must
// have made sure that 32 bytes are present.
std::span<const std::uint8_t, id_length> id_bytes(std::span<const std::uint8_t> payload) {
  return std::span<const std::uint8_t, id_length>(payload.data(), id_length);
}

template <class T>
std::array<std::uint8_t, 8> eight(std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 8> out;
  // Copies without a size check; read_eight has tested the length before.
  std::memcpy(out.data(), payload.data(), out.size());
  return out;
}

// Datagram frame, either direction: type, id, ECN byte, the segment size for a batch, contents.
std::expected<std::vector<std::uint8_t>, RelaySendError> encode_datagrams(FrameType single, FrameType batch,
                                                                          const EndpointId& id, const Datagrams& d) {
  // The limit covers the whole frame, type byte included. The overhead is 34 bytes, or 36 for a
  // batch, which leaves at most 65502 or 65500 bytes of contents.
  const std::size_t length = 1 + id_length + 1 + (d.segment_size ? 2 : 0) + d.contents.size();
  if (length > MAX_PACKET_SIZE) return std::unexpected(RelaySendError::exceeds_max_packet_size(length));
  // Empty contents are refused only when sending; parse_datagram_header accepts them.
  if (d.contents.empty()) return std::unexpected(RelaySendError::empty_packet());
  std::vector<std::uint8_t> out;
  out.reserve(length);
  // The type must agree with the optional field below, because the reader takes a three-byte
  // header for a batch and a one-byte header otherwise.
  out.push_back(static_cast<std::uint8_t>(d.segment_size ? batch : single));
  out.insert(out.end(), id.as_bytes().begin(), id.as_bytes().end());
  out.push_back(ecn_byte(d.ecn));
  // A segment size of 0 would still be sent as a batch, but it is read back as no segment size.
  if (d.segment_size) put_u16(out, *d.segment_size);
  out.insert(out.end(), d.contents.view().begin(), d.contents.view().end());
  return out;
}

std::vector<std::uint8_t> encode_eight(FrameType type, const std::array<std::uint8_t, 8>& data) {
  return encode_frame(type, {std::span<const std::uint8_t>(data)});
}

// The payload is a view that shares the message's buffer, so it keeps that buffer alive.
struct Split {
  FrameType type;
  Bytes payload;
};

// Steps shared by both directions: the type number, then the payload size.
std::expected<Split, RelayProtoError> split_frame(const Bytes& message) {
  auto type = read_frame_type(message.view());
  if (!type) return std::unexpected(RelayProtoError::frame_type_error(type.error()));
  // The payload starts after however many bytes the type number took, not always at 1.
  // read_frame_type has made sure that the message is at least that long.
  Bytes payload = message.slice(type->type_length);
  // This limit leaves the type number out: a payload of 65536 bytes passes and one of 65537 does
  // not.
  if (payload.size() > MAX_PACKET_SIZE) return std::unexpected(RelayProtoError::frame_too_large(payload.size()));
  return Split{type->type, std::move(payload)};
}

// Needs at least 32 bytes of payload. A known id is answered from the cache without repeating the
// point check.
std::expected<EndpointId, RelayProtoError> read_id(const Bytes& payload, KeyCache& cache) {
  auto key = cache.get_or_decode(id_bytes(payload.view()));
  if (!key) return std::unexpected(RelayProtoError::invalid_public_key(key.error()));
  return *key;
}

struct IdAndDatagrams {
  EndpointId id;
  Datagrams datagrams;
};

// A datagram payload of either direction: the endpoint id, then the datagram header.
std::expected<IdAndDatagrams, RelayProtoError> read_datagrams(const Bytes& payload, bool batch, KeyCache& cache) {
  // Must come before read_id, which takes its 32 bytes unchecked.
  if (payload.size() < id_length) return std::unexpected(RelayProtoError::invalid_frame());
  auto id = read_id(payload, cache);
  if (!id) return std::unexpected(id.error());
  // Parsed after the id, so a payload with both a bad key and a short header reports the bad key.
  // The slice shares the buffer, so the contents are not copied.
  auto datagrams = parse_datagram_header(payload.slice(id_length), batch);
  if (!datagrams) return std::unexpected(datagrams.error());
  return IdAndDatagrams{*id, std::move(*datagrams)};
}

// Ping and Pong payloads: exactly 8 bytes.
template <class T>
std::expected<T, RelayProtoError> read_eight(std::span<const std::uint8_t> payload) {
  // Longer payloads are refused as well as shorter ones.
  if (payload.size() != 8) return std::unexpected(RelayProtoError::invalid_frame());
  return T{eight<T>(payload)};
}

}  // namespace

// Any value other than V1 yields the second token, so a further version needs a case of its own.
std::string_view protocol_version_token(RelayProtocolVersion version) {
  return version == RelayProtocolVersion::V1 ? "zevo-relay-v1" : "zevo-relay-v2";
}

std::string_view ecn_name(EcnCodepoint ecn) {
  switch (ecn) {
    case EcnCodepoint::Ect1: return "Ect1";
    case EcnCodepoint::Ect0: return "Ect0";
    case EcnCodepoint::Ce: return "Ce";
  }
  // Reached only by a value outside the enumerators.
  return "Ce";
}

// The contents are left out and marked by "..", which keeps log lines short however large the
// datagram is.
std::string Datagrams::debug() const {
  const std::string e = ecn ? fmt::format("Some({})", ecn_name(*ecn)) : "None";
  const std::string s = segment_size ? fmt::format("Some({})", *segment_size) : "None";
  return fmt::format("Datagrams {{ ecn: {}, segment_size: {}, .. }}", e, s);
}

// An unrecognised byte is no error. It is kept in the result, so encode_relay_message can write
// the same byte again.
Status Status::from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0: return Status{Kind::Healthy, 0};
    case 1: return Status{Kind::SameEndpointIdConnected, 1};
    case 2: return Status{Kind::RateLimited, 2};
    default: return Status{Kind::Unknown, byte};
  }
}

std::string Status::message() const {
  switch (kind) {
    case Kind::Healthy: return "The connection is healthy and has recovered from previous problems";
    case Kind::SameEndpointIdConnected:
      return "Another endpoint connected with the same endpoint id. No more messages will be received.";
    case Kind::RateLimited:
      return "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less data "
             "over the relay, or, if you operate this relay, raise Limits::client_rx. Read more about rate limiting "
             "at https://docs.quorvel.org/relay/rate-limits";
    case Kind::Unknown: return fmt::format("Unsupported health message ({})", byte);
  }
  return {};
}

std::string Status::debug() const {
  switch (kind) {
    case Kind::Healthy: return "Healthy";
    case Kind::SameEndpointIdConnected: return "SameEndpointIdConnected";
    case Kind::RateLimited: return "RateLimited";
    case Kind::Unknown: return fmt::format("Unknown({})", byte);
  }
  return {};
}

// std::visit needs an overload for each alternative, so a message type added to the variant does
// not compile until it is handled here.
std::string debug(const RelayToClientMsg& msg) {
  struct Visitor {
    std::string operator()(const ReceivedDatagrams& m) const {
      return fmt::format("Datagrams {{ remote_endpoint_id: {}, datagrams: {} }}", m.remote_endpoint_id.debug(),
                         m.datagrams.debug());
    }
    std::string operator()(const EndpointGone& m) const { return fmt::format("EndpointGone({})", m.endpoint_id.debug()); }
    std::string operator()(const Status& m) const { return fmt::format("Status({})", m.debug()); }
    std::string operator()(const Restarting& m) const {
      return fmt::format("Restarting {{ reconnect_in: {}, try_for: {} }}", duration_debug(m.reconnect_in),
                         duration_debug(m.try_for));
    }
    std::string operator()(const Ping& m) const { return fmt::format("Ping({})", bytes_debug(m.data)); }
    std::string operator()(const Pong& m) const { return fmt::format("Pong({})", bytes_debug(m.data)); }
    // The {:?} format quotes and escapes the text, so a line break inside it cannot split the log
    // line.
    std::string operator()(const Health& m) const { return fmt::format("Health {{ problem: {:?} }}", m.problem); }
  };
  return std::visit(Visitor{}, msg);
}

std::string debug(const ClientToRelayMsg& msg) {
  struct Visitor {
    std::string operator()(const SendDatagrams& m) const {
      return fmt::format("Datagrams {{ dst_endpoint_id: {}, datagrams: {} }}", m.dst_endpoint_id.debug(),
                         m.datagrams.debug());
    }
    std::string operator()(const Ping& m) const { return fmt::format("Ping({})", bytes_debug(m.data)); }
    std::string operator()(const Pong& m) const { return fmt::format("Pong({})", bytes_debug(m.data)); }
  };
  return std::visit(Visitor{}, msg);
}

// --- errors

RelayProtoError RelayProtoError::frame_type_error(FrameTypeError e) {
  // Kind and cause are set together here and in the factories below. debug() dereferences the
  // cause that belongs to the kind without testing it, so an error of this kind must not be built
  // without one.
  RelayProtoError out(Kind::FrameTypeError);
  out.frame_type_error_ = e;
  return out;
}
RelayProtoError RelayProtoError::invalid_public_key(KeyParsingError e) {
  RelayProtoError out(Kind::InvalidPublicKey);
  out.key_error_ = e;
  return out;
}
RelayProtoError RelayProtoError::invalid_frame_type(FrameType t) {
  RelayProtoError out(Kind::InvalidFrameType);
  out.frame_type_ = t;
  return out;
}
RelayProtoError RelayProtoError::invalid_encoding(Utf8Error e) {
  RelayProtoError out(Kind::InvalidProtocolMessageEncoding);
  out.utf8_error_ = e;
  return out;
}

// Gives the outermost text only; the causes come from sources(), and to_string() joins the two.
std::string RelayProtoError::message() const {
  switch (kind_) {
    case Kind::FrameTooLarge: return fmt::format("Frame is too large, has {} bytes", frame_len_);
    case Kind::FrameTypeError: return "Error::FrameTypeError";
    case Kind::InvalidPublicKey: return "Invalid public key";
    case Kind::InvalidFrame: return "Invalid frame encoding";
    case Kind::InvalidFrameType: return fmt::format("Invalid frame type: {}", frame_type_name(frame_type_));
    case Kind::InvalidProtocolMessageEncoding: return "Invalid protocol message encoding";
    case Kind::FrameNotAllowedInVersion: return "Received a frame not allowed in this protocol version.";
  }
  return {};
}

std::vector<std::string> RelayProtoError::sources() const {
  std::vector<std::string> out;
  // Ordered from the nearest cause to the root. A truncated type number yields two entries, "not
  // enough bytes to parse frame type" and then "unexpected end of buffer".
  if (frame_type_error_) {
    out.emplace_back(frame_type_error_->message());
    for (auto& s : frame_type_error_->sources()) out.push_back(s);
  }
  if (key_error_) out.emplace_back(key_error_->message());
  if (utf8_error_) out.push_back(utf8_error_->message());
  return out;
}

std::string RelayProtoError::to_string() const {
  auto chain = sources();
  // The error's own text goes in front, so the chain reads from the outermost message to the root
  // cause.
  chain.insert(chain.begin(), message());
  return join_chain(chain);
}

std::string RelayProtoError::debug() const {
  switch (kind_) {
    case Kind::FrameTooLarge: return fmt::format("FrameTooLarge {{ frame_len: {} }}", frame_len_);
    case Kind::FrameTypeError: return fmt::format("FrameTypeError {{ source: {} }}", frame_type_error_->debug());
    case Kind::InvalidPublicKey: return fmt::format("InvalidPublicKey {{ source: {} }}", key_error_->debug());
    case Kind::InvalidFrame: return "InvalidFrame";
    case Kind::InvalidFrameType: return fmt::format("InvalidFrameType {{ frame_type: {} }}", frame_type_name(frame_type_));
    case Kind::InvalidProtocolMessageEncoding:
      return fmt::format("InvalidProtocolMessageEncoding {{ source: {:?} }}", utf8_error_->message());
    case Kind::FrameNotAllowedInVersion: return "FrameNotAllowedInVersion";
  }
  return {};
}

std::string RelaySendError::message() const {
  switch (kind_) {
    case Kind::StreamError: return "Stream error";
    case Kind::ExceedsMaxPacketSize: return fmt::format("Exceeds max packet size ({}): {}", MAX_PACKET_SIZE, size_);
    case Kind::EmptyPacket: return "Attempted to send empty packet";
  }
  return {};
}

std::vector<std::string> RelaySendError::sources() const {
  // The stored source has a meaning only for a stream error, so other kinds report no cause.
  if (kind_ != Kind::StreamError) return {};
  return source_.chain();
}

std::string RelaySendError::to_string() const {
  auto chain = sources();
  chain.insert(chain.begin(), message());
  return join_chain(chain);
}

std::string RelaySendError::debug() const {
  switch (kind_) {
    case Kind::StreamError: return fmt::format("StreamError {{ source: {} }}", source_.debug());
    case Kind::ExceedsMaxPacketSize: return fmt::format("ExceedsMaxPacketSize {{ size: {} }}", size_);
    case Kind::EmptyPacket: return "EmptyPacket";
  }
  return {};
}

// --- codec

std::expected<std::vector<std::uint8_t>, RelaySendError> encode_client_message(const ClientToRelayMsg& msg) {
  // Only datagrams can fail to encode; Ping and Pong have a fixed size far below the limit.
  struct Visitor {
    std::expected<std::vector<std::uint8_t>, RelaySendError> operator()(const SendDatagrams& m) const {
      return encode_datagrams(FrameType::ClientToRelayDatagram, FrameType::ClientToRelayDatagramBatch,
                              m.dst_endpoint_id, m.datagrams);
    }
    std::expected<std::vector<std::uint8_t>, RelaySendError> operator()(const Ping& m) const {
      return encode_eight(FrameType::Ping, m.data);
    }
    std::expected<std::vector<std::uint8_t>, RelaySendError> operator()(const Pong& m) const {
      return encode_eight(FrameType::Pong, m.data);
    }
  };
  return std::visit(Visitor{}, msg);
}

// `rest` begins after the endpoint id. The header is the ECN byte, followed for a batch by a
// two-byte segment size.
std::expected<Datagrams, RelayProtoError> parse_datagram_header(const Bytes& rest, bool batch) {
  const std::size_t header = batch ? 3 : 1;
  if (rest.size() < header) return std::unexpected(RelayProtoError::invalid_frame());
  Datagrams out;
  out.ecn = ecn_from_byte(rest[0]);
  if (batch) {
    // Big-endian: 0x04 0xB0 gives (4 << 8) | 176 = 1200.
    const auto size = static_cast<std::uint16_t>((rest[1] << 8) | rest[2]);
    // Zero leaves the field unset, so encoding this value again produces the single-datagram type.
    if (size != 0) out.segment_size = size;
  }
  // Contents may be empty, when the payload ends right after the header.
  out.contents = rest.slice(header);
  return out;
}

std::expected<Status, RelayProtoError> parse_status(std::span<const std::uint8_t> payload) {
  // One byte is required, and any further ones are ignored, unlike the payloads with an exact
  // size.
  if (payload.empty()) return std::unexpected(RelayProtoError::invalid_frame());
  return Status::from_byte(payload[0]);
}

std::expected<RelayToClientMsg, RelayProtoError> decode_relay_message(const Bytes& message, RelayProtocolVersion version,
                                                                      KeyCache& key_cache) {
  auto split = split_frame(message);
  if (!split) return std::unexpected(split.error());
  // This reference and the span below point into `split`, which must outlive them. Text and ping
  // data are copied out, while datagrams keep their own share of the buffer.
  const Bytes& payload = split->payload;
  const auto p = payload.view();
  switch (split->type) {
    // These types are valid frames but do not belong in this direction or at this stage. They are
    // listed instead of using a default, so a compiler can warn when a new type is not handled.
    case FrameType::ServerChallenge:
    case FrameType::ClientAuth:
    case FrameType::ServerConfirmsAuth:
    case FrameType::ServerDeniesAuth:
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch:
      return std::unexpected(RelayProtoError::invalid_frame_type(split->type));
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      auto read = read_datagrams(payload, split->type == FrameType::RelayToClientDatagramBatch, key_cache);
      if (!read) return std::unexpected(read.error());
      return ReceivedDatagrams{read->id, std::move(read->datagrams)};
    }
    case FrameType::EndpointGone: {
      // An exact match: it provides the 32 bytes read_id needs and refuses trailing data.
      if (p.size() != id_length) return std::unexpected(RelayProtoError::invalid_frame());
      auto id = read_id(payload, key_cache);
      if (!id) return std::unexpected(id.error());
      return EndpointGone{*id};
    }
    case FrameType::Ping: return read_eight<Ping>(p);
    case FrameType::Pong: return read_eight<Pong>(p);
    case FrameType::Health: {
      // The version is tested before the content, so a Health frame on V2 gets the version error
      // even when its text is malformed. Status below is the counterpart that V1 refuses.
      if (version == RelayProtocolVersion::V2) return std::unexpected(RelayProtoError::not_allowed_in_version());
      if (auto bad = check_utf8(p)) return std::unexpected(RelayProtoError::invalid_encoding(*bad));
      // The whole payload is the text, without a length prefix; an empty one gives an empty
      // problem.
      return Health{std::string(reinterpret_cast<const char*>(p.data()), p.size())};
    }
    case FrameType::Restarting:
      if (p.size() != 8) return std::unexpected(RelayProtoError::invalid_frame());
      // Two big-endian counts of milliseconds: 00 00 03 E8 00 00 75 30 means reconnect in 1 s and
      // try for 30 s.
      return Restarting{std::chrono::milliseconds(get_u32(p.subspan(0, 4))), std::chrono::milliseconds(get_u32(p.subspan(4, 4)))};
    case FrameType::Status: {
      if (version == RelayProtocolVersion::V1) return std::unexpected(RelayProtoError::not_allowed_in_version());
      auto status = parse_status(p);
      if (!status) return std::unexpected(status.error());
      return *status;
    }
  }
  // No received number leads here, because read_frame_type refuses values above 13 and the switch
  // covers the rest.
  return std::unexpected(RelayProtoError::invalid_frame());
}

// Takes no version, so the caller must pick the message that suits the connection:
// decode_relay_message refuses Status on V1 and Health on V2.
std::expected<std::vector<std::uint8_t>, RelaySendError> encode_relay_message(const RelayToClientMsg& msg) {
  struct Visitor {
    using Result = std::expected<std::vector<std::uint8_t>, RelaySendError>;
    Result operator()(const ReceivedDatagrams& m) const {
      return encode_datagrams(FrameType::RelayToClientDatagram, FrameType::RelayToClientDatagramBatch,
                              m.remote_endpoint_id, m.datagrams);
    }
    Result operator()(const EndpointGone& m) const {
      return encode_frame(FrameType::EndpointGone, {std::span<const std::uint8_t>(m.endpoint_id.as_bytes())});
    }
    Result operator()(const Status& m) const {
      // The byte is sent and `kind` is not looked at, so a hand-built Status must keep the two in
      // agreement.
      const std::uint8_t byte = m.byte;
      return encode_frame(FrameType::Status, {std::span<const std::uint8_t>(&byte, 1)});
    }
    Result operator()(const Restarting& m) const {
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(FrameType::Restarting)};
      // The count is cut to 32 bits, so both durations must lie between 0 and 4294967295 ms, about
      // 49.7 days.
      put_u32(out, static_cast<std::uint32_t>(m.reconnect_in.count()));
      put_u32(out, static_cast<std::uint32_t>(m.try_for.count()));
      return out;
    }
    Result operator()(const Ping& m) const { return encode_eight(FrameType::Ping, m.data); }
    Result operator()(const Pong& m) const { return encode_eight(FrameType::Pong, m.data); }
    Result operator()(const Health& m) const {
      // One type byte plus the text, so a problem may have at most 65535 bytes. Checked before
      // encode_frame, which has no limit of its own.
      const std::size_t length = 1 + m.problem.size();
      if (length > MAX_PACKET_SIZE) return std::unexpected(RelaySendError::exceeds_max_packet_size(length));
      return encode_frame(FrameType::Health, {std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>(m.problem.data()), m.problem.size())});
    }
  };
  return std::visit(Visitor{}, msg);
}

// The relay's side of decoding. No version is needed, because the accepted types are the same for
// both.
std::expected<ClientToRelayMsg, RelayProtoError> decode_client_message(const Bytes& message, KeyCache& key_cache) {
  auto split = split_frame(message);
  if (!split) return std::unexpected(split.error());
  const Bytes& payload = split->payload;
  const auto p = payload.view();
  switch (split->type) {
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch: {
      auto read = read_datagrams(payload, split->type == FrameType::ClientToRelayDatagramBatch, key_cache);
      if (!read) return std::unexpected(read.error());
      return SendDatagrams{read->id, std::move(read->datagrams)};
    }
    case FrameType::Ping: return read_eight<Ping>(p);
    case FrameType::Pong: return read_eight<Pong>(p);
    // Handshake frames and the relay's own message types end here, reported with the type that was
    // read.
    default: return std::unexpected(RelayProtoError::invalid_frame_type(split->type));
  }
}

}  // namespace zevo::relay
