/*
 * Owns the path machines of one connection, hands calls and messages to the right one, and decides
 * when a probe or reply creates a new path. Incoming messages are matched by source address in
 * path form, application calls by id. Machines only mark themselves abandoned; settle later moves
 * them from live_ to tombstones_, so a step that can open or end a path is followed by it. The
 * client's path 0 has no machine: it lives in client_path0_ and is handled apart.
 */
#include "quic/path/path_set.hpp"

#include <algorithm>
#include <set>

namespace quorvel::quic::path {

PathSet::PathSet(PathSetConfig cfg, rt::Random& random) : cfg_(std::move(cfg)), random_(&random) {}

void PathSet::activate_client(const SocketAddr& presented_remote) {
  // Until one of the activate calls has run, open_path, close_path and set_path_status answer
  // MultipathNotNegotiated.
  active_ = true;
  client_path0_ = ClientPath0{presented_remote, PathStatus::Available};
  next_id_ = 1;
}

void PathSet::activate_server(Instant now, std::optional<SocketAddr> server_path0, Duration handshake_rtt,
                              std::uint64_t peer_seq, Actions& out) {
  active_ = true;
  next_id_ = 1;  // path 0 is taken even when it does not exist: ids are never reused
  if (!server_path0) return;
  const SocketAddr remote = path_form(*server_path0);
  const auto kind = path_kind(remote);
  if (!kind) return;
  PathMachineConfig mc{PathId{0}, remote, std::nullopt, *kind, cfg_.side, PathStatus::Backup, random_->next_u32(),
                       peer_seq, cfg_.initial_rtt};
  auto m = std::make_unique<PathMachine>(mc, now, *random_);
  // Path 0 skips validation and reports no Established. It passes size 0 and no sample because
  // nothing was measured by a probe; the handshake RTT comes in through seed_rtt.
  m->open_now(now, std::nullopt, 0, false, out);
  m->seed_rtt(handshake_rtt);
  live_.emplace(PathId{0}, Record{std::move(m), std::nullopt, 0});
}

std::size_t PathSet::live_count() const {
  // A path being replaced does not count while its replacement validates: with path 3 open and
  // path 4 validating in its place, live_ holds two and the count is 1. A set is used because two
  // replacements may name the same old path, which must be subtracted once.
  std::set<PathId> replaced;
  for (const auto& [id, r] : live_)
    if (r.replaces && r.machine->state() == PathState::Validating && live_.contains(*r.replaces))
      replaced.insert(*r.replaces);
  return live_.size() + (client_path0_ ? 1 : 0) - replaced.size();
}

std::optional<PathId> PathSet::find(const SocketAddr& remote) const {
  const SocketAddr r = path_form(remote);
  for (const auto& [id, rec] : live_)
    if (rec.machine->remote() == r) return id;
  return std::nullopt;
}

bool PathSet::is_open_path(const SocketAddr& remote) const {
  const SocketAddr r = path_form(remote);
  return std::any_of(live_.begin(), live_.end(), [&](const auto& e) {
    return e.second.machine->remote() == r && e.second.machine->state() == PathState::Open;
  });
}

// Prefers the path whose local address also matches, and otherwise takes the first one found with
// this remote. The pointer is good until that record is erased, which settle can do.
PathSet::Record* PathSet::find_record(const SocketAddr& source, const std::optional<IpAddr>& local) {
  const SocketAddr s = path_form(source);
  Record* any = nullptr;
  for (auto& [id, rec] : live_) {
    if (rec.machine->remote() != s) continue;
    if (rec.machine->local() && local && *rec.machine->local() == *local) return &rec;
    if (!any) any = &rec;
  }
  return any;
}

std::optional<PathId> PathSet::tag_owner(std::uint32_t peer_tag) const {
  // A machine that has not yet received a PROBE has an empty peer tag, which equals no number.
  for (const auto& [id, rec] : live_)
    if (rec.machine->peer_tag() == peer_tag) return id;
  return std::nullopt;
}

// The remote must be in path form and have a path kind, since the kind is dereferenced unchecked.
// The cap is not tested here either; both are up to the caller.
PathId PathSet::create(Instant now, const SocketAddr& remote, std::optional<IpAddr> local, PathStatus status,
                       std::uint64_t peer_seq, std::optional<std::uint32_t> tag) {
  const PathId id{next_id_++};
  PathMachineConfig mc{id, remote, local, *path_kind(remote), cfg_.side, status, tag.value_or(random_->next_u32()),
                       peer_seq, cfg_.initial_rtt};
  live_.emplace(id, Record{std::make_unique<PathMachine>(mc, now, *random_), std::nullopt, 0});
  return id;
}

std::expected<PathId, OpenPathError> PathSet::open_path(Instant now, const SocketAddr& remote_in,
                                                         std::optional<IpAddr> local, PathStatus initial,
                                                         std::uint64_t peer_seq) {
  using K = OpenPathError::Kind;
  if (!active_) return std::unexpected(OpenPathError{K::MultipathNotNegotiated, {}});
  const SocketAddr remote = path_form(remote_in);
  const auto invalid = std::unexpected(OpenPathError{K::InvalidRemoteAddress, remote_in});
  // The checks go from the address itself to what this endpoint can reach: a relay must be known,
  // and a direct address must be of a family we can send, where such a callback is set.
  if (is_unsendable(remote)) return invalid;
  const auto kind = path_kind(remote);
  if (!kind) return invalid;
  if (*kind == PathKind::Relay && (!cfg_.relay_known || !cfg_.relay_known(remote))) return invalid;
  if (*kind == PathKind::Direct && cfg_.can_send_family && !cfg_.can_send_family(is_ipv4(remote))) return invalid;
  // Comes before the side and cap checks, so asking again for an existing path returns its id even
  // on the server or when the set is full. The existing path keeps its status; `initial` is
  // ignored. The same remote with another local address is a different path.
  for (const auto& [id, rec] : live_)
    if (rec.machine->remote() == remote && rec.machine->local() == local) return id;
  if (cfg_.side == Side::Server) return std::unexpected(OpenPathError{K::ServerSideNotAllowed, {}});
  if (live_count() >= kMaxLivePaths) return std::unexpected(OpenPathError{K::MaxPathIdReached, {}});
  const PathId id = create(now, remote, local, initial, peer_seq, std::nullopt);
  // The order number is given while the path still validates, so its rank in carrier follows the
  // call and not the moment it opens.
  if (initial == PathStatus::Available) live_.at(id).available_order = ++available_counter_;
  return id;
}

std::expected<void, ClosePathError> PathSet::close_path(Instant now, PathId id, std::uint64_t code, Actions& out) {
  if (!active_) return std::unexpected(ClosePathError{ClosePathError::Kind::MultipathNotNegotiated});
  // The client's path 0 cannot be closed.
  if (is_mixed(id)) return std::unexpected(ClosePathError{ClosePathError::Kind::LastOpenPath});
  auto it = live_.find(id);
  if (it == live_.end()) return std::unexpected(ClosePathError{ClosePathError::Kind::ClosedPath});
  const auto& m = *it->second.machine;
  // The repeat is kept here with its own copy of the addresses, because settle erases the machine
  // below. on_timeout sends it once kAbandonRepeat has passed.
  pending_abandons_.push_back({now + kAbandonRepeat, m.remote(), m.local(), code});
  it->second.machine->close(now, code, out);
  settle(now, out);
  return {};
}

std::expected<PathStatus, SetPathStatusError> PathSet::set_path_status(PathId id, PathStatus s, Actions& out) {
  if (!active_) return std::unexpected(SetPathStatusError{SetPathStatusError::Kind::MultipathNotNegotiated});
  // No machine and no STATUS message: only the stored value changes, and the old one is returned.
  if (is_mixed(id)) return std::exchange(client_path0_->status, s);
  auto it = live_.find(id);
  if (it == live_.end()) return std::unexpected(SetPathStatusError{SetPathStatusError::Kind::ClosedPath});
  const PathStatus prev = it->second.machine->set_status(s, out);
  // Only a change to Available moves a path to the front. Setting Available again leaves the order
  // as it is.
  if (s == PathStatus::Available && prev != PathStatus::Available) it->second.available_order = ++available_counter_;
  return prev;
}

std::expected<void, ClosedPath> PathSet::set_path_max_idle_timeout(Instant now, PathId id, Duration d) {
  if (is_mixed(id)) return {};
  auto it = live_.find(id);
  if (it == live_.end()) return std::unexpected(ClosedPath{});
  it->second.machine->set_idle_timeout(now, d);
  return {};
}

std::expected<void, ClosedPath> PathSet::ping_path(Instant now, PathId id) {
  if (is_mixed(id)) return {};
  auto it = live_.find(id);
  if (it == live_.end()) return std::unexpected(ClosedPath{});
  it->second.machine->ping(now);
  return {};
}

void PathSet::network_change(Instant now, const NetworkChangeHint& hint, Actions& out) {
  // The machines only change state in this loop; erasing is left to settle so that the iteration
  // stays valid.
  for (auto& [id, rec] : live_) rec.machine->network_change(now, hint, out);
  settle(now, out);
}

std::optional<PathInfo> PathSet::path(PathId id) const {
  if (is_mixed(id)) {
    return PathInfo{id, client_path0_->remote, std::nullopt, client_path0_->status, PathState::Open, true,
                    cfg_.mixed_path_stats ? cfg_.mixed_path_stats() : PathStats{}};
  }
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  const auto& m = *it->second.machine;
  return PathInfo{id, m.remote(), m.local(), m.status(), m.state(), false, m.stats()};
}

std::optional<PathStats> PathSet::path_stats(PathId id) const {
  if (auto p = path(id)) return p->stats;
  // Closed paths can still be asked for, until newer ones push them out of the limited tombstone
  // list.
  for (const auto& t : tombstones_)
    if (t.id == id) return t.stats;
  return std::nullopt;
}

std::vector<PathId> PathSet::open_path_ids() const {
  std::vector<PathId> ids;
  // Path 0 is left out even when it is a live machine on the server.
  for (const auto& [id, rec] : live_)
    if (id.value != 0 && rec.machine->state() == PathState::Open) ids.push_back(id);
  return ids;
}

std::map<PathId, PathStats> PathSet::final_stats() const {
  std::map<PathId, PathStats> out;
  for (const auto& t : tombstones_) out[t.id] = t.stats;
  if (client_path0_) out[PathId{0}] = cfg_.mixed_path_stats ? cfg_.mixed_path_stats() : PathStats{};
  // Ids are not reused, so live entries and tombstones do not overwrite each other.
  for (const auto& [id, rec] : live_) out[id] = rec.machine->stats();
  return out;
}

std::optional<SocketAddr> PathSet::carrier() const {
  // The open path that became Available last wins. If path 1 has order 1 and path 2 has order 2,
  // path 2 carries; once it is set to Backup, path 1 does again. Empty means no such path, and
  // client_path0_ is not considered.
  const Record* best = nullptr;
  for (const auto& [id, rec] : live_) {
    if (rec.machine->state() != PathState::Open || rec.machine->status() != PathStatus::Available) continue;
    if (!best || rec.available_order > best->available_order) best = &rec;
  }
  if (!best) return std::nullopt;
  return best->machine->remote();
}

std::optional<std::uint32_t> PathSet::tag_for(const SocketAddr& remote) const {
  const SocketAddr r = path_form(remote);
  for (const auto& [id, rec] : live_)
    if (id.value != 0 && rec.machine->remote() == r) return rec.machine->tag();
  return std::nullopt;
}

void PathSet::handle_probe(Instant now, const Arrival& a, const Probe& p, bool round_running, std::uint64_t peer_seq,
                           Actions& out, std::optional<std::uint32_t> new_path_tag) {
  // Every authenticated probe is answered, the same size (a padded probe checks both directions for that size).
  const auto kind = path_kind(a.source);
  std::optional<SocketAddr> observed;
  if (kind == PathKind::Direct) observed = canonical(a.source);
  // Queued before any decision about paths, so a source that gets no path is answered too. The
  // observed address is filled in for direct sources only.
  out.push_back(SendOnPath{a.source, a.local_ip, ProbeReply{p.txid, observed}, a.size, false});
  if (!kind) return;
  if (Record* rec = find_record(a.source, a.local_ip)) {
    const PathId id = rec->machine->id();
    std::optional<PathId> owner;
    // Not tag_owner, because this path may itself hold the tag from an earlier probe and would
    // then hide the other owner.
    for (const auto& [other, r] : live_)
      if (other != id && r.machine->peer_tag() == p.path_tag) owner = other;
    rec->machine->handle_probe(now, a, p);
    // Another path's tag from this source: the peer's NAT moved that path here, where a round probe (with a tag of
    // its own) had already made our path. The old one goes as if this path had been created for it.
    if (owner && !rec->replaces) {
      rec->replaces = owner;
      // If this path is already open the old one is retired now; if it still validates, replaces
      // stays set and a later settle does it.
      settle(now, out);
    }
    return;
  }
  const auto owner = tag_owner(p.path_tag);
  // The server accepts any probing source, but the client creates a path only during a round or
  // when the tag belongs to a path it knows.
  const bool create_path = cfg_.side == Side::Server || round_running || owner.has_value();
  // A replacement may take the cap's last place: the path it replaces stops counting while it validates.
  if (!create_path || (live_count() >= kMaxLivePaths && !owner)) return;
  const PathId id = create(now, path_form(a.source), std::nullopt, PathStatus::Backup, peer_seq, new_path_tag);
  auto& rec = live_.at(id);
  // Must be set before the path opens, or settle would find nothing to retire and both paths would
  // remain.
  rec.replaces = owner;
  rec.machine->handle_probe(now, a, p);
  // Probe back at once: the peer's probe proved the source is there.
  rec.machine->on_timeout(now, out);
}

void PathSet::handle_reply(Instant now, const Arrival& a, const ProbeReply& r, Actions& out) {
  if (Record* rec = find_record(a.source, a.local_ip)) rec->machine->handle_reply(now, a, r, out);
  // This reply may have opened a replacement, and the path it replaces has to go in the same step.
  settle(now, out);
}

void PathSet::handle_status(Instant now, const Arrival& a, const StatusMsg& s, Actions& out) {
  // No settle here, as a STATUS neither opens nor ends a path.
  if (Record* rec = find_record(a.source, a.local_ip)) rec->machine->handle_status(now, a, s, out);
}

void PathSet::handle_abandon(Instant now, const Arrival& a, const AbandonMsg& m, Actions& out) {
  if (Record* rec = find_record(a.source, a.local_ip)) rec->machine->handle_abandon(now, a, m, out);
  settle(now, out);
}

std::optional<PathId> PathSet::round_reply(Instant now, const Arrival& a, std::uint32_t tag, Duration sample,
                                           std::size_t size, std::uint64_t peer_seq, Actions& out) {
  if (!path_kind(a.source)) return std::nullopt;
  if (Record* rec = find_record(a.source, a.local_ip)) {
    const PathId id = rec->machine->id();
    rec->machine->handle_round_reply(now, a, sample, size, out);
    settle(now, out);
    return id;
  }
  // Unlike in handle_probe there is no exception for replacements, as a round reply names no old
  // path.
  if (live_count() >= kMaxLivePaths) return std::nullopt;
  const PathId id = create(now, path_form(a.source), std::nullopt, PathStatus::Backup, peer_seq, tag);
  // The reply has already proved the path, so it opens at once with the round's tag and sample. A
  // new record replaces nothing, so there is nothing to settle.
  live_.at(id).machine->open_now(now, sample, size, true, out);
  return id;
}

void PathSet::settle(Instant, Actions& out) {
  // Retiring comes before the sweep, so a path retired here is moved to the tombstones in the same
  // call.
  for (auto& [id, rec] : live_) {
    if (!rec.replaces || rec.machine->state() != PathState::Open) continue;
    // Cleared even if the old path has already gone, so a replacement acts once.
    const PathId old = *std::exchange(rec.replaces, std::nullopt);
    auto it = live_.find(old);
    if (it == live_.end()) continue;
    // After the replacement's Established, so the actor's reselection already sees it.
    it->second.machine->retire_rebound(out);
  }
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.machine->live()) {
      ++it;
      continue;
    }
    // The stats are copied before the erase destroys the machine. When the list is over its limit
    // the oldest entry is dropped.
    tombstones_.push_back({it->first, it->second.machine->stats()});
    if (tombstones_.size() > kMaxTombstones) tombstones_.pop_front();
    it = live_.erase(it);
  }
}

void PathSet::on_timeout(Instant now, Actions& out) {
  for (auto& [id, rec] : live_) rec.machine->on_timeout(now, out);
  for (auto it = pending_abandons_.begin(); it != pending_abandons_.end();) {
    if (it->at <= now) {
      // Each repeat is sent once and then removed. It goes out although the path's machine no
      // longer exists.
      out.push_back(SendOnPath{it->to, it->from, AbandonMsg{it->code}, 0, false});
      it = pending_abandons_.erase(it);
    } else {
      ++it;
    }
  }
  settle(now, out);
}

std::optional<Instant> PathSet::next_deadline() const {
  std::optional<Instant> d;
  for (const auto& [id, rec] : live_) d = earliest(d, rec.machine->next_deadline());
  // Waiting repeats keep a deadline alive even when no path is left; without this the last ABANDON
  // might not be repeated.
  for (const auto& p : pending_abandons_) d = earliest(d, p.at);
  return d;
}

}  // namespace quorvel::quic::path
