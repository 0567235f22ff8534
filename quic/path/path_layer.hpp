// Everything the path layer keeps for one connection, in one of four modes fixed at creation:
//   Peer                      paths, candidates, hole-punch rounds (connections between two endpoints of ours)
//   ObservedAddressClient     probing a relay for our observed address (plain connection to a relay)
//   ObservedAddressResponder  answering those probes (the relay test fixture)
//   None                      nothing; every multipath call fails "not negotiated"
//
// The connection core owns one PathLayer under its mutex and drives it: received control packets go to
// handle_packet, façade calls to the methods of the same name, the timer to on_timeout at next_deadline(). Every
// call appends actions (actions.hpp) that the core carries out in order after the call, sealing messages with
// seal(). Pure: no I/O, no lock of its own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quic/path/candidate_sync.hpp"
#include "quic/path/observed_address.hpp"
#include "quic/path/path_set.hpp"
#include "quic/path/probe_budget.hpp"
#include "quic/path/punch_responder.hpp"
#include "quic/path/punch_round.hpp"
#include "quic/path/sealing.hpp"

namespace quorvel::quic::path {

enum class LayerMode { None, Peer, ObservedAddressClient, ObservedAddressResponder };

struct PathLayerConfig {
  LayerMode mode = LayerMode::None;
  Side side = Side::Client;
  Duration initial_rtt = std::chrono::milliseconds(333);
  // An IP socket of that family is bound (true: IPv4). Unset: both.
  std::function<bool(bool ipv4)> can_send_family;
  // The socket knows the relay behind a relay-mapped address.
  std::function<bool(const SocketAddr& relay_mapped)> relay_known;
  // A control packet that came through a relay: the relay names this connection's peer as its sender.
  std::function<bool(const SocketAddr& relay_mapped)> relay_source_is_peer;
  // Client path 0: ngtcp2's connection stats.
  std::function<PathStats()> mixed_path_stats;
};

// Why a received control packet taught us nothing (each counted by the core).
enum class Drop {
  Unrecognised,        // not ours, or an unknown type
  Inactive,            // the layer has no keys (mode None, before activation, key-id collision)
  Replay,
  Authentication,
  Malformed,
  RelaySourceMismatch,
  NotAllowed,          // a type this mode and the sender's side never send
};
std::string_view drop_name(Drop d);

class PathLayer {
 public:
  PathLayer(PathLayerConfig cfg, rt::Random& random, Instant now);

  LayerMode mode() const { return cfg_.mode; }
  Side side() const { return cfg_.side; }
  bool active() const { return keys_.has_value(); }
  const std::optional<PathKeys>& keys() const { return keys_; }

  // Handshake complete and the key id registered. `presented_remote`: the client's mixed-path address (M), the
  // relay's address for the observed-address client. Server: `first_source` is the first Initial's source, none
  // when it is a relay path whose sender is not the proven peer (no path 0 then).
  void activate_client(Instant now, const PathKeys& keys, const SocketAddr& presented_remote, Actions& out);
  void activate_server(Instant now, const PathKeys& keys, std::optional<SocketAddr> first_source,
                       Duration handshake_rtt, Actions& out);
  // The connection is closing or closed: NAT-traversal calls fail "connection already closed"; nothing more is
  // scheduled.
  void close();
  bool closed() const { return closed_; }

  // A datagram the classifier called Control, attributed to this connection by its key id.
  std::expected<void, Drop> handle_packet(Instant now, std::span<const std::uint8_t> packet, const SocketAddr& source,
                                          std::optional<IpAddr> local_ip, Actions& out);
  // Seals an outgoing message (assigns its sequence number). None when inactive or the sequence space is used up.
  std::optional<std::vector<std::uint8_t>> seal(const Message& msg, std::size_t pad_to);
  // The per-connection budget for sends marked unvalidated_destination: false means skip that send.
  bool take_probe_budget(Instant now) { return bucket_.try_take(now); }

  // ---- façade: paths ----
  std::expected<PathId, OpenPathError> open_path(Instant now, const SocketAddr& remote, std::optional<IpAddr> local,
                                                 PathStatus initial);
  std::expected<void, ClosePathError> close_path(Instant now, PathId id, std::uint64_t code, Actions& out);
  std::expected<PathStatus, SetPathStatusError> set_path_status(PathId id, PathStatus s, Actions& out);
  std::expected<void, ClosedPath> set_path_max_idle_timeout(Instant now, PathId id, Duration d);
  std::expected<void, ClosedPath> ping_path(Instant now, PathId id);
  void network_change(Instant now, const NetworkChangeHint& hint, Actions& out);
  const PathSet& paths() const { return paths_; }

  // ---- façade: NAT traversal ----
  std::expected<std::vector<SocketAddr>, NatTraversalError> local_candidates() const;
  std::expected<void, NatTraversalError> add_local_candidate(Instant now, const SocketAddr& addr);
  std::expected<void, NatTraversalError> remove_local_candidate(Instant now, const SocketAddr& addr);
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_candidates() const;
  std::expected<std::vector<SocketAddr>, NatTraversalError> start_nat_traversal_round(Instant now, Actions& out);
  // The snapshot a new candidate subscriber first receives (ascending), whatever the side.
  const std::vector<SocketAddr>& remote_candidate_snapshot() const { return sync_.remote(); }

  // ---- observed addresses ----
  const std::optional<SocketAddr>& observed_address() const { return observed_client_.current(); }
  // Responder: ngtcp2 validated a new peer address for the connection.
  void on_peer_address_changed(Instant now, const SocketAddr& addr, Actions& out);

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  bool install_keys(const PathKeys& keys);
  std::optional<NatTraversalError> nat_precheck() const;
  std::uint64_t peer_seq() const { return opener_ ? opener_->highest_seq() : 0; }
  std::function<bool(const SocketAddr&)> open_path_check() const;
  TagOf path_tags() const;  // the own tags of our live paths, by remote
  TargetFilter target_filter() const;
  bool allowed(MessageType t) const;
  void dispatch(Instant now, const Arrival& a, Message& msg, Actions& out);

  PathLayerConfig cfg_;
  rt::Random* random_;
  std::optional<PathKeys> keys_;
  std::optional<ControlSealer> sealer_;
  std::optional<ControlOpener> opener_;
  bool closed_ = false;
  ProbeBucket bucket_;
  PathSet paths_;
  CandidateSync sync_;
  PunchRound round_;
  PunchResponder responder_;
  ObservedAddressClient observed_client_;
  ObservedAddressResponder observed_responder_;
};

}  // namespace quorvel::quic::path
