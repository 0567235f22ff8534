// The paths of one connection: ids, the cap of live paths, path 0, tombstones, the façade's path calls, and which
// path an on-path control message belongs to (including paths created by a peer's probes and NAT rebinding).
//
// Pure: takes `now`, appends actions, no I/O, no lock of its own (the connection's mutex guards it).
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quic/path/path_machine.hpp"

namespace quorvel::quic::path {

struct PathSetConfig {
  Side side = Side::Client;
  Duration initial_rtt = std::chrono::milliseconds(333);  // stats.rtt of a path before its first sample
  // An IP socket of that family is bound (true: IPv4). Unset: both families.
  std::function<bool(bool ipv4)> can_send_family;
  // Whether the socket knows the relay behind a relay-mapped address (lookup_relay_mapped_addr).
  std::function<bool(const SocketAddr& relay_mapped)> relay_known;
  // Client path 0 is the connection's own (mixed) path: its stats are ngtcp2's connection stats.
  std::function<PathStats()> mixed_path_stats;
};

// What the façade's path(id) shows of one path.
struct PathInfo {
  PathId id;
  SocketAddr remote;
  std::optional<IpAddr> local;
  PathStatus status = PathStatus::Backup;
  PathState state = PathState::Open;
  bool mixed = false;  // client path 0
  PathStats stats;
};

class PathSet {
 public:
  PathSet(PathSetConfig cfg, rt::Random& random);

  // The layer activated (keys in place): the façade's calls work from now on. Client: path 0 = the mixed path to
  // `presented_remote`. Server: path 0 = the first Initial's source, open with its RTT seeded from the handshake,
  // unless `server_path0` is none (a relay source that is not the proven peer: no path 0).
  void activate_client(const SocketAddr& presented_remote);
  void activate_server(Instant now, std::optional<SocketAddr> server_path0, Duration handshake_rtt,
                       std::uint64_t peer_seq, Actions& out);
  bool active() const { return active_; }
  Side side() const { return cfg_.side; }

  // Façade calls. `peer_seq`: the highest peer sequence number authenticated so far.
  std::expected<PathId, OpenPathError> open_path(Instant now, const SocketAddr& remote, std::optional<IpAddr> local,
                                                 PathStatus initial, std::uint64_t peer_seq);
  std::expected<void, ClosePathError> close_path(Instant now, PathId id, std::uint64_t code, Actions& out);
  std::expected<PathStatus, SetPathStatusError> set_path_status(PathId id, PathStatus s, Actions& out);
  std::expected<void, ClosedPath> set_path_max_idle_timeout(Instant now, PathId id, Duration d);
  std::expected<void, ClosedPath> ping_path(Instant now, PathId id);
  void network_change(Instant now, const NetworkChangeHint& hint, Actions& out);

  // Live paths (any state), absent when unknown or abandoned.
  std::optional<PathInfo> path(PathId id) const;
  // Live stats, or the final stats of an abandoned path still among the tombstones; absent for unknown ids.
  std::optional<PathStats> path_stats(PathId id) const;
  // Ids of the open paths other than path 0, ascending: the snapshot a new subscriber first receives.
  std::vector<PathId> open_path_ids() const;
  // Final stats for the close report: every live path and every tombstone.
  std::map<PathId, PathStats> final_stats() const;
  // The open Available path most recently set Available, if any: where QUIC packets go directly.
  std::optional<SocketAddr> carrier() const;
  // A live path to exactly this remote (path form), any local side.
  std::optional<PathId> find(const SocketAddr& remote) const;
  bool is_open_path(const SocketAddr& remote) const;
  std::size_t live_count() const;  // counted against the cap of 8

  // On-path messages. PROBEs are always answered with a PROBE_REPLY of their size; whether a path is created for a
  // new source depends on the side, `round_running` (client: a round's window is open) and the probe's tag.
  // A path created for it takes `new_path_tag` (a running round's tag for that source) when given.
  void handle_probe(Instant now, const Arrival& a, const Probe& p, bool round_running, std::uint64_t peer_seq,
                    Actions& out, std::optional<std::uint32_t> new_path_tag = std::nullopt);
  // The own tag of the live path to `remote`, if there is one.
  std::optional<std::uint32_t> tag_for(const SocketAddr& remote) const;
  void handle_reply(Instant now, const Arrival& a, const ProbeReply& r, Actions& out);
  void handle_status(Instant now, const Arrival& a, const StatusMsg& s, Actions& out);
  void handle_abandon(Instant now, const Arrival& a, const AbandonMsg& m, Actions& out);
  // A round probe to a target was answered from `a.source`: refresh the live path there, or create it Open (within
  // the cap). Returns the path's id, or none when the cap left no room.
  std::optional<PathId> round_reply(Instant now, const Arrival& a, std::uint32_t tag, Duration sample, std::size_t size,
                                    std::uint64_t peer_seq, Actions& out);

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  struct Record {
    std::unique_ptr<PathMachine> machine;
    std::optional<PathId> replaces;  // a live path this one takes over once open (peer NAT rebinding)
    std::uint64_t available_order = 0;
  };
  struct Tombstone {
    PathId id;
    PathStats stats;
  };
  struct PendingAbandon {
    Instant at;
    SocketAddr to;
    std::optional<IpAddr> from;
    std::uint64_t code;
  };
  Record* find_record(const SocketAddr& source, const std::optional<IpAddr>& local);
  PathId create(Instant now, const SocketAddr& remote, std::optional<IpAddr> local, PathStatus status,
                std::uint64_t peer_seq, std::optional<std::uint32_t> tag);
  // After a machine step: a rebinding replacement that opened retires the path it replaces, and abandoned
  // machines become tombstones.
  void settle(Instant now, Actions& out);
  bool is_mixed(PathId id) const { return cfg_.side == Side::Client && id.value == 0 && client_path0_.has_value(); }
  std::optional<PathId> tag_owner(std::uint32_t peer_tag) const;

  PathSetConfig cfg_;
  rt::Random* random_;
  bool active_ = false;
  std::uint32_t next_id_ = 0;
  std::map<PathId, Record> live_;
  std::deque<Tombstone> tombstones_;
  std::vector<PendingAbandon> pending_abandons_;
  struct ClientPath0 {
    SocketAddr remote;
    PathStatus status = PathStatus::Available;
  };
  std::optional<ClientPath0> client_path0_;
  std::uint64_t available_counter_ = 0;
};

}  // namespace quorvel::quic::path
