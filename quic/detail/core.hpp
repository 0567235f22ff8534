// Internal state of endpoints and connections, shared by endpoint.cpp and connection_core.cpp.
#pragma once

#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/deadline_queue.hpp"
#include "quic/endpoint.hpp"
#include "quic/error.hpp"
#include "quic/event.hpp"
#include "rt/wait_fd.hpp"
#include "quic/runtime.hpp"
#include "quic/socket.hpp"
#include "quic/virtual_time.hpp"
#include "quic/path/path_layer.hpp"
#include "quic/path/probe_budget.hpp"
#include "quic/path_environment.hpp"
#include "quic/path_events.hpp"
#include "rt/broadcast.hpp"
#include "rt/random.hpp"
#include "rt/watchable.hpp"
#include "rt/wake_steering.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::quic::detail {

inline constexpr std::string_view kLogTarget = "zevo::quic";

// The transport's clock: the system's steady clock, or a simulation's virtual time (quic/virtual_time.hpp).
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  static time_point now() {
    if (auto* vt = virtual_time_slot().load(std::memory_order_acquire)) return vt->now();
    return std::chrono::steady_clock::now();
  }
};
inline ngtcp2_tstamp to_ts(Instant t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline Instant from_ts(ngtcp2_tstamp ts) {
  return Instant(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Socket address as ngtcp2 wants it, with stable storage.
struct AddrStorage {
  sockaddr_storage ss{};
  ngtcp2_socklen len = 0;
  void set(const SocketAddr& a);
  SocketAddr get() const;
};
SocketAddr sockaddr_to_addr(const ngtcp2_sockaddr* sa);

// ngtcp2's view of the path between two stored addresses; it points into both, so they must outlive its use.
inline ngtcp2_path path_between(AddrStorage& local, AddrStorage& remote) {
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&local.ss), local.len},
          {reinterpret_cast<ngtcp2_sockaddr*>(&remote.ss), remote.len},
          nullptr};
}

// A connection id of `len` random bytes (at most NGTCP2_MAX_CIDLEN), so that it cannot be guessed.
inline ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

// A key as a view, for looking up without a copy (a 16-byte id is past the string's inline capacity, so a
// cid_key() costs an allocation for every received packet).
inline std::string_view cid_view(const std::uint8_t* data, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(cid_view(data, len)); }
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};
template <class V>
using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

class EndpointCore;

// The peer's key when it presented exactly one Ed25519 SubjectPublicKeyInfo.
std::optional<PeerKey> ed25519_key_of(const std::vector<std::vector<std::uint8_t>>& certs);
// ngtcp2's RTT figures of the connection, as path statistics.
PathStats conn_stats_of(ngtcp2_conn* conn);

struct StreamState {
  std::int64_t id = 0;
  // Send side. chunks hold the bytes from offset chunks_base on; they stay until acknowledged.
  std::deque<std::vector<std::byte>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t written = 0;  // bytes taken from the application
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_shut = false;  // reset by us, or the stream is closed
  std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING
  bool queued = false;     // in the connection's send queue
  bool send_handle = true;
  // Receive side.
  std::vector<std::byte> recv;
  std::size_t recv_head = 0;
  bool recv_fin = false;
  std::optional<std::uint64_t> reset_code;
  bool recv_shut = false;  // we stopped reading
  bool recv_handle = true;
  bool closed = false;  // ngtcp2 closed the stream

  bool has_pending_send() const { return !send_shut && (sent < written || (fin_requested && !fin_sent)); }
  std::size_t readable() const { return recv.size() - recv_head; }
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  ConnectionCore(std::shared_ptr<EndpointCore> ep, Side side, TransportConfig cfg, PathLayerMode mode);
  ~ConnectionCore();

