#pragma once

// The relay client: `connect_relay_client` dials a relay (directly or through an HTTP proxy),
// upgrades to a WebSocket at "/relay", agrees on the protocol version, proves the endpoint's
// identity and returns a `RelayClient`, which sends `ClientToRelayMsg` and receives
// `RelayToClientMsg` values, one relay frame per binary WebSocket message.
//
// A RelayClient (and its two halves) is used from one strand at a time; one read and one
// write operation may be outstanding at once.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-relay/src/client/conn/websocket.hpp"
#include "zevo-relay/src/client/errors.hpp"
#include "zevo-relay/src/client/tls/dial.hpp"
#include "zevo-relay/src/client/tls/tls_config.hpp"
#include "zevo-relay/src/key_cache.hpp"
#include "zevo-relay/src/protos/relay.hpp"

namespace zevo::relay {

// Fixed by the protocol.
inline constexpr std::string_view RELAY_PATH = "/relay";
inline constexpr std::string_view PROTOCOL_HEADER = "sec-websocket-protocol";

// "zevo-relay-v2, zevo-relay-v1".
std::string_view protocol_versions_header();
// V1 / V2 for exactly "zevo-relay-v1" / "zevo-relay-v2"; none for any other text.
std::optional<RelayProtocolVersion> parse_protocol_version(std::string_view text);
// The relay URL with path "/relay" (query kept) and scheme "ws" for "ws"/"http", else "wss";
// `InvalidWebsocketUrl` when the URL's scheme may not become a special one.
std::expected<boost::urls::url, ConnectError> websocket_url(const RelayUrl& relay_url);

// The settings of one relay connection; every connect reads them and changes nothing.
struct RelayClientBuilder {
  RelayUrl url;
  SecretKey secret_key;
  // Trust anchors for the relay and a TLS proxy; none: every connect fails with MissingCryptoProvider.
  std::optional<TlsClientConfig> tls = TlsClientConfig{};
  std::optional<boost::urls::url> proxy_url;  // HTTP proxy to dial through
  std::optional<std::string> access_token;    // sent as a bearer token, over TLS only
  std::shared_ptr<HostResolver> resolver;     // null: the system's resolver
  std::function<bool()> prefer_ipv6;          // asked once per connect; unset: IPv4 first
  std::shared_ptr<KeyCache> key_cache = KeyCache::make();

  RelayClientBuilder(RelayUrl relay_url, SecretKey key) : url(std::move(relay_url)), secret_key(std::move(key)) {}
};

class RelayClient {
 public:
  RelayClient(std::unique_ptr<WebSocketIo> ws, std::shared_ptr<KeyCache> key_cache, RelayProtocolVersion version,
              boost::asio::ip::tcp::endpoint local_addr);

  RelayProtocolVersion protocol_version() const { return version_; }
  // The local address of the TCP connection (to the proxy on the proxy path).
  const boost::asio::ip::tcp::endpoint& local_addr() const { return local_addr_; }

  // Encodes and queues one message without I/O. Encoding faults leave the client usable;
  // after a close or a failure every message is refused with StreamError.
  std::expected<void, RelaySendError> send_client_message(const ClientToRelayMsg& msg);
  // Writes every queued message, in order, each as its own binary message.
  boost::asio::awaitable<std::expected<void, RelaySendError>> flush();
  // Queues and flushes one message.
  boost::asio::awaitable<std::expected<void, RelaySendError>> send(ClientToRelayMsg msg);
  // Flushes, sends a close and waits for the relay's.
  boost::asio::awaitable<std::expected<void, RelaySendError>> close();
  std::size_t queued() const { return queue_.size(); }

  // The next relay message; none once the relay closed the connection. A decoding error is
  // returned for its message only: the next call reads on.
  boost::asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> recv();

 private:
  std::unique_ptr<WebSocketIo> ws_;
  std::shared_ptr<KeyCache> key_cache_;
  RelayProtocolVersion version_;
  boost::asio::ip::tcp::endpoint local_addr_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;  // a close was sent or the stream failed
};

// The two halves of one client, for a loop that reads and writes alternately.
class RelaySender {
 public:
  explicit RelaySender(std::shared_ptr<RelayClient> client) : client_(std::move(client)) {}
  std::expected<void, RelaySendError> send_client_message(const ClientToRelayMsg& msg) { return client_->send_client_message(msg); }
  boost::asio::awaitable<std::expected<void, RelaySendError>> flush() { return client_->flush(); }
  boost::asio::awaitable<std::expected<void, RelaySendError>> send(ClientToRelayMsg msg) { return client_->send(std::move(msg)); }
  boost::asio::awaitable<std::expected<void, RelaySendError>> close() { return client_->close(); }

 private:
  std::shared_ptr<RelayClient> client_;
};

class RelayReceiver {
 public:
  explicit RelayReceiver(std::shared_ptr<RelayClient> client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> recv() { return client_->recv(); }

 private:
  std::shared_ptr<RelayClient> client_;
};

std::pair<RelaySender, RelayReceiver> split(std::unique_ptr<RelayClient> client);

// One whole connect. No timer of its own: the caller bounds it (cancelling the awaiting
// coroutine closes whatever was opened). Logs no error.
boost::asio::awaitable<std::expected<std::unique_ptr<RelayClient>, ConnectError>> connect_relay_client(
    const RelayClientBuilder& builder);

}  // namespace zevo::relay
