#pragma once

// The relay's side of the relay frames: encoding what a relay sends, decoding what a client
// sends. One frame is one binary WebSocket message: the frame type, then the payload.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zevo-base/src/key.hpp"

namespace quorvel::testing::frames {

using Bytes = std::vector<std::uint8_t>;
using PingData = std::array<std::uint8_t, 8>;

Bytes server_challenge(std::span<const std::uint8_t, 16> challenge);
Bytes server_confirms_auth();
// The reason behind its LEB128 length.
Bytes server_denies_auth(std::string_view reason);
Bytes relay_to_client_datagram(const zevo::PublicKey& source, std::uint8_t ecn, std::optional<std::uint16_t> segment_size,
                               std::span<const std::uint8_t> contents);
Bytes endpoint_gone(const zevo::PublicKey& endpoint);
Bytes ping(const PingData& data);
Bytes pong(const PingData& data);
Bytes health(std::string_view problem);
Bytes restarting(std::uint32_t reconnect_in_ms, std::uint32_t try_for_ms);
Bytes status(std::uint8_t value);
// A datagram frame whose payload is one byte longer than any relay frame may be.
Bytes oversize_frame(const zevo::PublicKey& source);

struct ClientAuth {
  std::array<std::uint8_t, 32> public_key;
  zevo::Signature signature;
};
struct Datagram {
  std::array<std::uint8_t, 32> destination;
  std::uint8_t ecn;                           // the codepoint (two low bits)
  std::optional<std::uint16_t> segment_size;  // batch frames
  std::span<const std::uint8_t> contents;     // a view into the message
};
struct Ping {
  PingData data;
};
struct Pong {
  PingData data;
};
using ClientFrame = std::variant<ClientAuth, Datagram, Ping, Pong>;

// A frame a client may send, or the reason it is none.
std::expected<ClientFrame, std::string> decode_client_frame(std::span<const std::uint8_t> message);

}  // namespace quorvel::testing::frames
