#pragma once

// The WebSocket as the relay client sees it: whole messages in, binary messages out. Ping
// and pong control frames are handled underneath (RFC 6455 §5.5). The seam lets the
// handshake and the message stream run over an in-memory fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zevo-relay/src/cause.hpp"
#include "zevo-relay/src/client/tls/stream.hpp"
#include "zevo-relay/src/protos/bytes.hpp"

namespace zevo::relay {

struct WsMessage {
  enum class Kind { Binary, Text, Close };  // Close: a close message or the end of the connection
  Kind kind = Kind::Binary;
  Bytes data;
};

class WebSocketIo {
 public:
  virtual ~WebSocketIo() = default;
  // The next message; an error when reading failed.
  virtual boost::asio::awaitable<std::expected<WsMessage, Cause>> read() = 0;
  // Sends one binary message (final fragment).
  virtual boost::asio::awaitable<std::expected<void, Cause>> write(std::vector<std::uint8_t> message) = 0;
  // Sends a close (unless one was sent) and reads until the peer's close arrives.
  virtual boost::asio::awaitable<std::expected<void, Cause>> close() = 0;
};

// Fixed by our design (the relay protocol never needs more).
inline constexpr std::size_t WS_MAX_RECEIVED_MESSAGE = 1 << 20;  // 1 MiB

using BeastWebSocket = boost::beast::websocket::stream<ByteStream>;

// WebSocketIo over an upgraded Beast stream.
std::unique_ptr<WebSocketIo> beast_websocket_io(std::unique_ptr<BeastWebSocket> ws);

}  // namespace zevo::relay
