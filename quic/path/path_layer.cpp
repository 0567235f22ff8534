/*
 * Joins the parts of one connection's path layer behind a single set of calls. Activation installs
 * the keys and starts the component the mode needs. A received packet is then opened, checked
 * against the types this mode and side accept, and dispatched to the path set, candidate exchange,
 * punch round or observed-address code. These share one action list, one sealer and one timer, and
 * until keys are installed packets are refused and the timer has no deadline.
 */
#include "quic/path/path_layer.hpp"

#include "quic/path/address.hpp"

namespace quorvel::quic::path {

std::string_view drop_name(Drop d) {
  switch (d) {
    case Drop::Unrecognised:
      return "unrecognised";
    case Drop::Inactive:
      return "unknown key id";
    case Drop::Replay:
      return "replay";
    case Drop::Authentication:
      return "failed authentication";
    case Drop::Malformed:
      return "malformed";
    case Drop::RelaySourceMismatch:
      return "relay source mismatch";
    case Drop::NotAllowed:
      return "not allowed";
  }
  return "dropped";
}

namespace {
// relay_source_is_peer is not passed on: handle_packet applies it before a path sees the packet.
PathSetConfig set_config(const PathLayerConfig& c) {
  return PathSetConfig{c.side, c.initial_rtt, c.can_send_family, c.relay_known, c.mixed_path_stats};
}
}  // namespace

// cfg has been moved from by the time paths_ is built, so set_config must read cfg_. That works
// because the class declares cfg_ before paths_; members are initialised in declaration order,
// whatever the order of this list.
PathLayer::PathLayer(PathLayerConfig cfg, rt::Random& random, Instant now)
    : cfg_(std::move(cfg)),
      random_(&random),
      bucket_(now),
      paths_(set_config(cfg_), random),
      round_(random),
      responder_(random),
      observed_client_(random) {}

// Keys go in once. A second activation gets false and its caller stops, so the live sealer and
// opener are not replaced and the components are not restarted.
bool PathLayer::install_keys(const PathKeys& keys) {
  if (cfg_.mode == LayerMode::None || keys_) return false;
  keys_ = keys;
  // Separate direction keys: a packet reflected back at its sender fails to open.
  sealer_.emplace(cfg_.side == Side::Client ? keys.client_to_server : keys.server_to_client, keys.key_id);
  opener_.emplace(cfg_.side == Side::Client ? keys.server_to_client : keys.client_to_server);
  return true;
}

// Appends no actions itself; sending waits for on_timeout. For the relay client that is due at
// once, as its first probe offset is 0 ms.
void PathLayer::activate_client(Instant now, const PathKeys& keys, const SocketAddr& presented_remote, Actions&) {
  if (!install_keys(keys)) return;
  if (cfg_.mode == LayerMode::Peer) {
    paths_.activate_client(presented_remote);
    sync_.activate(now);
  } else if (cfg_.mode == LayerMode::ObservedAddressClient) {
    observed_client_.activate(now, presented_remote);
  }
}

void PathLayer::activate_server(Instant now, const PathKeys& keys, std::optional<SocketAddr> first_source,
                                Duration handshake_rtt, Actions& out) {
  if (!install_keys(keys)) return;
  if (cfg_.mode == LayerMode::Peer) {
    paths_.activate_server(now, first_source, handshake_rtt, 0, out);
    sync_.activate(now);
  }
}

// The keys stay, so packets are still opened and seal() still works, but handle_packet stops
// dispatching and nat_precheck answers Closed.
void PathLayer::close() { closed_ = true; }

std::optional<std::vector<std::uint8_t>> PathLayer::seal(const Message& msg, std::size_t pad_to) {
  if (!sealer_) return std::nullopt;
  return sealer_->seal(msg, pad_to);
}

// Lists what we accept as receiver, so the side tested is our own. dispatch relies on this check:
// in responder mode it takes the message as a Probe without looking.
bool PathLayer::allowed(MessageType t) const {
  switch (cfg_.mode) {
    case LayerMode::Peer:
      if (t == MessageType::Observed) return false;
      if (t == MessageType::Punch) return cfg_.side == Side::Server;      // only clients send PUNCH
      if (t == MessageType::PunchAck) return cfg_.side == Side::Client;   // only servers answer it
      return true;
    case LayerMode::ObservedAddressClient:
      return t == MessageType::ProbeReply || t == MessageType::Observed;
    case LayerMode::ObservedAddressResponder:
      return t == MessageType::Probe;
    case LayerMode::None:
      return false;
  }
  return false;
}

std::expected<void, Drop> PathLayer::handle_packet(Instant now, std::span<const std::uint8_t> packet,
                                                   const SocketAddr& source, std::optional<IpAddr> local_ip,
                                                   Actions& out) {
  if (!opener_) return std::unexpected(Drop::Inactive);
  // With the callback unset, relay-mapped sources are all refused. The test comes before open(),
  // so a refused packet leaves the opener's state alone.
  if (address_class(source) == AddressClass::RelayMapped &&
      (!cfg_.relay_source_is_peer || !cfg_.relay_source_is_peer(source)))
    return std::unexpected(Drop::RelaySourceMismatch);
  auto opened = opener_->open(packet);
  if (!opened) {
    switch (opened.error()) {
      case OpenFailure::Unrecognised:
        return std::unexpected(Drop::Unrecognised);
      case OpenFailure::Replay:
        return std::unexpected(Drop::Replay);
      case OpenFailure::Authentication:
        return std::unexpected(Drop::Authentication);
      case OpenFailure::Malformed:
        return std::unexpected(Drop::Malformed);
    }
  }
  if (!allowed(opened->header.type)) return std::unexpected(Drop::NotAllowed);
  // Returned as success, so a valid packet that arrives after closing is not reported as a drop.
  if (closed_) return {};
  const Arrival a{source, local_ip, opened->header.seq, opened->size};
  dispatch(now, a, opened->msg, out);
  return {};
}

// The lambda holds `this` and looks the tag up when called, so it must not outlive the layer, and
// the layer must not move while one is held. The same goes for open_path_check.
TagOf PathLayer::path_tags() const {
  return [this](const SocketAddr& a) { return paths_.tag_for(a); };
}

std::function<bool(const SocketAddr&)> PathLayer::open_path_check() const {
  return [this](const SocketAddr& a) { return paths_.is_open_path(a); };
}

TargetFilter PathLayer::target_filter() const { return TargetFilter{sync_.local(), cfg_.can_send_family}; }

void PathLayer::dispatch(Instant now, const Arrival& a, Message& msg, Actions& out) {
  if (cfg_.mode == LayerMode::ObservedAddressResponder) {
    // std::get throws on another type; allowed() lets just Probe through in this mode.
    observed_responder_.handle_probe(now, a, std::get<Probe>(msg), out);
    return;
  }
  if (cfg_.mode == LayerMode::ObservedAddressClient) {
    if (auto* r = std::get_if<ProbeReply>(&msg)) observed_client_.handle_reply(now, a, *r, out);
    if (auto* o = std::get_if<ObservedMsg>(&msg)) observed_client_.handle_observed(now, a, *o, out);
    return;
  }
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Probe>) {
          // On a server this is false and the tag stays empty, so the probe is handled without
          // round context.
          const bool round_running = cfg_.side == Side::Client && round_.running(now);
          std::optional<std::uint32_t> tag;
          if (round_running) tag = round_.target_tag(now, a.source);
          paths_.handle_probe(now, a, m, round_running, peer_seq(), out, tag);
        } else if constexpr (std::is_same_v<T, ProbeReply>) {
          // A reply can belong to a round's probe or to a path's own. The round state for our side
          // is asked first; a hit hands its tag, sample and size to round_reply, and a miss goes
          // to the path set.
          auto hit = cfg_.side == Side::Client ? round_.match_reply(now, a, m) : responder_.match_reply(now, a, m);
          if (hit)
            paths_.round_reply(now, a, hit->tag, hit->sample, hit->size, peer_seq(), out);
          else
            paths_.handle_reply(now, a, m, out);
        } else if constexpr (std::is_same_v<T, StatusMsg>) {
          paths_.handle_status(now, a, m, out);
        } else if constexpr (std::is_same_v<T, AbandonMsg>) {
          paths_.handle_abandon(now, a, m, out);
        } else if constexpr (std::is_same_v<T, CandidatesMsg>) {
          sync_.handle_candidates(now, m, out);
        } else if constexpr (std::is_same_v<T, CandidatesAck>) {
          sync_.handle_ack(m);
        } else if constexpr (std::is_same_v<T, PunchMsg>) {
          // The filter, open-path test and tags are built for each PUNCH, so our candidates are
          // those of this moment.
          responder_.handle_punch(now, m, target_filter(), open_path_check(), out, path_tags());
        } else if constexpr (std::is_same_v<T, PunchAck>) {
          round_.handle_ack(m);
        }
      },
      msg);
}

