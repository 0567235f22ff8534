/*
 * Writes a MAP request field by field into a zeroed 60-byte buffer and reads answers back from the
 * same fixed offsets, all in big-endian order. pcp_map encodes once, sends those bytes as often as
 * needed and passes each datagram it receives to the decoder. The decoder checks only the form of
 * an answer; matching nonce, protocol and port to the request is left to pcp_map. The put and get
 * helpers do no bounds checks, so their callers must settle the buffer size first.
 */
#include "zevo/src/portmapper/pcp_codec.hpp"

#include <cstring>

namespace zevo::portmapper::pcp {

namespace {

// High byte first: 50001 is 0xC351, so 0xC3 goes to `at` and 0x51 to `at + 1`.
void put16(std::vector<std::byte>& out, std::size_t at, std::uint16_t v) {
  out[at] = std::byte(v >> 8);
  out[at + 1] = std::byte(v & 0xff);
}
void put32(std::vector<std::byte>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::byte((v >> (24 - 8 * i)) & 0xff);
}
// An IPv4 address as the 16-byte IPv4-mapped IPv6 form (RFC 6887 section 5).
void put_v4_mapped(std::vector<std::byte>& out, std::size_t at, const boost::asio::ip::address_v4& a) {
  // Only bytes 10 to 15 are written. The ten zero bytes of the prefix come from the caller's
  // zeroed buffer.
  out[at + 10] = std::byte(0xff);
  out[at + 11] = std::byte(0xff);
  const auto b = a.to_bytes();
  for (int i = 0; i < 4; ++i) out[at + 12 + i] = std::byte(b[i]);
}
std::uint16_t get16(std::span<const std::byte> in, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(in[at]) << 8 | std::to_integer<unsigned>(in[at + 1]));
}
std::uint32_t get32(std::span<const std::byte> in, std::size_t at) {
  std::uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 00 00 0E 10 gives 3600.
  for (int i = 0; i < 4; ++i) v = v << 8 | std::to_integer<std::uint32_t>(in[at + i]);
  return v;
}

}  // namespace

std::string_view result_name(std::uint8_t code) {
  // Indexed by the code itself, so the order must follow ResultCode; 14 and above fall past the
  // end.
  static constexpr std::string_view names[] = {
      "SUCCESS",       "UNSUPP_VERSION",  "NOT_AUTHORIZED", "MALFORMED_REQUEST",       "UNSUPP_OPCODE",
      "UNSUPP_OPTION", "MALFORMED_OPTION", "NETWORK_FAILURE", "NO_RESOURCES",          "UNSUPP_PROTOCOL",
      "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  return code < std::size(names) ? names[code] : "unknown";
}

bool is_long_lifetime_error(std::uint8_t code) {
  switch (static_cast<ResultCode>(code)) {
    case ResultCode::UnsuppVersion:
    case ResultCode::NotAuthorized:
    case ResultCode::MalformedRequest:
    case ResultCode::UnsuppOpcode:
    case ResultCode::UnsuppOption:
    case ResultCode::MalformedOption:
    case ResultCode::UnsuppProtocol:
    case ResultCode::AddressMismatch:
      return true;
    // Temporary errors such as NoResources land here, and so do Success and codes outside the
    // enum.
    default:
      return false;
  }
}

std::vector<std::byte> encode_map_request(const MapRequest& r) {
  // The zero fill also supplies the reserved bytes, which are not written below.
  std::vector<std::byte> out(map_message_size, std::byte{0});
  out[0] = std::byte(version);
  out[1] = std::byte(opcode_map);  // R bit clear: a request
  put32(out, 4, r.lifetime);
  put_v4_mapped(out, 8, r.client);
  // The payload starts at 24: nonce 24 to 35, protocol 36, ports at 40 and 42, external address 44
  // to 59, which ends exactly at the 60-byte size.
  for (std::size_t i = 0; i < r.nonce.size(); ++i) out[header_size + i] = std::byte(r.nonce[i]);
  out[header_size + 12] = std::byte(protocol_udp);
  put16(out, header_size + 16, r.internal_port);
  put16(out, header_size + 18, r.suggested_external_port);
  put_v4_mapped(out, header_size + 20, r.suggested_external);
  return out;
}

std::string_view decode_error_name(DecodeError e) {
  switch (e) {
    case DecodeError::TooShort: return "too short";
    case DecodeError::NotResponse: return "not a response";
    case DecodeError::WrongOpcode: return "wrong opcode";
    case DecodeError::TooLong: return "too long";
    case DecodeError::Truncated: return "truncated";
  }
  return "unknown";
}

std::expected<MapResponse, DecodeError> decode_map_response(std::span<const std::byte> in) {
  // A NAT-PMP-only server answers with its own 8-byte error: version 0, opcode 128 + ours, result 1.
  if (in.size() >= 4 && std::to_integer<unsigned>(in[0]) == 0) {
    // This branch must stay ahead of the header size check, which would turn the 8-byte answer
    // away as too short.
    if ((std::to_integer<unsigned>(in[1]) & 0x80) == 0) return std::unexpected(DecodeError::NotResponse);
    MapResponse r;
    r.result = static_cast<std::uint8_t>(ResultCode::UnsuppVersion);
    return r;
  }
  if (in.size() < header_size) return std::unexpected(DecodeError::TooShort);
  if (in.size() > max_message_size) return std::unexpected(DecodeError::TooLong);
  const unsigned op = std::to_integer<unsigned>(in[1]);
  if ((op & 0x80) == 0) return std::unexpected(DecodeError::NotResponse);
  // The top bit marks a response and the low seven carry the opcode: 0x81 is a MAP answer, 0x80 an
  // announce answer and so WrongOpcode.
  if ((op & 0x7f) != opcode_map) return std::unexpected(DecodeError::WrongOpcode);
  MapResponse r;
  r.result = std::to_integer<std::uint8_t>(in[3]);
  r.lifetime = get32(in, 4);
  r.epoch = get32(in, 8);
  if (in.size() < map_message_size) {
    // An error answer may come without the payload (RFC 6887 section 7.2 lets a server cut it).
    if (r.result == 0) return std::unexpected(DecodeError::Truncated);
    // Nonce, protocol, ports and address keep their defaults here, so a caller must look at
    // `result` before comparing them.
    return r;
  }
  for (std::size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = std::to_integer<std::uint8_t>(in[header_size + i]);
  r.protocol = std::to_integer<std::uint8_t>(in[header_size + 12]);
  r.internal_port = get16(in, header_size + 16);
  r.external_port = get16(in, header_size + 18);
  boost::asio::ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < 16; ++i) b[i] = std::to_integer<unsigned char>(in[header_size + 20 + i]);
  boost::asio::ip::address_v6 v6(b);
  // Unwrapping lets callers use is_v4() to tell an IPv4 grant from a real IPv6 one.
  if (v6.is_v4_mapped())
    r.external = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  else
    r.external = v6;
  return r;
}

}  // namespace zevo::portmapper::pcp
