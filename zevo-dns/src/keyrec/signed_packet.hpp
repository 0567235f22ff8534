// The signed endpoint record: an endpoint's TXT attributes as the answers of a small DNS message, signed with
// its Ed25519 key together with a timestamp.
//
//   offset 0   32 bytes  public key (the endpoint id)
//          32  64 bytes  signature over "3:seqi<ts>e1:v<len>:<message>"
//          96   8 bytes  timestamp, microseconds since 1970, big-endian
//         104   n bytes  the DNS message
//
// The relay payload, which the record service stores, is the record without its first 32 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "zevo-base/src/error_meta.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-dns/src/attrs/txt_attrs.hpp"
#include "zevo-dns/src/dns/message.hpp"
#include "zevo-dns/src/keyrec/endpoint_info.hpp"

namespace zevo {

// Fixed by the record format.
inline constexpr std::size_t kMaxRecordMessage = 1000;
inline constexpr std::size_t kMinSignedPacket = 104;
inline constexpr std::size_t kMaxSignedPacket = 1104;
inline constexpr std::size_t kMinRelayPayload = kMinSignedPacket - 32;
inline constexpr std::size_t kMaxRelayPayload = kMaxSignedPacket - 32;
inline constexpr std::size_t kRecordWriterReserve = 900;

class SignedPacketBuildError {
 public:
  enum class Kind { DnsError, PacketTooLarge };
  static SignedPacketBuildError dns(dns::CodecError e, std::source_location at = std::source_location::current());
  static SignedPacketBuildError too_large(std::size_t len, std::source_location at = std::source_location::current());
  Kind kind() const { return kind_; }
  std::size_t len() const { return len_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  SignedPacketBuildError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  std::size_t len_ = 0;
  std::optional<dns::CodecError> dns_;
  Meta meta_;
};

// "EncodingError::FailedBuildingPacket".
class EncodingError {
 public:
  explicit EncodingError(SignedPacketBuildError source, std::source_location at = std::source_location::current())
      : source_(std::move(source)), meta_{at} {}
  const SignedPacketBuildError& source() const { return source_; }
  std::string message() const { return "EncodingError::FailedBuildingPacket"; }
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  SignedPacketBuildError source_;
  Meta meta_;
};

class DecodingError {
 public:
  enum class Kind { TooShort, TooLarge, SignatureError, DnsError, InvalidKey };
  static DecodingError too_short(std::size_t len, std::source_location at = std::source_location::current());
  static DecodingError too_large(std::size_t len, std::source_location at = std::source_location::current());
  static DecodingError signature(SignatureError e, std::source_location at = std::source_location::current());
  static DecodingError dns(dns::CodecError e, std::source_location at = std::source_location::current());
  static DecodingError invalid_key(KeyParsingError e, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  std::size_t len() const { return len_; }  // TooShort, TooLarge: the whole record's length
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  DecodingError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  std::size_t len_ = 0;
  std::optional<dns::CodecError> dns_;
  std::optional<KeyParsingError> key_;
  Meta meta_;
};

class SignedPacket {
 public:
  // Only made by building or by a successful check.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> relay_payload() const { return std::span(bytes_).subspan(32); }
  std::uint64_t timestamp() const;
  std::span<const std::uint8_t> dns_message() const { return std::span(bytes_).subspan(kMinSignedPacket); }
  PublicKey public_key() const { return key_; }

 private:
  friend std::expected<SignedPacket, EncodingError> signed_packet_from_endpoint_info(const EndpointInfo&,
                                                                                     const SecretKey&, std::uint32_t);
  friend std::expected<SignedPacket, DecodingError> signed_packet_from_relay_payload(const PublicKey&,
                                                                                     std::span<const std::uint8_t>);
  SignedPacket(PublicKey key, std::vector<std::uint8_t> bytes) : key_(key), bytes_(std::move(bytes)) {}
  PublicKey key_;
  std::vector<std::uint8_t> bytes_;
};

// The record name of a key: "_zevo.<52 z-base-32 characters>".
std::string record_name(const PublicKey& key);

// Absolute record name: a trailing dot is dropped; a name whose last label is the origin stays; a last label
// that is empty or "@" gives the origin; any other name gets "." + origin appended.
std::string normalize_record_name(std::string_view origin, std::string_view name);

// The DNS message of a record: one TXT answer per attribute (relay, addr, user-data order), name compressed.
std::expected<std::vector<std::uint8_t>, SignedPacketBuildError> record_message(const EndpointInfo& info,
                                                                                const PublicKey& signer,
                                                                                std::uint32_t ttl);

// The text that is signed: "3:seqi" ts "e1:v" len ":" message.
std::vector<std::uint8_t> signed_message(std::uint64_t timestamp, std::span<const std::uint8_t> message);

// Strictly increasing across the process: the system time in microseconds, or last + 1.
std::uint64_t next_record_timestamp();

std::expected<SignedPacket, EncodingError> signed_packet_from_endpoint_info(const EndpointInfo& info,
                                                                           const SecretKey& key, std::uint32_t ttl);

// Checks size, key, signature (with `key`) and that the message parses; the record is the bytes unchanged.
std::expected<SignedPacket, DecodingError> signed_packet_from_relay_payload(const PublicKey& key,
                                                                           std::span<const std::uint8_t> payload);

// The joined character-strings of every TXT answer named with the record's key, in message order; texts that are
// not valid UTF-8 are skipped.
std::vector<std::string> signed_packet_txt_strings(const SignedPacket& packet);

// The record read back: the id is the record's key; every TXT text must be a valid attribute.
std::expected<EndpointInfo, ParseError> signed_packet_to_endpoint_info(const SignedPacket& packet);

}  // namespace zevo
