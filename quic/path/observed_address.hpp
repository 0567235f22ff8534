// Our address as a relay sees it, over a plain connection to that relay, in our own control packets.
//
// Client: PROBE (72 bytes) to the relay at 0, 250, 500, 1000, 2000 ms until the first PROBE_REPLY, then one every
// 25 s and one at once after a network change; a reply or OBSERVED push with a new address sets the watchable.
// Responder: answers each PROBE with the source it saw (at most 10 replies per second per connection), and pushes
// OBSERVED twice (now, +250 ms) when the client's address changed under the connection.
//
// Pure: takes `now`, appends actions, no I/O, no lock of its own.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "quic/path/actions.hpp"
#include "quic/path/constants.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {

class ObservedAddressClient {
 public:
  explicit ObservedAddressClient(rt::Random& random) : random_(&random) {}
  // Starts probing `relay` (the connection's remote address).
  void activate(Instant now, const SocketAddr& relay);
  void network_change(Instant now);

  void handle_reply(Instant now, const Arrival& a, const ProbeReply& r, Actions& out);
  void handle_observed(Instant now, const Arrival& a, const ObservedMsg& m, Actions& out);

  const std::optional<SocketAddr>& current() const { return current_; }

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  void observe(std::uint64_t seq, const SocketAddr& addr, Actions& out);
  SocketAddr relay_;
  rt::Random* random_;
  std::optional<Instant> start_;
  std::size_t initial_sent_ = 0;
  bool answered_ = false;
  std::optional<Instant> last_probe_;
  bool probe_now_ = false;
  std::vector<std::uint64_t> txids_;  // outstanding, newest last
  std::optional<SocketAddr> current_;
  std::uint64_t applied_seq_ = 0;
};

class ObservedAddressResponder {
 public:
  void handle_probe(Instant now, const Arrival& a, const Probe& p, Actions& out);
  // The connection's peer address changed (ngtcp2 validated a new path to it).
  void on_peer_address_changed(Instant now, const SocketAddr& addr, Actions& out);

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  std::deque<Instant> replies_;  // within the last second
  struct Push {
    Instant at;
    SocketAddr addr;
  };
  std::vector<Push> pushes_;
};

}  // namespace quorvel::quic::path
