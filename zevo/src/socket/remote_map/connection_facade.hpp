// What a remote's actor uses of one QUIC connection: a narrow interface over the connection's path-layer calls,
// so that the actor can be driven against a scripted connection on virtual time.
//
// An object of this interface never keeps the QUIC connection alive: `alive()` is the upgrade of a weak handle,
// and every call on a connection that has gone fails as the transport fails it for a closed connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "quic/path/types.hpp"
#include "zevo/src/socket/biased_rtt_path_selector.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace quorvel::quic {
class Connection;
}

namespace zevo {

namespace qp = quorvel::quic;

// The transport's stable id of a connection object; equal for all handles of one connection.
using ConnId = std::uint64_t;
using PathIdValue = std::uint32_t;

// One path of a connection: where it leads as the transport sees it (mapped addresses for relay and custom paths,
// IPv4 possibly in its IPv4-mapped form) and the local IP it was opened with, if any.
struct FacadePath {
  SocketAddr remote;
  std::optional<IpAddr> local_ip;
};

struct ConnCloseReport {
  std::string error;  // the connection error's diagnostic form
  std::map<PathIdValue, qp::PathStats> path_stats;
};

using PathEventItem = std::variant<qp::PathEvent, qp::Lagged>;
using CandidateEventItem = std::variant<qp::CandidateEvent, qp::Lagged>;

// One connection's event subscriptions, taken once when the connection is adopted. Every `next_*` call returns at
// once: an item, or nothing while none is ready. `ended` means that stream has nothing more to give. The wake
// function given at subscription is called (from any thread) whenever one of them may have become ready.
class ConnSubscription {
 public:
  virtual ~ConnSubscription() = default;
  struct Ended {};
  virtual std::optional<std::variant<PathEventItem, Ended>> next_path_event() = 0;
  virtual std::optional<std::variant<CandidateEventItem, Ended>> next_candidate_event() = 0;
  // The close report, once the connection has closed (once).
  virtual std::optional<ConnCloseReport> take_close_report() = 0;
};

class RemoteConnection : public PathRttSource {
 public:
  virtual bool alive() const = 0;
  virtual ConnId conn_id() const = 0;
  virtual bool is_client() const = 0;
  // Absent when the connection has no such (open) path.
  virtual std::optional<FacadePath> path(PathIdValue id) const = 0;
  // Live statistics, or the final ones of a path already discarded; absent when unknown.
  virtual std::optional<qp::PathStats> path_stats(PathIdValue id) const = 0;
  std::optional<std::chrono::nanoseconds> path_rtt(std::uint32_t id) const override {
    if (!alive()) return std::nullopt;
    auto s = path_stats(id);
    if (!s) return std::nullopt;
    return s->rtt;
  }
  virtual std::expected<PathIdValue, qp::OpenPathError> open_path(const SocketAddr& remote,
                                                                  std::optional<IpAddr> local,
                                                                  qp::PathStatus initial) = 0;
  virtual std::expected<void, qp::ClosePathError> close_path(PathIdValue id, std::uint64_t error_code) = 0;
  virtual std::expected<qp::PathStatus, qp::SetPathStatusError> set_path_status(PathIdValue id,
                                                                                qp::PathStatus status) = 0;
  virtual std::expected<void, qp::ClosedPath> set_path_max_idle_timeout(PathIdValue id,
                                                                        std::chrono::nanoseconds d) = 0;
  virtual std::expected<void, qp::ClosedPath> ping_path(PathIdValue id) = 0;

  virtual std::expected<std::vector<SocketAddr>, qp::NatTraversalError> local_candidates() const = 0;
  virtual std::expected<void, qp::NatTraversalError> add_local_candidate(const SocketAddr& a) = 0;
  virtual std::expected<void, qp::NatTraversalError> remove_local_candidate(const SocketAddr& a) = 0;
  virtual std::expected<std::vector<SocketAddr>, qp::NatTraversalError> remote_candidates() const = 0;
  // The remote addresses the round probes.
  virtual std::expected<std::vector<SocketAddr>, qp::NatTraversalError> start_nat_traversal_round() = 0;

  virtual std::unique_ptr<ConnSubscription> subscribe(std::function<void()> wake) = 0;
};

// The adapter over a real QUIC connection; it keeps only a weak handle. Its subscriptions run small followers on
// `executor` that end with the subscription or the connection.
std::shared_ptr<RemoteConnection> remote_connection_of(const quorvel::quic::Connection& conn,
                                                       boost::asio::any_io_executor executor);

}  // namespace zevo