  // Creation; each returns an error text on failure. Called before the connection is shared.
  std::expected<void, ConnectError> init_client(const SocketAddr& local, const SocketAddr& remote,
                                                const ClientConfig& cfg, std::string_view server_name);
  std::expected<void, ConnectError> init_server(const SocketAddr& local, const SocketAddr& remote,
                                                const ngtcp2_pkt_hd& hd, const ServerConfig& cfg,
                                                const std::optional<ngtcp2_cid>& retry_odcid, bool validated);

  // Receive loop: one packet; then after_input() once per batch.
  void on_packet(std::span<const std::byte> data, const RecvMeta& meta, Instant now);
  void after_input(Instant now);
  // The endpoint matched a stateless reset for us.
  void on_stateless_reset(Instant now);
  // A control packet attributed to us by its key id.
  void on_control(std::span<const std::byte> data, const RecvMeta& meta);

  // Driver task.
  static boost::asio::awaitable<void> drive(std::shared_ptr<ConnectionCore> self);
  void wake_driver() { driver_event_.notify_all(); }

  // Application side (any thread).
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  void abandon();  // the endpoint is going away: end at once without sending
  boost::asio::awaitable<std::expected<void, ConnectionError>> wait_handshake();
  boost::asio::awaitable<ConnectionError> wait_closed();
  std::optional<ConnectionError> close_reason() const;
  boost::asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi(std::shared_ptr<ConnectionHandle> h);
  boost::asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi(std::shared_ptr<ConnectionHandle> h);
  boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::int64_t id, std::span<const std::byte> data);
  std::expected<void, StreamError> finish(std::int64_t id);
  void reset_stream(std::int64_t id, std::uint64_t code);
  void send_handle_dropped(std::int64_t id);
  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read(std::int64_t id, std::span<std::byte> out,
                                                                       bool exact);
  void stop_stream(std::int64_t id, std::uint64_t code);
  void recv_handle_dropped(std::int64_t id);
  std::optional<std::size_t> max_datagram_size() const;
  std::optional<std::size_t> compute_max_datagram_size() const;  // mutex_ held
  void refresh_datagram_limit();                                  // mutex_ held
  std::expected<void, SendDatagramError> send_datagram(std::span<const std::byte> data);
  std::expected<void, SendDatagramError> queue_datagram_for_flush(std::span<const std::byte> head,
                                                                  std::span<const std::byte> body);
  void flush_datagrams();
  std::size_t datagram_send_buffer_space() const;
  boost::asio::awaitable<std::expected<std::vector<std::byte>, ConnectionError>> read_datagram();
  void set_datagram_handler(DatagramHandler handler);
  boost::asio::awaitable<bool> serve_datagrams();
  std::expected<std::vector<std::uint8_t>, TlsError> export_keying_material(std::string_view label,
                                                                          std::span<const std::uint8_t> context,
                                                                          std::size_t length) const;
  RttStats rtt() const;
  SocketAddr remote_address() const;
  SocketAddr last_source_address() const;
  rt::OneshotReceiver<CloseReport> on_close();
  std::optional<Duration> first_path_rtt() const;
  PathLayerMode mode() const { return mode_; }

  // The path layer's façade (connection.hpp); each takes the connection's mutex for its own duration.
  PathEventReceiver subscribe_path_events();
  CandidateEventReceiver subscribe_remote_candidates();
  std::optional<path::PathInfo> path_info(PathId id) const;
  std::optional<PathStats> path_stats(PathId id) const;
  std::expected<PathId, OpenPathError> open_path(const SocketAddr& remote, std::optional<IpAddr> local,
                                                 PathStatus initial);
  std::expected<void, ClosePathError> close_path(PathId id, std::uint64_t code);
  std::expected<PathStatus, SetPathStatusError> set_path_status(PathId id, PathStatus status);
  std::expected<void, ClosedPath> set_path_max_idle_timeout(PathId id, Duration d);
  std::expected<void, ClosedPath> ping_path(PathId id);
  std::expected<std::vector<SocketAddr>, NatTraversalError> local_candidates() const;
  std::expected<void, NatTraversalError> add_local_candidate(const SocketAddr& addr);
  std::expected<void, NatTraversalError> remove_local_candidate(const SocketAddr& addr);
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_candidates() const;
  std::expected<std::vector<SocketAddr>, NatTraversalError> start_nat_traversal_round();
  rt::Watcher<std::optional<SocketAddr>> observed_address() const;
  std::optional<path::PathKeys> path_keys() const;
  std::expected<void, RebindError> adopt_mixed_remote(const SocketAddr& mapped);
  std::optional<std::string> alpn() const;
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  void network_change(const std::shared_ptr<const NetworkChangeHint>& hint);

  std::uint64_t id() const { return id_; }
  Side side() const { return side_; }
  void* tls_user_data() const { return setup_.user_data.get(); }
  ngtcp2_conn* conn_ptr() const { return conn_; }  // for ngtcp2's crypto glue, inside ngtcp2 calls

  // Connection ids registered in the endpoint's table for us; guarded by the endpoint's table mutex.
  std::vector<std::string> registered_cids;
  std::vector<std::string> registered_tokens;
  std::vector<std::string> registered_key_ids;
  bool touched = false;  // receive loop only: queued for after_input in this batch

 private:
  friend struct Callbacks;
  using Lock = std::unique_lock<std::mutex>;

  std::expected<void, ConnectError> init_tls(std::shared_ptr<const TlsConfig> tls, const std::vector<std::string>& alpn,
                                             std::string server_name);
  ngtcp2_callbacks make_callbacks() const;
  void fill_settings(ngtcp2_settings& s, Instant now) const;
  void fill_params(ngtcp2_transport_params& p) const;

  // All below run with mutex_ held.
  // True when it stopped at its packet budget with more to write.
  bool write_and_send(Instant now);
  void keep_fixed_bit();
  // Path layer, all with mutex_ held.
  void make_path_layer(Instant now);
  void activate_path_layer(Instant now);
  void run_actions(Instant now);
  void send_control(const SocketAddr& to, const std::optional<IpAddr>& from, std::span<const std::uint8_t> packet);
  void update_carrier();
  void end_path_layer();
  // The real destination of a packet ngtcp2 wrote to `dst`.
  SocketAddr route(const SocketAddr& dst) const;
  ngtcp2_ssize write_one(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* dest, std::size_t len,
                         ngtcp2_tstamp ts);
  void handle_error(int rv, Instant now);
  void start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError reason, Instant now);
  void start_draining(ConnectionError reason, Instant now);
  void finish_closed();  // Closed: leave the endpoint, wake everyone
  void set_reason(ConnectionError reason);
  CloseReport close_report() const;
  void notify_all_events();
  std::optional<Instant> next_deadline(Instant now) const;
  std::optional<Instant> on_driver_wake(Instant now);
  std::optional<Instant> keep_alive_due() const;
  // mutex_ held: moves the driver's wake-up to `next` (see there); `from_driver`: called by the driver itself.
  void arm_driver(std::optional<Instant> next, Instant now, bool from_driver);
  ConnectionError reason_from_peer() const;
  StreamError lost_error() const;
  std::shared_ptr<StreamState> stream(std::int64_t id) const;
  void enqueue_stream(StreamState& s);
  void consume(StreamState& s, std::size_t n);
  void maybe_forget_stream(const std::shared_ptr<StreamState>& s);
  bool datagrams_queued() const;
  std::expected<void, SendDatagramError> send_datagram_checked(std::span<const std::byte> head,
                                                               std::span<const std::byte> body);
  // Queues head and body as one datagram; true when the queue was empty.
  bool queue_datagram(std::span<const std::byte> head, std::span<const std::byte> body);
  void write_queued_datagrams();                         // mutex_ not held
  // Writes on the caller's thread when no one holds mutex_, else wakes the driver; also wakes it when the write
  // stopped at its budget, a timer came earlier, or (`wake_when_left`) datagrams are still queued.
  void write_inline(bool wake_when_left);                 // mutex_ not held
  void deliver_after_packet();                           // mutex_ not held
  void deliver_datagrams();                              // dgram_deliver_mutex_ held
  void send_close_again(Instant now);
  // The current time for ngtcp2, never earlier than a time it was given before (it asserts monotonic stamps).
  Instant stamp();

  std::shared_ptr<EndpointCore> ep_;
  const Side side_;
  const std::uint64_t id_;
  TransportConfig cfg_;

  mutable std::mutex mutex_;  // guards everything below, including conn_ and session_
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  SessionSetup setup_;
  std::shared_ptr<const TlsConfig> tls_;  // the session uses its credentials: keep it as long as the session
  AddrStorage local_;
  AddrStorage remote_;  // the remote ngtcp2 was created with
  AddrStorage rx_remote_;  // the remote presented with the latest packet
  const PathLayerMode mode_;
  // The remote ngtcp2 sees with every packet, whatever its real source: set for peer connections (1.3 of the
  // path layer's design: the client's mapped address; the server's first source, then the adopted mapped address).
  // Plain connections present the real source.
  std::optional<SocketAddr> presented_remote_;
  // Where packets ngtcp2 writes to the presented remote really go, when not through the socket to that address:
  // the connection's Available path.
  std::optional<SocketAddr> carrier_;
  SocketAddr last_source_;
  std::vector<rt::OneshotSender<CloseReport>> close_waiters_;
  std::optional<path::PathLayer> layer_;
  path::Actions actions_;                  // filled by a layer call, carried out by run_actions
  bool activation_due_ = false;            // the handshake completed inside an ngtcp2 call
  std::optional<PeerKey> peer_key_;
  std::optional<std::string> key_id_;      // registered in the endpoint's key-id table
  SocketAddr first_source_;                // the server's first Initial came from here
  std::optional<rt::BroadcastSender<PathEvent>> path_events_;
  std::optional<rt::BroadcastSender<CandidateEvent>> candidate_events_;
  std::optional<rt::Watchable<std::optional<SocketAddr>>> observed_{std::in_place};  // gone once closed
  State state_ = State::Handshaking;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool got_stateless_reset_ = false;
  std::optional<ConnectionError> reason_;
  std::vector<std::uint8_t> close_packet_;
  SocketAddr close_dest_;
  Instant close_sent_at_{};
  Instant closing_deadline_{};
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_queue_;
  std::deque<std::int64_t> incoming_bidi_;
  // The adapter reader queues datagrams while the driver writes packets: the outgoing queue has its own lock, taken
  // after mutex_ when both are needed, so a send never waits for a write loop.
  mutable std::mutex dgram_out_mutex_;  // guards dgram_out_, dgram_out_bytes_, dgram_spare_
  std::deque<std::vector<std::byte>> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::vector<std::vector<std::byte>> dgram_spare_;  // sent datagrams' buffers, reused for the next ones
  // compute_max_datagram_size() as of the last ngtcp2 call under mutex_; 0 when none.
  std::atomic<std::size_t> max_datagram_cache_{0};
  std::atomic<bool> has_reason_{false};  // reason_ is set
  std::atomic<std::int64_t> last_write_ns_{0};  // when write_and_send last sent packets, ngtcp2 time in nanoseconds
  mutable std::mutex dgram_in_mutex_;  // guards dgram_in_, dgram_in_bytes_; taken after mutex_ when both are needed
  std::deque<std::vector<std::byte>> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;
  // When set, received datagrams go to it on the receive loop's thread, once the packet that carried them has been
  // read and mutex_ released, instead of waiting in dgram_in_ for a reader: no hand-off to another task per packet.
  std::shared_ptr<DatagramHandler> dgram_handler_;        // guarded by dgram_in_mutex_
  std::vector<std::vector<std::byte>> dgram_in_spare_;    // delivered datagrams' buffers; guarded by dgram_in_mutex_
  // Held while the handler runs, so its calls come one at a time and in arrival order; never taken under mutex_
  // (the handler may send on this very connection), taken before dgram_in_mutex_.
  std::mutex dgram_deliver_mutex_;
  std::atomic<std::int64_t> last_datagram_ns_{0};  // when the receive thread last had datagrams for the handler
  std::uint64_t dgram_id_ = 0;
  bool prefer_datagram_ = true;
  std::uint64_t unacked_bytes_ = 0;
  bool ping_requested_ = false;
  Instant keep_alive_from_{};  // the last packet read, or our last keep-alive PING: the keep-alive interval starts there
  std::shared_ptr<TokenStore> token_store_;
  SocketAddr token_server_;
  std::array<std::uint8_t, 32> token_key_{};
  bool send_new_token_ = false;
  std::vector<std::byte> txbuf_;
  std::vector<Transmit> batch_;

  Event driver_event_;
  Event handshake_event_;
  Event stream_event_;
  Event datagram_event_;
  Event accept_event_;
  Event closed_event_;
  ngtcp2_tstamp last_ts_ = 0;
  std::atomic<std::int64_t> armed_deadline_{0};  // nanoseconds; the deadline the driver's timer waits for
  DeadlineQueue* deadlines_ = nullptr;  // the shared timer the driver sleeps on (none in virtual time or before it ran)
  DeadlineQueue::Key deadline_key_ = 0;
};

