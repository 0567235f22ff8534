// Configurations of the transport: endpoint-wide, per connection (transport parameters) and per side.
#pragma once

#include "quic/path_environment.hpp"
#include "quic/socket.hpp"
#include "quic/tls.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::quic {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// What a connection's path layer does, fixed when the connection is made from its configuration.
//   Peer: a connection between two endpoints of this program. ngtcp2 sees one stable path whose remote is the
//     peer's endpoint-id mapped address (the client from its first packet, the server once it adopts it); the real
//     network paths are kept beside it. Runs with a fixed UDP payload and no path MTU discovery.
//   ObservedAddressClient / ObservedAddressResponder: a plain connection to (or from) a relay that reports the
//     address it sees us at.
//   None: a plain connection; ngtcp2 sees the real addresses.
enum class PathLayerMode { None, Peer, ObservedAddressClient, ObservedAddressResponder };

// Connection-level settings, the same on both sides. Defaults follow the transport defaults the system relies on.
struct TransportConfig {
  Duration max_idle_timeout = 30s;            // negotiated down to the peer's value; 0 = none
  std::optional<Duration> keep_alive_interval;  // send a PING after this much silence
  // The first RTT guess before any sample. Pacing starts only once the handshake is complete, so this guess does
  // not hold back the client's Finished.
  Duration initial_rtt = 333ms;
  Duration handshake_timeout = 10s;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;   // bytes the peer may send ahead on one stream
  std::uint64_t receive_window = 1ull << 40;         // connection-wide; large means "unlimited"
  std::uint64_t send_window = 10'000'000;            // our unacknowledged stream bytes buffered per connection
  std::size_t max_tx_udp_payload_size = 1452;        // largest UDP payload we send
  bool mtu_discovery = true;                         // probe up to max_tx_udp_payload_size; off: send it at once
  std::uint64_t max_udp_payload_size = 1472;         // transport parameter: largest payload we take
  std::size_t datagram_receive_buffer = 1'250'000;   // bytes of unread datagrams kept; 0 = take no datagrams
  std::size_t datagram_send_buffer = 1'048'576;      // bytes of unsent datagrams kept; the oldest go first
  std::uint64_t active_connection_id_limit = 8;      // spare connection ids we accept from the peer

  // Why ngtcp2 could not work with these values (a text), or nothing when they are usable.
  std::optional<std::string> invalid_reason() const;
};

// The pluggable keyed MAC from which stateless-reset tokens are derived (RFC 9000 section 10.3.2).
class HmacKey {
 public:
  virtual ~HmacKey() = default;
  virtual std::size_t signature_len() const = 0;  // at least 16
  // Writes signature_len() bytes into `out` (exactly that size).
  virtual void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const = 0;
  virtual bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const = 0;
};

struct EndpointConfig {
  std::shared_ptr<const HmacKey> reset_key;  // required
  // Our choice: at most one stateless reset per this interval, so we cannot be used to reflect traffic.
  Duration min_reset_interval = 20ms;
  // Whether Initial packets of unknown versions get a Version Negotiation reply.
  bool send_version_negotiation = true;
  // The socket's side of the path layer (optional; see path_environment.hpp).
  std::shared_ptr<PathEnvironment> path_environment;
};

// Address-validation tokens a client received (NEW_TOKEN), by server address; shared by the attempts that use it.
class TokenStore {
 public:
  void insert(const SocketAddr& server, std::vector<std::uint8_t> token);
  std::optional<std::vector<std::uint8_t>> take(const SocketAddr& server);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards tokens_
  std::map<SocketAddr, std::vector<std::uint8_t>> tokens_;
};

struct ClientConfig {
  std::shared_ptr<const TlsConfig> tls;  // required
  TransportConfig transport;
  std::vector<std::string> alpn;  // offered in order; empty leaves ALPN to the TlsConfig
  std::shared_ptr<TokenStore> token_store = std::make_shared<TokenStore>();
  PathLayerMode path_layer = PathLayerMode::None;
};

struct ServerConfig {
  std::shared_ptr<const TlsConfig> tls;  // required
  TransportConfig transport;
  std::vector<std::string> alpn;  // accepted, in our order of preference
  // Key of our address-validation and Retry tokens; random per configuration so tokens never outlive it.
  std::array<std::uint8_t, 32> token_key = random_token_key();
  Duration token_lifetime = std::chrono::hours(24 * 14);
  Duration retry_token_lifetime = 15s;
  bool retry = false;  // make every client without a valid token prove its address with a Retry first
  bool migration = true;
  std::size_t max_incoming = 65536;  // attempts announced and not yet accepted or refused
  std::size_t incoming_buffer_bytes = 10 << 20;  // per attempt, packets held before accept
  std::size_t incoming_buffer_total_bytes = 100 << 20;  // over all attempts; a new attempt past it is refused
  PathLayerMode path_layer = PathLayerMode::None;  // of every connection accepted with this configuration

  static std::array<std::uint8_t, 32> random_token_key();
};

}  // namespace quorvel::quic
