/*
 * Keeps the table of one remote's addresses and the resolve requests waiting for it to be filled.
 * Addresses arrive from lookups and connect requests or from paths that opened; both routes merge
 * into one entry per address, answer the waiting requests and then prune. Abandoning a path only
 * changes the status of its entry, which decides what a later prune may drop. There is no lock
 * here, so callers must not use one table from several threads at once.
 */
#include "zevo/src/socket/remote_map/path_state.hpp"

#include <algorithm>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::remote_map::remote_state::path_state";

bool is_relay(const TransportsAddr& a) { return std::holds_alternative<TransportsAddrRelay>(a); }

// Chooses the counter by the variant's index, so the cases depend on the order of alternatives in
// TransportsAddr. Without metrics nothing is counted.
void count(SocketMetrics* m, const TransportsAddr& a, bool added) {
  if (!m) return;
  switch (a.index()) {
    case 0: (added ? m->transport_ip_paths_added : m->transport_ip_paths_removed).inc(); break;
    case 1: (added ? m->transport_relay_paths_added : m->transport_relay_paths_removed).inc(); break;
    default: (added ? m->transport_custom_paths_added : m->transport_custom_paths_removed).inc(); break;
  }
}
}  // namespace

std::string LookupServiceError::long_form() const {
  std::string s = message;
  for (const auto& c : causes) s += ": " + c;
  return s;
}

std::string NoResults::message() const {
  std::string s = "All address lookup services failed or produced no results";
  for (const auto& e : errors) s += "\n    " + e.long_form();
  return s;
}

