#pragma once

// The in-band authentication right after the upgrade:
//
//   first frame --ServerConfirmsAuth--> done
//   first frame --ServerChallenge--> send ClientAuth --> verdict --ServerConfirmsAuth--> done
//   either wait --ServerDeniesAuth--> ServerDeniedAuth

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zevo-base/src/key.hpp"
#include "zevo-relay/src/client/conn/websocket.hpp"
#include "zevo-relay/src/client/errors.hpp"

namespace zevo::relay {

struct HandshakeFrame {
  FrameType type;
  Bytes payload;
};

// The next binary message whose type is in `allowed`; pings, pongs and text are skipped.
boost::asio::awaitable<std::expected<HandshakeFrame, HandshakeError>> recv_handshake_frame(
    WebSocketIo& ws, std::vector<FrameType> allowed);

// Completes once the relay confirms, else the HandshakeError of the step that failed.
boost::asio::awaitable<std::expected<void, HandshakeError>> server_handshake(WebSocketIo& ws, const SecretKey& key);

}  // namespace zevo::relay