std::expected<PathId, OpenPathError> PathLayer::open_path(Instant now, const SocketAddr& remote,
                                                           std::optional<IpAddr> local, PathStatus initial) {
  return paths_.open_path(now, remote, local, initial, peer_seq());
}

std::expected<void, ClosePathError> PathLayer::close_path(Instant now, PathId id, std::uint64_t code, Actions& out) {
  return paths_.close_path(now, id, code, out);
}

std::expected<PathStatus, SetPathStatusError> PathLayer::set_path_status(PathId id, PathStatus s, Actions& out) {
  return paths_.set_path_status(id, s, out);
}

std::expected<void, ClosedPath> PathLayer::set_path_max_idle_timeout(Instant now, PathId id, Duration d) {
  return paths_.set_path_max_idle_timeout(now, id, d);
}

std::expected<void, ClosedPath> PathLayer::ping_path(Instant now, PathId id) { return paths_.ping_path(now, id); }

void PathLayer::network_change(Instant now, const NetworkChangeHint& hint, Actions& out) {
  // Peer mode tests keys_ here, while the relay client tests its own start_, so a change before
  // activation is ignored in both.
  if (cfg_.mode == LayerMode::Peer && keys_) paths_.network_change(now, hint, out);
  if (cfg_.mode == LayerMode::ObservedAddressClient) observed_client_.network_change(now);
}

