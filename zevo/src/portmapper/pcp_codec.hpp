// PCP (RFC 6887) MAP requests and responses, and the NAT-PMP version answer a PCP server may give instead.
// No I/O here.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace zevo::portmapper::pcp {

// Fixed by RFC 6887.
inline constexpr std::uint16_t server_port = 5351;
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint8_t opcode_announce = 0;
inline constexpr std::uint8_t opcode_map = 1;
inline constexpr std::uint8_t protocol_udp = 17;
inline constexpr std::size_t header_size = 24;
inline constexpr std::size_t map_payload_size = 36;
inline constexpr std::size_t map_message_size = header_size + map_payload_size;  // 60
inline constexpr std::size_t max_message_size = 1100;

// Result codes, RFC 6887 section 7.4.
enum class ResultCode : std::uint8_t {
  Success = 0,
  UnsuppVersion = 1,
  NotAuthorized = 2,
  MalformedRequest = 3,
  UnsuppOpcode = 4,
  UnsuppOption = 5,
  MalformedOption = 6,
  NetworkFailure = 7,
  NoResources = 8,
  UnsuppProtocol = 9,
  UserExQuota = 10,
  CannotProvideExternal = 11,
  AddressMismatch = 12,
  ExcessiveRemotePeers = 13,
};
std::string_view result_name(std::uint8_t code);  // "NOT_AUTHORIZED", ... "unknown" past the table
// Long-lifetime errors say that asking again soon will not help (RFC 6887 section 7.4).
bool is_long_lifetime_error(std::uint8_t code);

using Nonce = std::array<std::uint8_t, 12>;

struct MapRequest {
  boost::asio::ip::address_v4 client;  // our address as the gateway sees it (sent as IPv4-mapped IPv6)
  Nonce nonce{};
  std::uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;  // 0: any
  boost::asio::ip::address_v4 suggested_external;  // 0.0.0.0: any
};
// 60 bytes: header (version 2, opcode MAP) and the MAP payload for UDP.
std::vector<std::byte> encode_map_request(const MapRequest& request);

struct MapResponse {
  std::uint8_t result = 0;  // a ResultCode, or a value this code does not know
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;  // the server's epoch time, seconds
  Nonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  boost::asio::ip::address external;  // IPv4 answers come as IPv4 (unmapped)
};

enum class DecodeError {
  TooShort,      // less than the 24-byte header
  NotResponse,   // the R bit is clear
  WrongOpcode,   // a response to another opcode
  TooLong,       // past 1100 bytes
  Truncated,     // a MAP success without its full payload
};
std::string_view decode_error_name(DecodeError e);

// A server that only speaks NAT-PMP answers a version-2 request with version 0 and UNSUPP_VERSION; that is
// reported as a response with `result` UnsuppVersion and nothing else filled in.
std::expected<MapResponse, DecodeError> decode_map_response(std::span<const std::byte> bytes);

}  // namespace zevo::portmapper::pcp
