// One network path of a connection: validation, keep-alives, size re-checks, idle time-out, RTT, status.
//
//        open_path │ round reply │ probe from a new source
//                  ▼
//            ┌─────────────┐  no qualifying reply by start + 5 s          ┌─────────────────────────────┐
//            │ Validating  │ ───────────────────────────────────────────▶ │ Abandoned(ValidationFailed) │
//            └─────┬───────┘                                              └─────────────────────────────┘
//   authenticated  │ reply of the probe's size
//                  ▼
//      ┌────────────────────────────┐
//      │ Open { Available | Backup } │── size re-check fails ───────▶ Abandoned(ValidationFailed)
//      └──┬───────┬───────┬─────────┘── network change, path unusable ▶ Abandoned(UnusableAfterNetworkChange)
//         │       │       └─ peer ABANDON ──────────────────────────▶ Abandoned(RemoteAbandoned{code})
//         │       └─ close ─────────────────────────────────────────▶ Abandoned(ApplicationClosed{code})
//         └─ nothing authenticated heard for the idle time-out ─────▶ Abandoned(TimedOut)
//
// Abandoned is terminal; the step that enters it emits Abandoned and then Discarded (final stats).
// Pure: takes `now`, appends actions, no I/O, no lock (the connection's mutex guards it).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "quic/connection.hpp"
#include "quic/path/actions.hpp"
#include "quic/path/address.hpp"
#include "quic/path/constants.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {

struct PathMachineConfig {
  PathId id;
  SocketAddr remote;                // path form (IPv4 as ::ffff:)
  std::optional<IpAddr> local;      // only when open_path was given one
  PathKind kind = PathKind::Direct;
  Side side = Side::Client;
  PathStatus status = PathStatus::Backup;
  std::uint32_t tag = 0;            // our tag of this path, carried in every PROBE
  std::uint64_t peer_seq_at_open = 0;  // highest peer sequence number seen when the path was created
  Duration initial_rtt{};           // stats.rtt before the first sample
};

enum class PathState { Validating, Open, Abandoned };

class PathMachine {
 public:
  // Starts validating at `now`; the first probe goes out at the first on_timeout.
  PathMachine(const PathMachineConfig& cfg, Instant now, rt::Random& random);

  // Validating → Open without a probe of our own: a round probe's reply (sample, size) already proved the path.
  // `emit_established`: false only for the server's path 0, which exists from the start.
  void open_now(Instant now, std::optional<Duration> rtt_sample, std::size_t verified_size, bool emit_established,
                Actions& out);
  // Server path 0: take the handshake RTT as the first sample (so the selector can pick the path at once) and
  // send one keep-alive at the next on_timeout.
  void seed_rtt(Duration rtt);

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

  // Authenticated messages that arrived on this path. A PROBE is answered by the caller, not here.
  void handle_probe(Instant now, const Arrival& a, const Probe& p);
  // True when the reply matched one of our outstanding probes (whatever came of it).
  bool handle_reply(Instant now, const Arrival& a, const ProbeReply& r, Actions& out);
  // A reply to a round probe of ours that went to this path's remote (the round keeps its own txids).
  void handle_round_reply(Instant now, const Arrival& a, Duration sample, std::size_t size, Actions& out);
  void handle_status(Instant now, const Arrival& a, const StatusMsg& s, Actions& out);
  void handle_abandon(Instant now, const Arrival& a, const AbandonMsg& m, Actions& out);

  // Sends one ABANDON{code} now and abandons with ApplicationClosed{code}. The caller repeats the ABANDON.
  void close(Instant now, std::uint64_t code, Actions& out);
  // Returns the previous status; a change sends STATUS on an open path.
  PathStatus set_status(PathStatus s, Actions& out);
  // Sets the idle time-out, restarts the idle timer from now, keep-alive interval = min(5 s, d / 3).
  void set_idle_timeout(Instant now, Duration d);
  // The next due probe (validation or keep-alive) goes out at the next on_timeout.
  void ping(Instant now);
  // Abandons with UnusableAfterNetworkChange when the hint says the path cannot survive the change.
  void network_change(Instant now, const NetworkChangeHint& hint, Actions& out);
  // The peer's NAT moved this path to another source, whose path has just opened.
  void retire_rebound(Actions& out) {
    if (live()) abandon({PathAbandonReason::Kind::UnusableAfterNetworkChange, 0}, out);
  }

  PathId id() const { return cfg_.id; }
  PathState state() const { return state_; }
  bool live() const { return state_ != PathState::Abandoned; }
  const SocketAddr& remote() const { return cfg_.remote; }
  const std::optional<IpAddr>& local() const { return cfg_.local; }
  PathKind kind() const { return cfg_.kind; }
  PathStatus status() const { return cfg_.status; }
  std::uint32_t tag() const { return cfg_.tag; }
  std::optional<std::uint32_t> peer_tag() const { return peer_tag_; }
  const PathStats& stats() const { return stats_; }
  Duration keep_alive_interval() const { return keep_alive_; }
  std::size_t validation_size() const { return cfg_.kind == PathKind::Relay ? kMinProbePacket : kCarriedUdpPayload; }

 private:
  enum class Purpose { Validation, KeepAlive, Recheck };
  struct Outstanding {
    std::uint64_t txid;
    Instant sent;
    std::size_t size;
    Purpose purpose;
  };
  void send_probe(Instant now, Purpose purpose, Actions& out);
  void expire_outstanding(Instant now);
  void sample(Duration s);
  void heard(Instant now, const Arrival& a);
  void become_open(Instant now, bool emit_established, Actions& out);
  void abandon(PathAbandonReason reason, Actions& out);
  void send_status(Actions& out);
  Instant keep_alive_due() const;
  Instant idle_due() const;
  Instant recheck_due() const;
  std::uint32_t rtt_hint_us() const;

  PathMachineConfig cfg_;
  rt::Random* random_;
  PathState state_ = PathState::Validating;
  PathStats stats_;
  bool have_sample_ = false;

  Instant start_;
  std::size_t validation_sent_ = 0;
  std::optional<Instant> last_probe_sent_;
  std::optional<Instant> last_peer_probe_;
  Instant last_heard_;
  std::optional<IpAddr> last_local_ip_;
  Duration idle_timeout_ = kDefaultIdleTimeout;
  Duration keep_alive_ = kMaxKeepAliveInterval;
  bool ping_pending_ = false;
  bool keep_alive_now_ = false;  // server path 0: one keep-alive at once
  std::optional<Instant> fast_reprobe_at_;
  std::optional<std::uint64_t> fast_reprobe_txid_;
  Instant next_recheck_;
  std::optional<Instant> recheck_start_;
  std::size_t recheck_sent_ = 0;
  std::vector<Outstanding> outstanding_;

  std::uint32_t status_seq_ = 1;
  std::uint32_t peer_status_seq_ = 0;
  std::optional<PathStatus> pending_remote_status_;  // heard while validating; reported after Established
  std::optional<std::uint32_t> peer_tag_;
  std::optional<SocketAddr> last_observed_;
};

}  // namespace quorvel::quic::path
