// The connection core's side of the path layer: activation at handshake completion, control packets in and out,
// the carrier of the connection's QUIC packets, events, and the façade's calls.
#include "quic/detail/core.hpp"

#include "quic/path/exporter.hpp"
#include "rt/log.hpp"

#include <algorithm>

namespace quorvel::quic::detail {

namespace {

// Fixed by our design: every path and candidate subscriber keeps this many unread events.
constexpr std::size_t kEventCapacity = 32;

// A mode this switch does not name falls out to None. There is no default label, so a compiler
// that checks switches over enums can point here when a mode is added.
path::LayerMode layer_mode(PathLayerMode m) {
  switch (m) {
    case PathLayerMode::Peer: return path::LayerMode::Peer;
    case PathLayerMode::ObservedAddressClient: return path::LayerMode::ObservedAddressClient;
    case PathLayerMode::ObservedAddressResponder: return path::LayerMode::ObservedAddressResponder;
    case PathLayerMode::None: break;
  }
  return path::LayerMode::None;
}

}  // namespace

// A null conn gives a default PathStats, so the layer's mixed_path_stats callback may run while
// there is no ngtcp2 connection.
PathStats conn_stats_of(ngtcp2_conn* conn) {
  PathStats p;
  if (!conn) return p;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  p.rtt = Duration(st.smoothed_rtt);
  p.latest_rtt = Duration(st.latest_rtt);
  // ngtcp2 keeps UINT64_MAX here until its first RTT sample. It is reported as 0, not as an
  // enormous duration.
  p.min_rtt = Duration(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
  p.rtt_var = Duration(st.rttvar);
  return p;
}

// Accepts just one entry holding a bare Ed25519 public key: 44 bytes are the 12-byte prefix plus
// 32 key bytes. Anything else, such as an X.509 certificate or a list of two entries, gives
// nullopt, and activation then goes on without a proven peer key.
std::optional<PeerKey> ed25519_key_of(const std::vector<std::vector<std::uint8_t>>& certs) {
  static constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The size test has to come first: the comparison below reads 12 bytes unchecked, and the copy
  // writes 44 - 12 = 32 bytes into key with no bounds check.
  if (certs.size() != 1 || certs[0].size() != 44) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), certs[0].begin())) return std::nullopt;
  PeerKey key;
  std::copy(certs[0].begin() + 12, certs[0].end(), key.begin());
  return key;
}

// Builds the layer and its event channels; activate_path_layer supplies the keys later. The
// callbacks hold a raw endpoint pointer and `this`, so the layer must outlive neither the endpoint
// nor this core.
void ConnectionCore::make_path_layer(Instant now) {
  path::PathLayerConfig c;
  c.mode = layer_mode(mode_);
  c.side = side_;
  c.initial_rtt = cfg_.initial_rtt;
  auto* ep = ep_.get();
  c.can_send_family = [ep](bool ipv4) { return ep->can_send_family(ipv4); };
  c.relay_known = [ep](const SocketAddr& a) { return ep->relay_source(a).has_value(); };
  // Runs inside a layer call, with mutex_ held: peer_key_ is read under it.
  c.relay_source_is_peer = [this](const SocketAddr& a) {
    auto from = ep_->relay_source(a);
    return from && peer_key_ && *from == *peer_key_;
  };
  c.mixed_path_stats = [this] { return conn_stats_of(conn_); };
  layer_.emplace(std::move(c), ep_->random(), now);
  // Only the sending half is kept. Subscribers get their receivers from subscribe(), and the one
  // created here is dropped at once.
  path_events_ = rt::broadcast<PathEvent>(kEventCapacity).first;
  candidate_events_ = rt::broadcast<CandidateEvent>(kEventCapacity).first;
}

