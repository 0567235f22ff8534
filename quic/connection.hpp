// A QUIC connection and its bidirectional streams.
//
// `Connection` is a shared handle: copies name the same connection; when the last handle (streams included) is
// gone, the connection is closed with application code 0 and an empty reason. Every method may be called from any
// thread; none blocks on the network. Awaitable methods honour per-operation cancellation.
#pragma once

#include "quic/config.hpp"
#include "quic/error.hpp"
#include "quic/path/types.hpp"
#include "quic/path_events.hpp"
#include "quic/runtime.hpp"
#include "quic/socket.hpp"
#include "quic/tls.hpp"

#include "rt/oneshot.hpp"
#include "rt/watchable.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::quic {

namespace detail {
class ConnectionCore;
struct ConnectionHandle;
}  // namespace detail

// What a network change means for a connection, as the socket sees it.
class NetworkChangeHint {
 public:
  virtual ~NetworkChangeHint() = default;
  // Whether a path from `local` to `remote` is still usable after the change.
  virtual bool keep_path_after_change(const SocketAddr& remote, std::optional<IpAddr> local) const = 0;
  virtual std::string debug_form() const = 0;
};

struct RttStats {
  Duration smoothed{};  // before the first sample: the configured initial RTT
  Duration latest{};
  Duration min{};
  Duration variance{};
  bool sampled = false;  // whether any RTT sample was taken yet
};

// How a connection ended, and the final statistics of each of its paths that was not yet abandoned, plus the
// tombstones of abandoned ones still kept.
struct CloseReport {
  ConnectionError error;
  std::map<PathId, PathStats> path_stats;
};

// One path of a connection as the façade shows it. Remote addresses of real IPv4 paths are in ::ffff: form.
struct PathView {
  PathId id;
  SocketAddr remote_address;
  std::optional<IpAddr> local_ip;  // only when open_path was given one
  PathStatus status = PathStatus::Backup;
  bool open = false;               // false while validating
  PathStats stats;
};

