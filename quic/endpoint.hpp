// The QUIC endpoint: one socket, many connections.
//
// The endpoint's receive loop attributes every packet by its destination connection id (all our ids have one
// fixed length, kConnectionIdLength), whatever its source address; unknown Initial packets become incoming
// attempts; unknown short packets get a stateless reset (rate-limited); unknown versions a version negotiation.
// All methods may be called from any thread.
#pragma once

#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/error.hpp"
#include "quic/runtime.hpp"
#include "quic/socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::quic {

// Fixed by our design: length of every connection id we issue, so a short header can be parsed without knowing
// the connection.
inline constexpr std::size_t kConnectionIdLength = 16;

namespace detail {
class EndpointCore;
struct IncomingState;
class ConnectionCore;
}  // namespace detail

// An attempt the client started and whose handshake runs. wait() completes when the handshake is confirmed, that
// is when the server has also accepted our credentials.
class Connecting {
 public:
  boost::asio::awaitable<std::expected<Connection, ConnectionError>> wait();
  SocketAddr remote_address() const;
  // Dropping a Connecting before wait() completed abandons the attempt.
  explicit Connecting(Connection conn) : conn_(std::move(conn)) {}

 private:
  std::optional<Connection> conn_;
};

// A connection attempt a client started towards us, not yet accepted or refused.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  ~Incoming();

  SocketAddr remote_address() const;
  std::optional<IpAddr> local_ip() const;
  // Whether the client proved its address with a token.
  bool remote_address_validated() const;
  // Creates the connection with the endpoint's server configuration (or `config`) and waits for its handshake.
  boost::asio::awaitable<std::expected<Connection, ConnectionError>> accept();
  boost::asio::awaitable<std::expected<Connection, ConnectionError>> accept(std::shared_ptr<const ServerConfig> config);
  // Answers with CONNECTION_REFUSED.
  void refuse();
  // Drops the attempt without an answer (also what destruction does).
  void ignore();

  explicit Incoming(std::shared_ptr<detail::IncomingState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::IncomingState> state_;
};

struct EndpointStats {
  std::uint64_t received_datagrams = 0;
  std::uint64_t dropped_datagrams = 0;  // unattributable or malformed
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t version_negotiations_sent = 0;
  std::uint64_t retries_sent = 0;
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_closed = 0;
  // The path layer's control packets: accepted, and dropped by reason.
  std::uint64_t control_received = 0;
  std::uint64_t control_unrecognised = 0;      // not ours, or an unknown type
  std::uint64_t control_unknown_key_id = 0;
  std::uint64_t control_inactive = 0;          // for a connection whose path layer has no keys
  std::uint64_t control_replayed = 0;
  std::uint64_t control_unauthenticated = 0;
  std::uint64_t control_malformed = 0;
  std::uint64_t control_relay_source_mismatch = 0;
  std::uint64_t control_not_allowed = 0;
};

class Endpoint {
 public:
  // Starts the endpoint's receive loop on the runtime. `server` enables accepting. Fails with
  // InvalidTransportConfig or TlsSetup for an unusable server configuration, Transport for a missing reset key,
  // socket or runtime, or a socket without a local address.
  static std::expected<std::shared_ptr<Endpoint>, ConnectError> create(EndpointConfig config,
                                                                       std::optional<ServerConfig> server,
                                                                       std::shared_ptr<Socket> socket,
                                                                       std::shared_ptr<Runtime> runtime);
  ~Endpoint();

  // Starts a handshake with `remote`. `server_name` goes to the TLS verifier only (it is never sent).
  std::expected<Connecting, ConnectError> connect(const SocketAddr& remote, const ClientConfig& config,
                                                  std::string_view server_name);
  // The next incoming attempt; none once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  void set_server_config(std::optional<ServerConfig> server);

  // Tells every connection that the network changed.
  void network_change(const std::shared_ptr<const NetworkChangeHint>& hint);
  // Closes every connection with `code` and `reason`, refuses new attempts and ends accept().
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Completes when no connection is left (closing and draining ones count until they are gone).
  boost::asio::awaitable<void> wait_idle();

  std::size_t connection_count() const;
  SocketAddr local_addr() const;
  EndpointStats stats() const;
  const std::shared_ptr<Runtime>& runtime() const;

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace quorvel::quic