// What every handle of one connection shares; its end closes the connection.
struct ConnectionHandle {
  std::shared_ptr<ConnectionCore> core;
  explicit ConnectionHandle(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionHandle() { core->close(0, {}); }
};

struct IncomingState {
  std::shared_ptr<EndpointCore> ep;
  SocketAddr remote;
  std::optional<IpAddr> local_ip;
  ngtcp2_pkt_hd hd{};                    // of the first Initial; its cid fields are copies
  std::vector<std::uint8_t> token;       // hd.token points here
  std::optional<ngtcp2_cid> retry_odcid; // set when the client came back with our Retry token
  bool validated = false;
  std::vector<std::vector<std::byte>> packets;  // Initial packets held until accept; guarded by the table mutex
  std::size_t packet_bytes = 0;
  bool decided = false;                  // accepted, refused or ignored; guarded by the table mutex
  std::string dcid_key;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(EndpointConfig cfg, std::optional<ServerConfig> server, std::shared_ptr<Socket> socket,
               std::shared_ptr<Runtime> runtime, SocketAddr local);

  void start();
  static boost::asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);

  // Table upkeep (called under a connection's mutex; takes table_mutex_).
  void register_cid(ConnectionCore& c, const std::string& cid);
  void unregister_cid(ConnectionCore& c, const std::string& cid);
  void register_reset_token(ConnectionCore& c, const std::string& token);
  void unregister_reset_token(ConnectionCore& c, const std::string& token);
  void remove_connection(ConnectionCore& c);
  void add_connection(const std::shared_ptr<ConnectionCore>& c);
  void reset_token_for(std::span<const std::uint8_t> cid, std::uint8_t* out16) const;

