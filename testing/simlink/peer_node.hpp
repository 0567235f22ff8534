// One side of a peer connection on the simulated network: a PathLayer driven the way the connection core drives it
// (seal and send its actions, apply the probe budgets, route carrier messages, publish events, one timer at
// next_deadline), plus a stand-in for the connection's QUIC packets: numbered datagrams routed exactly like QUIC
// packets (the Available path when there is one, else the mixed address, whose packets go to the remote actor).
//
// Single-threaded: everything runs inside the network's events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quic/connection.hpp"
#include "quic/path/path_layer.hpp"
#include "quic/path/probe_budget.hpp"
#include "testing/simlink/network.hpp"

namespace quorvel::simlink {

struct PeerConfig {
  quic::Side side = quic::Side::Client;
  EndpointId self = 0;
  EndpointId peer = 0;
  quic::path::PathSecret secret{};  // equal on both sides, as the TLS exporter makes it
  Duration handshake_rtt = std::chrono::milliseconds(100);  // server: seeds path 0's RTT
};

// The numbered datagrams of the QUIC stand-in: what arrived, and how often.
struct AppReceipts {
  std::map<std::uint64_t, std::uint32_t> copies;  // sequence number → copies that reached the socket
  std::vector<std::pair<Instant, std::uint64_t>> arrivals;  // every copy, in arrival order
  std::uint64_t distinct() const { return copies.size(); }
  std::uint64_t duplicates() const;
};

class PeerNode {
 public:
  PeerNode(Network& net, std::shared_ptr<SimSocket> socket, PeerConfig cfg);
  ~PeerNode();
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  // Handshake done: keys in place. The client's mixed path is the peer's endpoint-mapped address; the server's
  // first Initial came through the relay.
  void activate();
  // The connection closes: the layer stops and the timer is cancelled.
  void close();

  // ---- the façade, each call carrying out its actions ----
  std::expected<quic::PathId, quic::OpenPathError> open_path(const SocketAddr& remote, quic::PathStatus initial);
  std::expected<quic::PathStatus, quic::SetPathStatusError> set_path_status(quic::PathId id, quic::PathStatus s);
  std::expected<void, quic::ClosePathError> close_path(quic::PathId id, std::uint64_t code);
  std::expected<void, quic::ClosedPath> set_path_max_idle_timeout(quic::PathId id, Duration d);
  std::expected<void, quic::NatTraversalError> add_local_candidate(const SocketAddr& a);
  std::expected<void, quic::NatTraversalError> remove_local_candidate(const SocketAddr& a);
  std::expected<std::vector<SocketAddr>, quic::NatTraversalError> start_nat_traversal_round();
  void network_change(const quic::NetworkChangeHint& hint);
  const quic::path::PathLayer& layer() const { return layer_; }

  // ---- the QUIC stand-in ----
  // Sends datagram `seq` of `size` bytes (at least 9) like a QUIC packet of the connection.
  void send_app(std::uint64_t seq, std::size_t size);
  const AppReceipts& receipts() const { return receipts_; }
  // Sends raw bytes on one network path (the actor's fan-out and selected-path sends).
  void send_raw(const SocketAddr& to, std::span<const std::byte> bytes);

  // Packets for the mixed address go here (the remote actor).
  std::function<void(std::span<const std::byte>)> to_mixed;
  std::function<void(const quic::PathEvent&)> on_path_event;
  std::function<void(const quic::CandidateEvent&)> on_candidate_event;

  struct TimedEvent {
    Instant at;
    quic::PathEvent event;
  };
  const std::vector<TimedEvent>& path_events() const { return events_; }
  std::vector<std::string> event_log() const;  // "+1.250s Established(PathId(1))" relative to the network start

  // Bytes of control packets sent to each destination IP (network form), and the drops by reason.
  const std::map<IpAddr, std::uint64_t>& control_bytes_to() const { return control_bytes_to_; }
  const std::map<std::string, std::uint64_t>& drops() const { return drops_; }
  std::uint64_t budget_refusals() const { return budget_refusals_; }
  EndpointId self() const { return cfg_.self; }
  EndpointId peer() const { return cfg_.peer; }
  quic::Side side() const { return cfg_.side; }
  SimSocket& socket() { return *socket_; }

 private:
  void receive(const quic::RecvMeta& meta, std::span<const std::byte> data);
  void carry_out(quic::path::Actions& actions);
  void send_quic_like(std::span<const std::byte> bytes);
  void rearm();

  Network* net_;
  std::shared_ptr<SimSocket> socket_;
  PeerConfig cfg_;
  rt::SeededRandom random_;
  quic::path::PathLayer layer_;
  quic::path::DestinationLimiter limiter_;
  std::optional<Network::TimerId> timer_;
  std::optional<Instant> armed_;
  bool closed_ = false;
  std::vector<TimedEvent> events_;
  AppReceipts receipts_;
  std::map<IpAddr, std::uint64_t> control_bytes_to_;
  std::map<std::string, std::uint64_t> drops_;
  std::uint64_t budget_refusals_ = 0;
};

}  // namespace quorvel::simlink