std::string remote_lookup_error_text(const RemoteLookupError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

// Keeps one timestamp per source, the latest. Two lookups with different provenance are different
// sources and get an entry each.
void PathState::record_source(const AddrSource& s, quorvel::rt::Instant now) {
  for (auto& [src, when] : sources)
    if (src == s) {
      when = now;
      return;
    }
  sources.emplace_back(s, now);
}

const PathState* RemotePathState::find(const TransportsAddr& a) const {
  for (const auto& [k, v] : paths_)
    if (transport_addr_eq(k, a)) return &v;
  return nullptr;
}

// The returned reference points into a vector: adding another address or pruning invalidates it,
// so finish with it before doing either.
PathState& RemotePathState::path_entry(const TransportsAddr& a) {
  for (auto& [k, v] : paths_)
    if (transport_addr_eq(k, a)) return v;
  paths_.emplace_back(a, PathState{});
  return paths_.back().second;
}

void RemotePathState::add_open_path(const TransportsAddr& a, quorvel::rt::Instant now) {
  count(metrics_.get(), a, true);
  PathState& e = path_entry(a);
  e.status = AddrStatus{AddrStatus::Kind::Open, {}};
  e.record_source(AddrSource::opened_path(), now);
  resolve_pending_requests(std::nullopt);
  prune_paths();
}

// Only an entry that was Open counts as a removed path. An address that never opened becomes
// Unusable, while one that is already Inactive gets a fresh time and so is pruned later. An
// unknown address is ignored.
void RemotePathState::mark_path_abandoned(const TransportsAddr& a, quorvel::rt::Instant now) {
  for (auto& [k, v] : paths_) {
    if (!transport_addr_eq(k, a)) continue;
    switch (v.status.kind) {
      case AddrStatus::Kind::Untried:
      case AddrStatus::Kind::Unusable: v.status = AddrStatus{AddrStatus::Kind::Unusable, {}}; break;
      case AddrStatus::Kind::Open:
        v.status = AddrStatus{AddrStatus::Kind::Inactive, now};
        count(metrics_.get(), k, false);
        break;
      case AddrStatus::Kind::Inactive: v.status = AddrStatus{AddrStatus::Kind::Inactive, now}; break;
    }
    return;
  }
}

void RemotePathState::add_addressing_info(const std::vector<TransportsAddr>& addrs, const EndpointId& remote,
                                          const AddrSource& source, quorvel::rt::Instant now) {
  const bool was_empty = paths_.empty();
  for (const auto& a : addrs) {
    // The key is normalised on a copy before the search, so that two spellings of one address
    // share an entry instead of filling the table twice.
    TransportsAddr key = a;
    if (auto* ip = std::get_if<SocketAddr>(&key)) *ip = to_canonical(*ip);
    if (auto* r = std::get_if<TransportsAddrRelay>(&key)) r->endpoint_id = remote;
    path_entry(key).record_source(source, now);
  }
  ZEVO_SOCKET_LOG(socket_log::Level::Trace, TARGET, "added addressing information");
  // Requests wait only while the table is empty, so they need an answer only when this call added
  // its first entry.
  if (was_empty && !paths_.empty()) resolve_pending_requests(std::nullopt);
  prune_paths();
}

// Does nothing below 30 non-relay entries. From there on it drops the Unusable ones and up to ten
// Inactive ones; relay, Open and Untried entries stay, so the table can remain above the limit.
void RemotePathState::prune_paths() {
  std::size_t non_relay = 0;
  for (const auto& [k, v] : paths_)
    if (!is_relay(k)) ++non_relay;
  if (non_relay < MAX_NON_RELAY_PATHS) return;

  std::vector<std::pair<std::size_t, quorvel::rt::Instant>> inactive;
  std::vector<std::size_t> unusable;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const auto& [k, v] = paths_[i];
    if (is_relay(k)) continue;
    if (v.status.kind == AddrStatus::Kind::Inactive) inactive.emplace_back(i, v.status.since);
    if (v.status.kind == AddrStatus::Kind::Unusable) unusable.push_back(i);
  }
  // A table of nothing but unusable addresses keeps some of them: they are all the remote has.
  if (unusable.size() == paths_.size()) unusable.resize(unusable.size() - MAX_NON_RELAY_PATHS);
  // Newest first, so the tail holds the oldest. With 12 inactive entries, positions 2 to 11 are
  // removed and the two most recent stay.
  std::stable_sort(inactive.begin(), inactive.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Removals are marked by index and carried out in one pass at the end, which keeps the collected
  // indices valid and the survivors in order. In a table of 35 entries, all Unusable, only the
  // first five are marked and 30 remain.
  std::vector<bool> remove(paths_.size(), false);
  for (auto i : unusable) remove[i] = true;
  const std::size_t oldest = std::min(MAX_INACTIVE_REMOVED, inactive.size());
  for (std::size_t j = inactive.size() - oldest; j < inactive.size(); ++j) remove[inactive[j].first] = true;
  std::vector<Entry> kept;
  kept.reserve(paths_.size());
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (!remove[i]) kept.push_back(std::move(paths_[i]));
  paths_ = std::move(kept);
}

void RemotePathState::resolve_or_queue(ResolveReplyFn reply) {
  if (!paths_.empty()) {
    if (reply) reply(std::nullopt);
    return;
  }
  pending_resolves_.push_back(std::move(reply));
}

// A table with entries means success for every waiting request, even if a lookup reported an
// error. With an empty table they get that error, or NoResults when none was given.
void RemotePathState::resolve_pending_requests(const ResolveResult& result) {
  if (pending_resolves_.empty()) return;
  ResolveResult reply;
  if (paths_.empty()) reply = result ? *result : RemoteLookupError{NoResults{}};
  // The queue is emptied before the first callback runs, so a reply that queues a new request
  // cannot disturb this loop.
  auto queued = std::move(pending_resolves_);
  pending_resolves_.clear();
  for (auto& r : queued)
    if (r) r(reply);
}

std::string transports_addr_text(const TransportsAddr& a) {
  if (auto* ip = std::get_if<SocketAddr>(&a)) return "Ip(" + ip->to_string() + ")";
  if (auto* r = std::get_if<TransportsAddrRelay>(&a))
    return "Relay(" + relay_url_text(r->url) + ", " + r->endpoint_id.fmt_short() + ")";
  return "Custom(" + std::get<CustomAddr>(a).to_string() + ")";
}

}  // namespace zevo
