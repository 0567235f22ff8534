/*
 * Dials a relay over WebSocket and then exchanges encoded frames with it. connect_relay_client
 * turns the relay URL into a ws or wss one, opens the stream, upgrades it, settles the protocol
 * version and runs the authentication handshake; a RelayClient exists only once these have
 * succeeded. Outgoing messages are encoded into a queue that flush writes in order, while recv
 * decodes incoming ones with the settled version. closed_ is shared by both directions: a failed
 * write, a failed read or close() sets it, and later sends are refused.
 */
#include "zevo-relay/src/client/client.hpp"

#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "rt/log.hpp"
#include "zevo-relay/src/client/conn/handshake.hpp"
#include "zevo-relay/src/client/tls/open_stream.hpp"
#include "zevo-relay/src/protos/handshake.hpp"

namespace zevo::relay {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
constexpr std::string_view target = "zevo_relay::client";
constexpr std::string_view streams_target = "zevo_relay::protos::streams";

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// Authorization values: no control bytes other than horizontal tab.
bool valid_header_value(std::string_view value) {
  // A line break inside the token would end the header line early, so control bytes are refused.
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as below
  // 0x20, though they are allowed here.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7f;
  });
}

// Stricter than valid_header_value: bytes above 0x7e are refused too, so the relay's version
// header can be put in an error as plain text.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7e) || b == 0x09;
  });
}

