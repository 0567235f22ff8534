// The path table of one remote: every transport address at which it has been seen, where each came from, what
// became of the paths to it, and the resolve requests that wait until the remote is reachable.
//
//   Untried --opened--> Open --last path abandoned--> Inactive{since} --opened--> Open
//   Untried --last path abandoned--> Unusable --opened--> Open
#pragma once

#include <expected>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/remote_map/address_lookup.hpp"

namespace zevo {

struct AddrSource {
  enum class Kind { ConnectRequest, Lookup, OpenedPath };
  Kind kind = Kind::ConnectRequest;
  std::string provenance;  // Lookup only
  static AddrSource connect_request() { return {Kind::ConnectRequest, {}}; }
  static AddrSource lookup(std::string p) { return {Kind::Lookup, std::move(p)}; }
  static AddrSource opened_path() { return {Kind::OpenedPath, {}}; }
  friend bool operator==(const AddrSource&, const AddrSource&) = default;
};

struct AddrStatus {
  enum class Kind { Untried, Open, Inactive, Unusable };
  Kind kind = Kind::Untried;
  quorvel::rt::Instant since{};  // Inactive only
};

struct PathState {
  std::vector<std::pair<AddrSource, quorvel::rt::Instant>> sources;
  AddrStatus status;
  void record_source(const AddrSource& s, quorvel::rt::Instant now);
};

using ResolveResult = std::optional<AddressLookupError>;  // none: success
using ResolveReplyFn = std::function<void(ResolveResult)>;

// Our choice: enough for every address a remote may report, few enough to scan on every datagram.
inline constexpr std::size_t MAX_NON_RELAY_PATHS = 30;
inline constexpr std::size_t MAX_INACTIVE_REMOVED = 10;

class RemotePathState {
 public:
  explicit RemotePathState(std::shared_ptr<SocketMetrics> metrics) : metrics_(std::move(metrics)) {}

  using Entry = std::pair<TransportsAddr, PathState>;
  const std::vector<Entry>& paths() const { return paths_; }
  bool empty() const { return paths_.empty(); }
  const PathState* find(const TransportsAddr& a) const;
  // The entry of `a`, a new Untried one when absent.
  PathState& path_entry(const TransportsAddr& a);

  // A path to `a` opened: counts it, makes the entry Open with the source OpenedPath, answers the waiting resolve
  // requests and prunes.
  void add_open_path(const TransportsAddr& a, quorvel::rt::Instant now);
  // The last path of a connection to `a` was abandoned.
  void mark_path_abandoned(const TransportsAddr& a, quorvel::rt::Instant now);
  // Merges addressing information (IPv4-mapped addresses made canonical, relay URLs keyed with `remote`).
  void add_addressing_info(const std::vector<TransportsAddr>& addrs, const EndpointId& remote,
                           const AddrSource& source, quorvel::rt::Instant now);
  void prune_paths();

  // Queues a reply while the table is empty; answers at once otherwise.
  void resolve_or_queue(ResolveReplyFn reply);
  void resolve_pending_requests(const ResolveResult& result);
  std::size_t pending_resolves() const { return pending_resolves_.size(); }

 private:
  std::deque<ResolveReplyFn> pending_resolves_;
  std::vector<Entry> paths_;
  std::shared_ptr<SocketMetrics> metrics_;
};

// "Ip(1.2.3.4:5)", "Relay(https://r.example/, 0123456789)", "Custom(7_0a0b)"; lists in square brackets.
std::string transports_addr_text(const TransportsAddr& a);

}  // namespace zevo