// Closed wins over the other error. A Peer layer that has no keys yet also reports
// ExtensionNotNegotiated, so callers can see that before activation.
std::optional<NatTraversalError> PathLayer::nat_precheck() const {
  if (closed_) return NatTraversalError{NatTraversalError::Kind::Closed, {}};
  if (cfg_.mode != LayerMode::Peer || !keys_) return NatTraversalError{NatTraversalError::Kind::ExtensionNotNegotiated, {}};
  return std::nullopt;
}

std::expected<std::vector<SocketAddr>, NatTraversalError> PathLayer::local_candidates() const {
  if (auto e = nat_precheck()) return std::unexpected(*e);
  return sync_.local();
}

std::expected<void, NatTraversalError> PathLayer::add_local_candidate(Instant now, const SocketAddr& addr) {
  if (auto e = nat_precheck()) return std::unexpected(*e);
  // Keys and sync_ are activated in the same call, so once the precheck passes, a real change is
  // scheduled for sending straight away.
  return sync_.add_local(now, addr);
}

std::expected<void, NatTraversalError> PathLayer::remove_local_candidate(Instant now, const SocketAddr& addr) {
  if (auto e = nat_precheck()) return std::unexpected(*e);
  sync_.remove_local(now, addr);
  return {};
}

std::expected<std::vector<SocketAddr>, NatTraversalError> PathLayer::remote_candidates() const {
  if (auto e = nat_precheck()) return std::unexpected(*e);
  // Just the query is refused: a server still applies and acknowledges the client's sets in
  // dispatch.
  if (cfg_.side == Side::Server) return std::unexpected(NatTraversalError{NatTraversalError::Kind::WrongConnectionSide, {}});
  return sync_.remote();
}

std::expected<std::vector<SocketAddr>, NatTraversalError> PathLayer::start_nat_traversal_round(Instant now,
                                                                                               Actions& out) {
  using K = NatTraversalError::Kind;
  // All checks come before round_.start, so a call that fails leaves an earlier round as it was.
  if (auto e = nat_precheck()) return std::unexpected(*e);
  if (cfg_.side == Side::Server) return std::unexpected(NatTraversalError{K::WrongConnectionSide, {}});
  if (sync_.remote().size() > kMaxCandidates) return std::unexpected(NatTraversalError{K::TooManyAddresses, {}});
  const std::vector<SocketAddr> targets = probe_targets(sync_.remote(), target_filter());
  if (targets.empty()) return std::unexpected(NatTraversalError{K::NotEnoughAddresses, {}});
  // Room matters just for a target that has no path yet. With 8 live paths, a round whose targets
  // are all found still starts, but one unknown target makes it fail with MaxPathIdReached.
  const bool needs_room =
      std::any_of(targets.begin(), targets.end(), [&](const SocketAddr& t) { return !paths_.find(t).has_value(); });
  if (needs_room && paths_.live_count() >= kMaxLivePaths)
    return std::unexpected(
        NatTraversalError{K::FailedToEstablishPaths, OpenPathError{OpenPathError::Kind::MaxPathIdReached, {}}});
  round_.start(now, targets, sync_.local(), open_path_check(), path_tags());
  // Runs the timer step now, so that sends already due join this call's actions instead of waiting
  // for the next wake-up.
  round_.on_timeout(now, out);
  return targets;
}

void PathLayer::on_peer_address_changed(Instant now, const SocketAddr& addr, Actions& out) {
  // Without keys seal() could not produce the push, so the change is dropped and not kept for
  // later.
  if (cfg_.mode == LayerMode::ObservedAddressResponder && keys_) observed_responder_.on_peer_address_changed(now, addr, out);
}

// The timer is shared, so a component is also called when another one is due; sync_, for example,
// returns at once if its own deadline is still ahead.
void PathLayer::on_timeout(Instant now, Actions& out) {
  if (!keys_) return;
  switch (cfg_.mode) {
    case LayerMode::Peer:
      paths_.on_timeout(now, out);
      sync_.on_timeout(now, out);
      round_.on_timeout(now, out);
      responder_.on_timeout(now, out);
      break;
    case LayerMode::ObservedAddressClient:
      observed_client_.on_timeout(now, out);
      break;
    case LayerMode::ObservedAddressResponder:
      observed_responder_.on_timeout(now, out);
      break;
    case LayerMode::None:
      break;
  }
}

// Has to cover the same components as on_timeout. One left out here would run late, waiting for
// another's deadline to wake the layer.
std::optional<Instant> PathLayer::next_deadline() const {
  if (!keys_) return std::nullopt;
  switch (cfg_.mode) {
    case LayerMode::Peer:
      return earliest(earliest(paths_.next_deadline(), sync_.next_deadline()),
                      earliest(round_.next_deadline(), responder_.next_deadline()));
    case LayerMode::ObservedAddressClient:
      return observed_client_.next_deadline();
    case LayerMode::ObservedAddressResponder:
      return observed_responder_.next_deadline();
    case LayerMode::None:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel::quic::path
