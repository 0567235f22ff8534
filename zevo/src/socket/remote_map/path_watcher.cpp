/*
 * Records the open paths of one connection and the selected one, and announces changes in two
 * ways: a broadcast that carries each update and a plain signal that something changed. The
 * selection is stored as a path id, not a pointer, so it survives changes to the entry list.
 * Closing happens once; after it, further close calls do nothing, yet the entries stay readable.
 */
#include "zevo/src/socket/remote_map/path_watcher.hpp"

#include <limits>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::remote_map::remote_state::path_watcher";

// The entry leads where the network path leads: same remote, same local side.
bool entry_is(const PathData& d, const NetworkPath& p) {
  // For an IP path the local address must match too, since the same remote may be reached from two
  // local addresses. Relay and custom paths are compared by their remote side alone.
  if (auto* ip = std::get_if<NetworkPathIp>(&p)) {
    auto* a = std::get_if<SocketAddr>(&d.remote_addr);
    return a && *a == ip->remote && d.source_addr == ip->local;
  }
  if (auto* r = std::get_if<NetworkPathRelay>(&p)) {
    auto* a = std::get_if<TransportsAddrRelay>(&d.remote_addr);
    return a && a->url == r->url && a->endpoint_id == r->endpoint_id;
  }
  auto* a = std::get_if<CustomAddr>(&d.remote_addr);
  return a && *a == std::get<NetworkPathCustom>(p).remote;
}

PathUpdate update_of(PathUpdate::Kind k, const PathData& d, std::optional<qp::PathStats> stats = std::nullopt) {
  return PathUpdate{k, d.path_id, d.remote_addr, d.source_addr, std::move(stats)};
}
}  // namespace

// Zero and negative times give 0. For example 1,999,999 ns gives 1, and anything beyond
// 4,294,967,295 ms gives that maximum instead of wrapping around.
std::uint32_t rtt_millis_saturating(std::chrono::nanoseconds rtt) {
  if (rtt.count() <= 0) return 0;
  const auto ms = static_cast<std::uint64_t>(rtt.count()) / 1'000'000u;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(ms);
}

PathWatcher::PathWatcher()
    : changed_(std::make_shared<quorvel::rt::Notify>()),
      updates_(quorvel::rt::broadcast<PathUpdate>(PATH_UPDATE_CAPACITY).first) {}

void PathWatcher::add_path(PathData d) {
  // Built first, because the entry may be moved into the list below.
  PathUpdate u = update_of(PathUpdate::Kind::Opened, d);
  {
    std::lock_guard lock(mutex_);
    bool replaced = false;
    // A path id occurs once in the list: adding a known id overwrites its entry in place, though
    // Opened is still announced.
    for (auto& e : entries_)
      if (e.path_id == d.path_id) {
        e = d;
        replaced = true;
      }
    if (!replaced) entries_.push_back(std::move(d));
  }
  changed_->notify_waiters();
  (void)updates_.send(std::move(u));
}

void PathWatcher::set_selected(const NetworkPath& selected) {
  std::optional<PathUpdate> u;
  {
    std::lock_guard lock(mutex_);
    const PathData* found = nullptr;
    for (const auto& e : entries_)
      if (entry_is(e, selected)) {
        found = &e;
        break;
      }
    if (!found) {
      selected_.reset();
      return;
    }
    // Selecting the current path again is silent, so subscribers see Selected only when the id
    // changes.
    if (selected_ == found->path_id) return;
    selected_ = found->path_id;
    u = update_of(PathUpdate::Kind::Selected, *found);
  }
  (void)updates_.send(std::move(*u));
  changed_->notify_waiters();
}

void PathWatcher::clear_selected() {
  std::lock_guard lock(mutex_);
  selected_.reset();
}

void PathWatcher::remove_path(PathIdValue id) {
  std::optional<PathData> removed;
  {
    std::lock_guard lock(mutex_);
    // The selection goes together with its entry, so it cannot name a path that is no longer
    // listed.
    if (selected_ == id) selected_.reset();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->path_id == id) {
        removed = std::move(*it);
        entries_.erase(it);
        break;
      }
  }
  if (!removed) return;
  // The statistics are asked of the connection after the lock is released, so the watcher's mutex
  // is not held during a call into the transport. They stay empty if the connection is gone.
  std::optional<qp::PathStats> stats = removed->conn ? removed->conn->path_stats(id) : std::nullopt;
  (void)updates_.send(update_of(PathUpdate::Kind::Closed, *removed, std::move(stats)));
}

// Takes the final statistics from the close event, as the connection may no longer be there to
// ask. A path without statistics is logged and gets no Closed update. The flag is set after the
// updates and before the signal, so a woken reader finds the watcher closed.
void PathWatcher::close_with_stats(const std::map<PathIdValue, qp::PathStats>& stats) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& e : entries_) {
    auto it = stats.find(e.path_id);
    if (it == stats.end()) {
      ZEVO_SOCKET_LOG(socket_log::Level::Warn, TARGET,
                      "Connection close event is missing path stats for path " + std::to_string(e.path_id));
      continue;
    }
    (void)updates_.send(update_of(PathUpdate::Kind::Closed, e, it->second));
  }
  closed_ = true;
  changed_->notify_waiters();
}

// Closes without any per-path updates, for when there are no final statistics to report. If this
// runs first, a later close_with_stats sends nothing.
void PathWatcher::mark_closed() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  changed_->notify_waiters();
}

// Works on a copy so that the transport is queried without the lock. There is no answer when
// nothing is selected, or when the connection or its statistics for that path are gone.
std::optional<SelectedPathInfo> PathWatcher::selected_path_info() const {
  std::vector<PathData> copy;
  std::optional<PathIdValue> sel;
  {
    std::lock_guard lock(mutex_);
    copy = entries_;
    sel = selected_;
  }
  if (!sel || copy.empty()) return std::nullopt;
  for (const auto& e : copy) {
    if (e.path_id != *sel) continue;
    if (!e.conn) return std::nullopt;
    auto stats = e.conn->path_stats(e.path_id);
    if (!stats) return std::nullopt;
    return SelectedPathInfo{rtt_millis_saturating(stats->rtt),
                            std::holds_alternative<TransportsAddrRelay>(e.remote_addr)};
  }
  return std::nullopt;
}

std::vector<PathData> PathWatcher::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<PathIdValue> PathWatcher::selected() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

bool PathWatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace zevo
