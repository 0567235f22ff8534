// Per connection, the record of its open paths and of the one the remote's actor selected, shared between the
// actor (the only writer) and everyone who holds the connection. Readers take copies under the lock and read the
// transport's statistics after letting go of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/notify.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/network_path.hpp"
#include "zevo/src/socket/remote_map/connection_facade.hpp"

namespace zevo {

struct PathData {
  TransportsAddr remote_addr;
  std::optional<IpAddr> source_addr;
  std::shared_ptr<RemoteConnection> conn;  // holds the QUIC connection weakly
  PathIdValue path_id = 0;
};

struct PathUpdate {
  enum class Kind { Opened, Closed, Selected };
  Kind kind = Kind::Opened;
  PathIdValue path_id = 0;
  TransportsAddr remote_addr;
  std::optional<IpAddr> source_addr;
  std::optional<qp::PathStats> stats;  // Closed only
};

// What the application shows of a connection: the selected path's round-trip time and whether it is a relay.
struct SelectedPathInfo {
  std::uint32_t rtt_ms = 0;  // whole milliseconds, saturating at the u32 maximum
  bool is_relay = false;
};

// A round-trip time in whole milliseconds (fractions dropped), saturating at the u32 maximum.
std::uint32_t rtt_millis_saturating(std::chrono::nanoseconds rtt);

inline constexpr std::size_t PATH_UPDATE_CAPACITY = 8;

class PathWatcher {
 public:
  PathWatcher();

  // Writer side (the remote's actor).
  void add_path(PathData d);
  // Selects the entry whose path is `selected`; clears the selection when there is none.
  void set_selected(const NetworkPath& selected);
  void clear_selected();
  void remove_path(PathIdValue id);
  void close_with_stats(const std::map<PathIdValue, qp::PathStats>& stats);
  void mark_closed();

  // Reader side (any thread).
  std::optional<SelectedPathInfo> selected_path_info() const;
  std::vector<PathData> entries() const;
  std::optional<PathIdValue> selected() const;
  bool closed() const;
  quorvel::rt::BroadcastReceiver<PathUpdate> subscribe() const { return updates_.subscribe(); }
  quorvel::rt::Notify& changed() const { return *changed_; }

 private:
  mutable std::mutex mutex_;  // guards entries_, selected_, closed_
  std::vector<PathData> entries_;
  std::optional<PathIdValue> selected_;
  bool closed_ = false;
  std::shared_ptr<quorvel::rt::Notify> changed_;
  quorvel::rt::BroadcastSender<PathUpdate> updates_;
};

}  // namespace zevo