// Needs a finished handshake, since both the peer's credential and the exporter secret come from
// the TLS session. It takes no lock, so the caller must hold mutex_. Every early return leaves the
// layer without keys while the connection itself carries on, and an active layer is not activated
// twice.
void ConnectionCore::activate_path_layer(Instant now) {
  // Cleared before the checks, so a failed attempt is not repeated because of this flag.
  activation_due_ = false;
  if (!layer_ || mode_ == PathLayerMode::None || layer_->active()) return;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  std::vector<std::vector<std::uint8_t>> list;
  for (unsigned i = 0; certs && i < n; ++i) list.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  // Set before the layer is activated, because relay_source_is_peer compares relay sources with
  // it. GnuTLS returns null when the peer sent no certificate; the list is then empty and this
  // becomes nullopt.
  peer_key_ = ed25519_key_of(list);
  auto secret = path::export_path_secret(session_);
  if (!secret) {
    QV_WARN(kLogTarget, "path layer not activated: no exporter secret", {"conn_id", id_});
    return;
  }
  const auto keys = path::derive_path_keys(*secret);
  auto key = cid_key(keys.key_id.data(), keys.key_id.size());
  if (!ep_->register_key_id(*this, key)) {
    // About n²/2^65 for n live connections; this one then runs without its paths.
    QV_WARN(kLogTarget, "path layer not activated: key id in use", {"conn_id", id_});
    return;
  }
  // Stored only once the endpoint has accepted the registration, so key_id_ never names an id that
  // belongs to another connection.
  key_id_ = std::move(key);
  if (side_ == Side::Client) {
    layer_->activate_client(now, keys, presented_remote_.value_or(remote_.get()), actions_);
  } else {
    std::optional<SocketAddr> path0 = first_source_;
    // A first Initial through a relay that does not speak for the proven peer gives no path 0.
    if (path::address_class(first_source_) == path::AddressClass::RelayMapped) {
      auto from = ep_->relay_source(first_source_);
      // Path 0 survives only if the relay source is known, the peer has proven a key and the two
      // are equal. A peer without an Ed25519 key therefore never gets a relayed path 0.
      if (!from || !peer_key_ || *from != *peer_key_) path0.reset();
    }
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    layer_->activate_server(now, keys, path0, Duration(st.smoothed_rtt), actions_);
  }
  run_actions(now);
}

// The layer is closed but layer_ stays set, so later façade calls still pass their layer_ check
// and are answered by the closed layer. The senders are gone, so new subscribers get an empty
// snapshot and no live receiver, and run_actions skips its event sends.
void ConnectionCore::end_path_layer() {
  if (layer_) layer_->close();
  // Receivers read what is queued, then see the end.
  path_events_.reset();
  candidate_events_.reset();
  observed_.reset();
}

// Entry point for a control packet from the endpoint. The layer judges the packet and queues its
// answers in actions_, which are carried out here under the same lock.
void ConnectionCore::on_control(std::span<const std::byte> data, const RecvMeta& meta) {
  Lock lock(mutex_);
  if (!layer_ || state_ == State::Closed || state_ == State::Draining) return;
  auto now = stamp();
  auto r = layer_->handle_packet(now, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                                 meta.source, meta.destination, actions_);
  if (!r) {
    // A rejected packet may have queued actions before it failed. They must not be left for the
    // next run_actions call, which would carry them out.
    actions_.clear();
    ep_->count_drop(r.error());
    return;
  }
  ep_->control_received.fetch_add(1, std::memory_order_relaxed);
  // Reached only after the layer has accepted the packet, so a source address gains standing with
  // the limiter through a valid packet and not merely by sending. Relay-mapped sources are not
  // real IP addresses and are left out.
  if (path::address_class(meta.source) == path::AddressClass::Ip) ep_->limiter_authenticated(now, meta.source.address());
  run_actions(now);
  // A new deadline of the layer may be earlier than the one the driver sleeps towards.
  arm_driver(next_deadline(now), now, false);
}

void ConnectionCore::send_control(const SocketAddr& to, const std::optional<IpAddr>& from,
                                  std::span<const std::uint8_t> packet) {
  ep_->send_control(to, from, packet);
}