class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::int64_t id() const { return id_; }
  // Copies all of `data` into the stream's send buffer (waiting while the buffer is full) and returns. The bytes
  // are kept until the peer acknowledged them.
  boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::byte> data);
  // Ends the stream after the buffered bytes. Later writes fail with ClosedStream.
  std::expected<void, StreamError> finish();
  // Abandons the unsent bytes and tells the peer `code`.
  void reset(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  SendStream(std::shared_ptr<detail::ConnectionHandle> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ConnectionHandle> conn_;
  std::int64_t id_ = -1;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const { return id_; }
  // Fills all of `out`, waiting as needed. FinishedEarly when the stream ends first (`read` says how much came).
  boost::asio::awaitable<std::expected<void, StreamError>> read_exact(std::span<std::byte> out);
  // Reads what is there (waiting for at least one byte); 0 means the stream has ended.
  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::byte> out);
  // Tells the peer to stop sending, with `code`.
  void stop(std::uint64_t code);

 private:
  friend class detail::ConnectionCore;
  RecvStream(std::shared_ptr<detail::ConnectionHandle> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ConnectionHandle> conn_;
  std::int64_t id_ = -1;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class WeakConnection;

// Takes one received datagram; the bytes are valid during the call only.
using DatagramHandler = std::function<void(std::span<const std::byte>)>;

class Connection {
 public:
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached. The peer learns of the stream
  // with its first bytes.
  boost::asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi() const;
  // Waits for the next stream the peer opened.
  boost::asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi() const;

  // Largest datagram payload that send_datagram takes now; none when the peer (or our configuration) takes no
  // datagrams. Can grow when path MTU discovery finds a larger size.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues one datagram and returns at once (any thread; the adapter's reader thread calls it). A datagram above
  // max_datagram_size() is refused with TooLarge and nothing is sent; it is never truncated. When the send buffer
  // is full the oldest queued datagrams are dropped.
  std::expected<void, SendDatagramError> send_datagram(std::span<const std::byte> data) const;
  // send_datagram for a burst: queues the datagram `head` followed by `body` without writing (the same checks and
  // errors, on their joint size); flush_datagrams then writes all that is queued, on the calling thread when no
  // other writer holds the connection, in as few sends as the socket allows. A sender that queues must flush
  // after its burst.
  std::expected<void, SendDatagramError> queue_datagram(std::span<const std::byte> head,
                                                        std::span<const std::byte> body) const;
  void flush_datagrams() const;
  // Bytes that send_datagram can queue now without dropping older queued datagrams.
  std::size_t datagram_send_buffer_space() const;
  // Waits for the next received datagram.
  boost::asio::awaitable<std::expected<std::vector<std::byte>, ConnectionError>> read_datagram() const;
  // Hands every received datagram to `handler` instead of queueing it for read_datagram, starting with those
  // already queued: on the endpoint's receive thread right after the packet that carried it was read, one call at a
  // time, in arrival order, with bytes valid for the call only. The handler must not wait; it may send datagrams on
  // any connection. An empty handler goes back to queueing once a call in progress has returned (so it must not be
  // set from inside the handler). The connection drops its handler when it closes; the handler must not own a
  // handle of the connection, which would keep it open.
  void set_datagram_handler(DatagramHandler handler) const;
  // The handler's own task: a receive thread that finds the connection busy leaves its datagrams for it. Waits
  // for such datagrams and runs the handler on them here; true after a round, false once the connection has
  // closed or no handler is set. Call it in a loop after setting the handler.
  boost::asio::awaitable<bool> serve_datagrams() const;

  // Waits until the connection has ended and gives why (at once when it already has; always the same reason).
  boost::asio::awaitable<ConnectionError> closed() const;
  std::optional<ConnectionError> close_reason() const;
  // Closes with an application error code and reason (the peer sees both). Later calls do nothing.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) const;

  // A number unique within the process, equal for all handles of one connection.
  std::uint64_t stable_id() const;
  std::uint64_t conn_id() const { return stable_id(); }
  Side side() const;
  PathLayerMode path_layer_mode() const;
  // Completes once, when the connection has ended (at once when it already has); any number may wait.
  rt::OneshotReceiver<CloseReport> on_close() const;
  // The clock the connection stamps ngtcp2 with.
  Instant now() const;
  // ngtcp2's smoothed RTT, or the latest sample; none before the first sample.
  std::optional<Duration> first_path_rtt() const;

  // ---- the path layer (peer connections; other modes answer "not negotiated") ----
  // Every call takes the connection's lock for its own duration, never waits, and wakes the connection's driver
  // when something must go out. Path events are published in the order they happen.
  //
  // Path events; a new receiver first yields Established for every open path other than path 0.
  PathEventReceiver subscribe_path_events() const;
  // Absent when the id never existed or the path is abandoned.
  std::optional<PathView> path(PathId id) const;
  // Live stats, or the final stats of an abandoned path still remembered; absent for unknown ids.
  std::optional<PathStats> path_stats(PathId id) const;
  // Starts validating a path to `remote`; an existing live path to it gives its id. The outcome comes as an
  // Established or Abandoned event.
  std::expected<PathId, OpenPathError> open_path(const SocketAddr& remote, std::optional<IpAddr> local,
                                                 PathStatus initial) const;
  std::expected<void, ClosePathError> close_path(PathId id, std::uint64_t error_code) const;
  // The previous status. The QUIC packets of a peer connection go straight to the open path most recently made
  // Available, and through the remote's actor (the mapped address) while there is none.
  std::expected<PathStatus, SetPathStatusError> set_path_status(PathId id, PathStatus status) const;
  std::expected<void, ClosedPath> set_path_max_idle_timeout(PathId id, Duration d) const;
  std::expected<void, ClosedPath> ping_path(PathId id) const;
  // Remote candidates; a new receiver first yields AddressAdded for every current one, ascending.
  CandidateEventReceiver subscribe_remote_candidates() const;
  std::expected<std::vector<SocketAddr>, NatTraversalError> local_candidates() const;
  std::expected<void, NatTraversalError> add_local_candidate(const SocketAddr& addr) const;
  std::expected<void, NatTraversalError> remove_local_candidate(const SocketAddr& addr) const;
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_candidates() const;
  // The addresses the round probes (canonical, ascending).
  std::expected<std::vector<SocketAddr>, NatTraversalError> start_nat_traversal_round() const;
  // Our address as a relay running the observed-address responder sees it; waits fail once the connection is gone.
  rt::Watcher<std::optional<SocketAddr>> observed_address() const;
  // RFC 5705 keying material exporter of the TLS session; equal on both sides.
  std::expected<std::vector<std::uint8_t>, TlsError> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const;
  RttStats rtt() const;
  // The remote address ngtcp2 sees for this connection: on a peer connection the peer's mapped address (the
  // server's: the first real source until it adopts the mapped one), else the real address.
  SocketAddr remote_address() const;
  // The real source of the latest packet of this connection (IPv4 in its IPv4-mapped form, relay and custom paths
  // as their mapped addresses).
  SocketAddr last_source_address() const;
  // Server side of a peer connection: from the next packet on, ngtcp2 sees the peer at `endpoint_id_mapped_addr`
  // (and validates it as a peer address change); packets for it leave on the connection's carrier.
  std::expected<void, RebindError> adopt_mixed_remote(const SocketAddr& endpoint_id_mapped_addr) const;
  std::optional<std::string> alpn() const;
  // The certificates (raw public keys: DER SubjectPublicKeyInfo) the peer presented.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  // The peer's Ed25519 key when it presented exactly one 44-byte Ed25519 SubjectPublicKeyInfo.
  std::optional<std::array<std::uint8_t, 32>> peer_public_key() const;
  // Lets the connection check its paths soon after a network change.
  void network_change(const std::shared_ptr<const NetworkChangeHint>& hint) const;
  void post_network_change(std::shared_ptr<const NetworkChangeHint> hint) const { network_change(hint); }

  WeakConnection downgrade() const;
  friend bool operator==(const Connection& a, const Connection& b) { return a.stable_id() == b.stable_id(); }

  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle) : handle_(std::move(handle)) {}
  const std::shared_ptr<detail::ConnectionHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<detail::ConnectionHandle> handle_;
};

class WeakConnection {
 public:
  WeakConnection() = default;
  explicit WeakConnection(std::weak_ptr<detail::ConnectionHandle> h) : handle_(std::move(h)) {}
  std::optional<Connection> upgrade() const {
    if (auto h = handle_.lock()) return Connection(std::move(h));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::ConnectionHandle> handle_;
};

}  // namespace quorvel::quic
