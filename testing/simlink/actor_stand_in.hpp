// A small stand-in for the remote actor, enough to run the path layer end to end before the real one exists:
//   - packets for the mixed address go to every open path and the relay while no path is selected (fan-out), to
//     the selected path afterwards;
//   - selection: the open path with the lowest RTT, re-chosen on every path event and every 5 s; the chosen path
//     is set Available, the one it replaces Backup;
//   - client side: a hole-punch round on each remote candidate event, at most one per 5 s (a later event waits for
//     the spacing); the relay path is opened at start.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/simlink/peer_node.hpp"

namespace quorvel::simlink {

class ActorStandIn {
 public:
  ActorStandIn(Network& net, PeerNode& node);
  ~ActorStandIn();
  ActorStandIn(const ActorStandIn&) = delete;
  ActorStandIn& operator=(const ActorStandIn&) = delete;

  void start();
  // Cancels the actor's timers (the node keeps running until closed).
  void stop();

  std::optional<quic::PathId> selected() const { return selected_; }
  // The remote of the selected path, if any.
  std::optional<SocketAddr> selected_remote() const;
  // When the selected path last changed, and to what.
  struct Selection {
    Instant at;
    std::optional<quic::PathId> id;
    std::optional<SocketAddr> remote;
  };
  const std::vector<Selection>& selections() const { return selections_; }
  const std::vector<Instant>& rounds() const { return rounds_; }
  std::uint64_t fanned_out() const { return fanned_out_; }

 private:
  void send(std::span<const std::byte> bytes);
  void select();
  void request_round();
  void start_round();
  void tick();

  Network* net_;
  PeerNode* node_;
  bool running_ = false;
  std::optional<quic::PathId> selected_;
  std::vector<Selection> selections_;
  std::optional<Instant> last_round_;
  std::optional<Network::TimerId> round_timer_;
  std::optional<Network::TimerId> tick_timer_;
  std::vector<Instant> rounds_;
  std::uint64_t fanned_out_ = 0;
};

}  // namespace quorvel::simlink