// Carries out what the layer queued, in order, and empties the queue. Layer calls only describe
// their effects; sending, events and the observed address happen here, so a caller that passes
// actions_ to the layer must call this afterwards, with mutex_ held.
void ConnectionCore::run_actions(Instant now) {
  // Actions may append more (none do today); index, not iterators.
  bool paths_changed = false;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    auto& a = actions_[i];
    if (auto* s = std::get_if<path::SendOnPath>(&a)) {
      // The endpoint-wide cap protects third parties behind real addresses; a relay carries only to its peers.
      if (s->unvalidated_destination &&
          (!layer_->take_probe_budget(now) ||
           (path::address_class(s->to) == path::AddressClass::Ip && !ep_->limiter_try_send(now, s->to.address())))) {
        continue;  // as if lost
      }
      if (auto packet = layer_->seal(s->msg, s->pad_to)) send_control(s->to, s->from, *packet);
    } else if (auto* c = std::get_if<path::SendOnCarrier>(&a)) {
      // Goes the way the connection's QUIC packets go, with no padding and no fixed source
      // address. If sealing yields nothing, nothing is sent.
      if (auto packet = layer_->seal(c->msg, 0)) send_control(route(presented_remote_.value_or(remote_.get())), {}, *packet);
    } else if (auto* e = std::get_if<path::EmitPath>(&a)) {
      paths_changed = true;
      if (path_events_) (void)path_events_->send(e->event);
    } else if (auto* ce = std::get_if<path::EmitCandidate>(&a)) {
      if (candidate_events_) (void)candidate_events_->send(ce->event);
    } else if (auto* o = std::get_if<path::SetObserved>(&a)) {
      if (observed_) observed_->set(o->addr);
    }
  }
  actions_.clear();
  if (paths_changed || mode_ == PathLayerMode::Peer) update_carrier();
}

// Copies the layer's choice of carrier into carrier_, in Peer mode only. An empty carrier is a
// valid value, meaning the remote's actor carries the packets, so a change to or from empty counts
// like any other.
void ConnectionCore::update_carrier() {
  if (!layer_ || mode_ != PathLayerMode::Peer || !layer_->active()) return;
  auto next = layer_->paths().carrier();
  if (next == carrier_) return;
  QV_DEBUG(kLogTarget, "carrier changed", {"conn_id", id_},
           {"carrier", next ? socket_addr_text(*next) : std::string("the remote's actor")});
  carrier_ = next;
}

// ---- façade ----------------------------------------------------------------------------------------------------

PathEventReceiver ConnectionCore::subscribe_path_events() {
  Lock lock(mutex_);
  std::deque<PathEvent> snapshot;
  if (!layer_ || !path_events_) return PathEventReceiver(std::move(snapshot), std::nullopt);
  for (auto id : layer_->paths().open_path_ids()) snapshot.emplace_back(Established{id});
  return PathEventReceiver(std::move(snapshot), path_events_->subscribe());
}

// Known candidates are replayed as AddressAdded, so a subscriber handles old and new ones with the
// same code. The single lock matters here as it does for path events.
CandidateEventReceiver ConnectionCore::subscribe_remote_candidates() {
  Lock lock(mutex_);
  std::deque<CandidateEvent> snapshot;
  if (!layer_ || !candidate_events_) return CandidateEventReceiver(std::move(snapshot), std::nullopt);
  for (const auto& a : layer_->remote_candidate_snapshot()) snapshot.emplace_back(AddressAdded{a});
  return CandidateEventReceiver(std::move(snapshot), candidate_events_->subscribe());
}

std::optional<path::PathInfo> ConnectionCore::path_info(PathId id) const {
  Lock lock(mutex_);
  if (!layer_) return std::nullopt;
  return layer_->paths().path(id);
}

std::optional<PathStats> ConnectionCore::path_stats(PathId id) const {
  Lock lock(mutex_);
  if (!layer_) return std::nullopt;
  return layer_->paths().path_stats(id);
}