// 32 bytes of keying material from the relay's TLS session, or none.
std::optional<std::array<std::uint8_t, KEY_EXPORT_LENGTH>> export_key_material(SSL* ssl, const PublicKey& own) {
  // Having no TLS session is not an error; the caller then connects without the client auth
  // header.
  if (ssl == nullptr) return std::nullopt;
  std::array<std::uint8_t, KEY_EXPORT_LENGTH> out;
  const auto& context = own.as_bytes();
  // The public key is passed as context (the final 1 turns it on), so the exported bytes depend on
  // the key as well as on the session. The relay has to use the same label and context to arrive
  // at the same bytes.
  if (SSL_export_keying_material(ssl, out.data(), out.size(), KEY_EXPORT_LABEL.data(), KEY_EXPORT_LABEL.size(),
                                 context.data(), context.size(), 1) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string ws_message_debug(const WsMessage& m) { return m.kind == WsMessage::Kind::Text ? "Text(..)" : "Binary(..)"; }

Cause closed_cause() { return Cause{"attempted to send message after closing connection", {}, {}}; }
}  // namespace

// The names offered here must stay in step with those parse_protocol_version accepts.
std::string_view protocol_versions_header() { return "zevo-relay-v2, zevo-relay-v1"; }

// Matches exactly one name, so a relay that echoes the whole offered list gets no version.
std::optional<RelayProtocolVersion> parse_protocol_version(std::string_view text) {
  if (text == "zevo-relay-v1") return RelayProtocolVersion::V1;
  if (text == "zevo-relay-v2") return RelayProtocolVersion::V2;
  return std::nullopt;
}

std::expected<boost::urls::url, ConnectError> websocket_url(const RelayUrl& relay_url) {
  boost::urls::url url = relay_url.url();
  const std::string old_scheme(url.scheme());
  const std::string scheme = (old_scheme == "ws" || old_scheme == "http") ? "ws" : "wss";
  // A non-special scheme may not become a special one; nor may a file URL without a host.
  if (!is_special(old_scheme) || (old_scheme == "file" && url.encoded_host().empty())) {
    return std::unexpected(ConnectError::invalid_websocket_url(std::string(relay_url.as_str())));
  }
  url.set_scheme(scheme);
  // Compares with the default port of the new scheme, so the Host header built later names a port
  // only when it is unusual.
  if (url.has_port() && url.port_number() == (scheme == "ws" ? 80 : 443)) url.remove_port();
  url.set_path(RELAY_PATH);
  return url;
}

// --- RelayClient

RelayClient::RelayClient(std::unique_ptr<WebSocketIo> ws, std::shared_ptr<KeyCache> key_cache,
                         RelayProtocolVersion version, asio::ip::tcp::endpoint local_addr)
    : ws_(std::move(ws)), key_cache_(std::move(key_cache)), version_(version), local_addr_(local_addr) {}

// Encodes and queues without writing; the frame leaves at the next flush. An encoding error is
// reported even on a closed client, since that check comes first.
std::expected<void, RelaySendError> RelayClient::send_client_message(const ClientToRelayMsg& msg) {
  auto frame = encode_client_message(msg);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (closed_) return std::unexpected(RelaySendError::stream_error(closed_cause()));
  queue_.push_back(std::move(*frame));
  return {};
}

// Writes until the queue is empty, including frames added while a write is suspended. closed_ is
// tested on every turn because the other half of a split client can set it meanwhile. After a
// failure the remaining frames are dropped. With nothing queued it succeeds even on a closed
// client.
asio::awaitable<std::expected<void, RelaySendError>> RelayClient::flush() {
  while (!queue_.empty()) {
    if (closed_) {
      queue_.clear();
      co_return std::unexpected(RelaySendError::stream_error(closed_cause()));
    }
    auto frame = std::move(queue_.front());
    queue_.pop_front();
    auto written = co_await ws_->write(std::move(frame));
    if (!written) {
      closed_ = true;
      queue_.clear();
      co_return std::unexpected(RelaySendError::stream_error(std::move(written.error())));
    }
  }
  co_return std::expected<void, RelaySendError>{};
}

// The message is taken by value because the coroutine starts when awaited, and a referenced
// argument might be gone by then. Frames queued earlier go out first.
asio::awaitable<std::expected<void, RelaySendError>> RelayClient::send(ClientToRelayMsg msg) {
  auto queued = send_client_message(msg);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return co_await flush();
}

asio::awaitable<std::expected<void, RelaySendError>> RelayClient::close() {
  auto flushed = co_await flush();
  // Read after the flush, since a failed write sets closed_ as well. A second close() finds it
  // true and succeeds without closing the socket again.
  const bool was_closed = closed_;
  // Set before the socket close is awaited, so messages offered during that wait are refused.
  closed_ = true;
  if (!flushed) co_return flushed;
  if (was_closed) co_return std::expected<void, RelaySendError>{};
  auto closed = co_await ws_->close();
  if (!closed) co_return std::unexpected(RelaySendError::stream_error(std::move(closed.error())));
  co_return std::expected<void, RelaySendError>{};
}

// Gives the next relay message, an error, or nullopt when the relay has closed the connection. A
// read failure marks the client closed; a frame that does not decode is reported and leaves
// closed_ as it was.
asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> RelayClient::recv() {
  using Result = std::optional<std::expected<RelayToClientMsg, RecvError>>;
  for (;;) {
    auto message = co_await ws_->read();
    if (!message) {
      closed_ = true;
      co_return Result(std::unexpected(RecvError::stream_error(std::move(message.error()))));
    }
    switch (message->kind) {
      case WsMessage::Kind::Close: co_return std::nullopt;
      case WsMessage::Kind::Text:
        QV_WARN(streams_target, "Got websocket message of unsupported type, skipping.", {"msg", ws_message_debug(*message)});
        // Applies to the outer loop, so the next message is read.
        continue;
      case WsMessage::Kind::Binary: {
        auto decoded = decode_relay_message(message->data, version_, *key_cache_);
        if (!decoded) co_return Result(std::unexpected(RecvError::protocol(std::move(decoded.error()))));
        co_return Result(std::move(*decoded));
      }
    }
  }
}

// Both halves own the same client, which lives until the last of them is gone.
std::pair<RelaySender, RelayReceiver> split(std::unique_ptr<RelayClient> client) {
  std::shared_ptr<RelayClient> shared(std::move(client));
  return {RelaySender(shared), RelayReceiver(shared)};
}

// --- connect

asio::awaitable<std::expected<std::unique_ptr<RelayClient>, ConnectError>> connect_relay_client(
    const RelayClientBuilder& builder) {
  // The builder is held by reference and read again after the last suspension, so it must outlive
  // the whole await.
  auto url = websocket_url(builder.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  QV_DEBUG(target, "Dialing relay by websocket", {"dial_url", std::string(url->buffer())});
  if (!builder.tls) co_return std::unexpected(ConnectError::missing_crypto_provider());
  const TlsClientConfig tls = *builder.tls;
  const bool secure = url->scheme() == "wss";
  // An access token would travel readable by anyone on the path.
  if (builder.access_token && !secure) co_return std::unexpected(ConnectError::insecure_auth_token());

  const bool prefer_ipv6 = builder.prefer_ipv6 ? builder.prefer_ipv6() : false;
  auto opened = co_await open_relay_stream(tls, *url, builder.proxy_url, builder.resolver, prefer_ipv6);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto local_addr = opened->local_addr;

  std::string request_target(url->encoded_path());
  if (url->has_query()) request_target += "?" + std::string(url->encoded_query());
  // A port appears only if websocket_url kept it: port 3340 gives "relay.example:3340", while 443
  // on wss gives the bare host.
  std::string host(url->encoded_host());
  if (url->has_port()) host += ":" + std::string(url->port());

  std::optional<std::string> authorization;
  if (builder.access_token) {
    if (!valid_header_value(*builder.access_token)) co_return std::unexpected(ConnectError::invalid_auth_token());
    authorization = "Bearer " + *builder.access_token;
  }
  std::optional<std::string> client_auth;
  // The export needs the finished TLS session and must come before the stream is moved into the
  // WebSocket. If it yields nothing, the header is left out and authentication rests on the
  // handshake further down.
  if (secure) {
    if (auto exported = export_key_material(opened->stream.tls_session(), builder.secret_key.public_key())) {
      QV_DEBUG(target, "Using TLS key export for relay client authentication");
      client_auth = encode_client_auth_header(key_material_client_auth(builder.secret_key, *exported));
    }
  }

  auto ws = std::make_unique<BeastWebSocket>(std::move(opened->stream));
  ws->read_message_max(WS_MAX_RECEIVED_MESSAGE);
  // Keeps an outgoing message in a single WebSocket frame instead of splitting it.
  ws->auto_fragment(false);
  // Runs while the handshake builds its request, so it has to be installed before that call. The
  // header values are captured as copies.
  ws->set_option(websocket::stream_base::decorator([authorization, client_auth](websocket::request_type& request) {
    request.erase(boost::beast::http::field::user_agent);
    request.set(PROTOCOL_HEADER, protocol_versions_header());
    if (authorization) request.set("authorization", *authorization);
    if (client_auth) request.set(CLIENT_AUTH_HEADER, *client_auth);
  }));

  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws->async_handshake(response, host, request_target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ConnectError::websocket(Cause{ec.message(), {}, {}}));
  if (response.result_int() != 101) co_return std::unexpected(ConnectError::unexpected_upgrade_status(response.result_int()));

  const auto header = response.find(PROTOCOL_HEADER);
  // A missing or unprintable header is reported without text, a readable but unknown version with
  // it.
  if (header == response.end() || !visible_ascii(header->value())) {
    co_return std::unexpected(ConnectError::bad_version_header(std::nullopt));
  }
  const std::string server_version(header->value());
  const auto version = parse_protocol_version(server_version);
  if (!version) co_return std::unexpected(ConnectError::bad_version_header(server_version));

  // Bytes the relay sent right behind its 101 stay in the WebSocket's buffer for this read.
  auto io = beast_websocket_io(std::move(ws));
  // The same io object later moves into the client, so whatever it has buffered during
  // authentication stays available to recv.
  auto authenticated = co_await server_handshake(*io, builder.secret_key);
  if (!authenticated) co_return std::unexpected(ConnectError::handshake(std::move(authenticated.error())));
  QV_TRACE(target, "connect done");
  co_return std::make_unique<RelayClient>(std::move(io), builder.key_cache, *version, local_addr);
}

}  // namespace zevo::relay