  void send(std::span<const Transmit> transmits);
  // The path layer's side of the endpoint.
  void send_control(const SocketAddr& to, const std::optional<IpAddr>& from, std::span<const std::uint8_t> packet);
  std::optional<PeerKey> relay_source(const SocketAddr& a) const;
  bool can_send_family(bool ipv4) const;
  bool register_key_id(ConnectionCore& c, const std::string& key_id);  // false: another live connection has it
  bool limiter_try_send(Instant now, const IpAddr& dest);
  void limiter_authenticated(Instant now, const IpAddr& source);
  void count_drop(path::Drop d);
  rt::Random& random() { return rt::system_random(); }
  std::expected<Connection, ConnectionError> accept_incoming(const std::shared_ptr<IncomingState>& in,
                                                             std::shared_ptr<const ServerConfig> cfg);
  void refuse_incoming(const std::shared_ptr<IncomingState>& in);
  void ignore_incoming(const std::shared_ptr<IncomingState>& in);

  std::expected<Connecting, ConnectError> connect(const SocketAddr& remote, const ClientConfig& cfg,
                                                  std::string_view server_name);
  boost::asio::awaitable<std::optional<Incoming>> accept();
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  boost::asio::awaitable<void> wait_idle();
  void network_change(const std::shared_ptr<const NetworkChangeHint>& hint);
  std::size_t connection_count() const;