// The layer gets no actions_ here, so nothing is sent from this call; the driver has to be woken
// to do it.
std::expected<PathId, OpenPathError> ConnectionCore::open_path(const SocketAddr& remote, std::optional<IpAddr> local,
                                                               PathStatus initial) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(OpenPathError{OpenPathError::Kind::MultipathNotNegotiated, {}});
  auto r = layer_->open_path(stamp(), remote, local, initial);
  driver_event_.notify_all();  // its first probe goes out at the driver's next turn
  return r;
}

std::expected<void, ClosePathError> ConnectionCore::close_path(PathId id, std::uint64_t code) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(ClosePathError{ClosePathError::Kind::MultipathNotNegotiated});
  auto now = stamp();
  // The actions are run even if r holds an error, so nothing stays queued for an unrelated later
  // call.
  auto r = layer_->close_path(now, id, code, actions_);
  run_actions(now);
  driver_event_.notify_all();
  return r;
}

std::expected<PathStatus, SetPathStatusError> ConnectionCore::set_path_status(PathId id, PathStatus status) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(SetPathStatusError{SetPathStatusError::Kind::MultipathNotNegotiated});
  auto now = stamp();
  auto r = layer_->set_path_status(id, status, actions_);
  run_actions(now);
  update_carrier();
  return r;
}

// The driver may be asleep towards a deadline worked out from the old timeout, so it is woken to
// work it out again.
std::expected<void, ClosedPath> ConnectionCore::set_path_max_idle_timeout(PathId id, Duration d) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(ClosedPath{});
  auto r = layer_->set_path_max_idle_timeout(stamp(), id, d);
  driver_event_.notify_all();
  return r;
}

std::expected<void, ClosedPath> ConnectionCore::ping_path(PathId id) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(ClosedPath{});
  auto r = layer_->ping_path(stamp(), id);
  // Client path 0 is ngtcp2's own path: a PING proves it.
  if (r && side_ == Side::Client && id == PathId{0}) ping_requested_ = true;
  driver_event_.notify_all();
  return r;
}

std::expected<std::vector<SocketAddr>, NatTraversalError> ConnectionCore::local_candidates() const {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  return layer_->local_candidates();
}

std::expected<void, NatTraversalError> ConnectionCore::add_local_candidate(const SocketAddr& addr) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  auto r = layer_->add_local_candidate(stamp(), addr);
  driver_event_.notify_all();
  return r;
}

std::expected<void, NatTraversalError> ConnectionCore::remove_local_candidate(const SocketAddr& addr) {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  auto r = layer_->remove_local_candidate(stamp(), addr);
  driver_event_.notify_all();
  return r;
}

std::expected<std::vector<SocketAddr>, NatTraversalError> ConnectionCore::remote_candidates() const {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  return layer_->remote_candidates();
}

// The probes leave before this returns, but run_actions may drop those to unvalidated destinations
// when a budget is used up. A returned address is therefore no proof that a packet went to it.
std::expected<std::vector<SocketAddr>, NatTraversalError> ConnectionCore::start_nat_traversal_round() {
  Lock lock(mutex_);
  if (!layer_) return std::unexpected(NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  auto now = stamp();
  auto r = layer_->start_nat_traversal_round(now, actions_);
  run_actions(now);
  driver_event_.notify_all();
  return r;
}

rt::Watcher<std::optional<SocketAddr>> ConnectionCore::observed_address() const {
  Lock lock(mutex_);
  if (observed_) return observed_->watch();
  // Closed: a watcher whose waits fail at once.
  rt::Watchable<std::optional<SocketAddr>> gone;
  // `gone` is destroyed on return, and that is what ends the watcher.
  return gone.watch();
}

std::optional<path::PathKeys> ConnectionCore::path_keys() const {
  Lock lock(mutex_);
  if (!layer_) return std::nullopt;
  return layer_->keys();
}

}  // namespace quorvel::quic::detail
