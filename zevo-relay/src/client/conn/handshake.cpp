/*
 * Runs the client's side of the in-band authentication over any WebSocketIo. Incoming messages
 * pass through recv_handshake_frame, which cuts each one into a type and a payload and enforces
 * the types allowed at that moment; server_handshake decides from the first frame whether a signed
 * answer is due. Failures travel up as HandshakeError values, and the caller's stream stays open
 * in either case.
 */
#include "zevo-relay/src/client/conn/handshake.hpp"

#include <algorithm>

#include "rt/log.hpp"
#include "zevo-relay/src/protos/handshake.hpp"

namespace zevo::relay {
namespace asio = boost::asio;

namespace {
constexpr std::string_view conn_target = "zevo_relay::client::conn";
constexpr std::string_view handshake_target = "zevo_relay::protos::handshake";
constexpr std::string_view streams_target = "zevo_relay::protos::streams";

// Gives the log only the kind of the message, so nothing the peer wrote in it gets there.
std::string ws_message_debug(const WsMessage& m) {
  return m.kind == WsMessage::Kind::Text ? "Text(..)" : "Binary(..)";
}

// A verdict frame: confirmation ends the exchange, a denial fails it.
std::expected<void, HandshakeError> verdict(const HandshakeFrame& frame) {
  // Whatever is not a confirmation is decoded as a denial, so callers must let only these two
  // types through, which the allowed lists in server_handshake ensure.
  if (frame.type == FrameType::ServerConfirmsAuth) return {};
  auto reason = decode_denies_reason(frame.payload.view());
  if (!reason) {
    return std::unexpected(HandshakeError::deserialization_error(FrameType::ServerDeniesAuth, Cause{reason.error().text, {}, {}}));
  }
  return std::unexpected(HandshakeError::server_denied_auth(std::move(*reason)));
}
}  // namespace

asio::awaitable<std::expected<HandshakeFrame, HandshakeError>> recv_handshake_frame(WebSocketIo& ws,
                                                                                 std::vector<FrameType> allowed) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return std::unexpected(HandshakeError::websocket(std::move(message.error())));
    if (message->kind == WsMessage::Kind::Close) co_return std::unexpected(HandshakeError::unexpected_end());
    if (message->kind == WsMessage::Kind::Text) {
      QV_WARN(streams_target, "Got websocket message of unsupported type, skipping.", {"msg", ws_message_debug(*message)});
      continue;
    }
    auto type = read_frame_type(message->data.view());
    if (!type) co_return std::unexpected(HandshakeError::frame_type_error(type.error()));
    QV_TRACE(handshake_target, "Reading frame", {"frame_type", std::string(frame_type_name(type->type))});
    if (std::find(allowed.begin(), allowed.end(), type->type) == allowed.end()) {
      // Moving the list out is fine inside the loop because this return ends the coroutine.
      co_return std::unexpected(HandshakeError::unexpected_frame_type(type->type, std::move(allowed)));
    }
    // The payload starts right behind the encoded type, whose length read_frame_type reported.
    co_return HandshakeFrame{type->type, message->data.slice(type->type_length)};
  }
}

asio::awaitable<std::expected<void, HandshakeError>> server_handshake(WebSocketIo& ws, const SecretKey& key) {
  QV_TRACE(conn_target, "server_handshake: started");
  // Named first: a braced temporary inside co_await is destroyed twice by g++ 12.
  std::vector<FrameType> first_allowed{FrameType::ServerChallenge, FrameType::ServerConfirmsAuth,
                                       FrameType::ServerDeniesAuth};
  auto first = co_await recv_handshake_frame(ws, std::move(first_allowed));
  if (!first) co_return std::unexpected(std::move(first.error()));
  // A relay may give its verdict without a challenge; the key is then not used at all.
  if (first->type != FrameType::ServerChallenge) {
    auto result = verdict(*first);
    if (!result) co_return std::unexpected(std::move(result.error()));
    QV_TRACE(conn_target, "server_handshake: done");
    co_return std::expected<void, HandshakeError>{};
  }
  auto challenge = decode_server_challenge(first->payload.view());
  if (!challenge) {
    co_return std::unexpected(
        HandshakeError::deserialization_error(FrameType::ServerChallenge, Cause{challenge.error().text, {}, {}}));
  }
  // The signature covers the challenge just received, so the answer can't be built before the
  // first frame is decoded.
  auto frame = encode_client_auth(sign_challenge(key, *challenge));
  QV_TRACE(handshake_target, "Writing frame", {"frame_type", std::string("ClientAuth")});
  auto sent = co_await ws.write(std::move(frame));
  if (!sent) co_return std::unexpected(HandshakeError::websocket(std::move(sent.error())));
  // ServerChallenge is left out here: a second challenge ends the handshake with
  // UnexpectedFrameType instead of starting another round.
  std::vector<FrameType> second_allowed{FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
  auto second = co_await recv_handshake_frame(ws, std::move(second_allowed));
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto result = verdict(*second);
  if (!result) co_return std::unexpected(std::move(result.error()));
  QV_TRACE(conn_target, "server_handshake: done");
  co_return std::expected<void, HandshakeError>{};
}

}  // namespace zevo::relay