  const EndpointConfig cfg;
  const std::shared_ptr<Socket> socket;
  const std::shared_ptr<Runtime> runtime;
  const SocketAddr local;
  std::shared_ptr<const ServerConfig> server_config() const;
  void set_server_config(std::optional<ServerConfig> s);

  std::atomic<std::uint64_t> received_datagrams{0};
  std::atomic<std::uint64_t> dropped_datagrams{0};
  std::atomic<std::uint64_t> resets_sent{0};
  std::atomic<std::uint64_t> vn_sent{0};
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> closed_count{0};
  // Control packets dropped, by reason (path::Drop), and those of an unknown key id.
  std::array<std::atomic<std::uint64_t>, 7> control_drops{};
  std::array<std::atomic<std::int64_t>, 7> drop_logged_ns_{};  // when each reason was last logged
  std::atomic<std::uint64_t> control_unknown_key_id{0};
  std::atomic<std::uint64_t> control_received{0};

 private:
  void handle_datagram(std::span<const std::byte> data, const RecvMeta& meta, Instant now,
                       std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void handle_unknown_long(std::span<const std::byte> data, const ngtcp2_version_cid& vc, const RecvMeta& meta,
                           Instant now);
  void handle_control(std::span<const std::byte> data, const RecvMeta& meta,
                      std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void handle_unknown_short(std::span<const std::byte> data, const ngtcp2_version_cid& vc, const RecvMeta& meta,
                            Instant now);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const RecvMeta& meta);
  void send_retry(const ngtcp2_pkt_hd& hd, const RecvMeta& meta, Instant now, const ServerConfig& cfg);
  void send_close_for(const ngtcp2_pkt_hd& hd, const RecvMeta& meta, std::uint64_t error_code);
  void teardown();
  class ReceiveBatch;
  // The receive loop of a socket with a wait descriptor, on a thread of its own until `stop_fd` is set.
  void receive_blocking(int wait_fd, int stop_fd);
  static boost::asio::awaitable<void> receive_on_thread(std::shared_ptr<EndpointCore> self, int wait_fd,
                                                        std::shared_ptr<const rt::EventFd> stop);

  // The receive thread's core: a lone send from another thread steers it to the sender's (awake) core, where the
  // answer then wakes it.
  rt::WakeSteering receiver_steering_;
  mutable std::mutex table_mutex_;  // guards the tables, the accept queue, server_, closing_
  KeyMap<std::weak_ptr<ConnectionCore>> by_cid_;
  KeyMap<std::weak_ptr<ConnectionCore>> by_reset_token_;
  KeyMap<std::weak_ptr<ConnectionCore>> by_key_id_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionCore>> connections_;
  std::unordered_map<std::string, std::shared_ptr<IncomingState>> pending_incoming_;
  std::size_t pending_incoming_bytes_ = 0;  // packet bytes held by all of pending_incoming_
  std::deque<std::shared_ptr<IncomingState>> accept_queue_;
  std::shared_ptr<const ServerConfig> server_;
  bool closing_ = false;
  Instant last_reset_sent_{};

  mutable std::mutex limiter_mutex_;  // guards limiter_; a leaf, taken under a connection's mutex
  path::DestinationLimiter limiter_;

  Event recv_event_;    // the socket woke us
  Event accept_event_;  // accept_queue_ or closing_ changed
  Event idle_event_;    // connections_ changed
};

}  // namespace quorvel::quic::detail
