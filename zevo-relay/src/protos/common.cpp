/*
 * Reads and writes the type number that starts each relay frame, and names the types for messages.
 * Reading accepts a number of 1, 2, 4 or 8 bytes and reports how many it took, so that the caller
 * can find the payload. Writing emits a single byte, which is enough because the types end at 13.
 */
#include "zevo-relay/src/protos/common.hpp"

#include <array>

#include <fmt/format.h>

namespace zevo::relay {

std::string_view frame_type_name(FrameType type) {
  // Indexed by the enum's value, so the order here must follow FrameType.
  static constexpr std::array<std::string_view, 14> names = {
      "ServerChallenge",       "ClientAuth",           "ServerConfirmsAuth",         "ServerDeniesAuth",
      "ClientToRelayDatagram", "ClientToRelayDatagramBatch", "RelayToClientDatagram", "RelayToClientDatagramBatch",
      "EndpointGone",          "Ping",                 "Pong",                       "Health",
      "Restarting",            "Status",
  };
  const auto index = static_cast<std::size_t>(type);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

std::string frame_type_list(std::span<const FrameType> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += frame_type_name(types[i]);
  }
  out += "]";
  return out;
}

std::string_view FrameTypeError::message() const {
  return kind_ == Kind::UnexpectedEnd ? "not enough bytes to parse frame type" : "frame type unknown";
}

std::vector<std::string> FrameTypeError::sources() const {
  if (kind_ == Kind::UnexpectedEnd) return {"unexpected end of buffer"};
  return {};
}

std::string FrameTypeError::debug() const {
  if (kind_ == Kind::UnexpectedEnd) return "UnexpectedEnd { source: UnexpectedEnd }";
  return fmt::format("UnknownFrameType {{ tag: {} }}", tag_);
}

std::expected<FrameTypeAndRest, FrameTypeError> read_frame_type(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::unexpected(FrameTypeError::unexpected_end());
  // The top two bits of the first byte give the length as a power of two: 0x09 is one byte long,
  // 0x40 announces two.
  const std::size_t length = std::size_t{1} << (message[0] >> 6);
  if (message.size() < length) return std::unexpected(FrameTypeError::unexpected_end());
  // The other six bits are the most significant ones, and later bytes follow in big-endian order.
  // For 0x40 0x09 the value goes from 0 to 9, a Ping in two bytes.
  std::uint64_t value = message[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | message[i];
  // Tested before the cast to an 8-bit enum, where 265 would otherwise become 9 and pass as a
  // Ping.
  if (value > max_frame_type) return std::unexpected(FrameTypeError::unknown_frame_type(value));
  return FrameTypeAndRest{static_cast<FrameType>(value), length};
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = 1;
  for (const auto& part : parts) total += part.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  // Values below 64 leave the top two bits clear, so this byte is already a valid one-byte number.
  out.push_back(static_cast<std::uint8_t>(type));
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace zevo::relay
