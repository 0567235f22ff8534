// The client's hole-punch rounds (one active per connection): PUNCH{round, our advertised set} on the carrier at
// 0, 200, 400 and 800 ms until PUNCH_ACK{round}, and the round probes to every target (round_probes.hpp). A newer
// round supersedes the previous one.
#pragma once

#include "quic/path/round_probes.hpp"

namespace quorvel::quic::path {

class PunchRound {
 public:
  explicit PunchRound(rt::Random& random) : probes_(random) {}
  // Starts round previous + 1 with `targets` (already filtered, canonical, ascending).
  void start(Instant now, const std::vector<SocketAddr>& targets, const std::vector<SocketAddr>& advertised,
             std::function<bool(const SocketAddr&)> is_open_path, const TagOf& tag_of = nullptr);
  // The tag of the running round's probes to `target`: a path the peer's probe from there creates takes it.
  std::optional<std::uint32_t> target_tag(Instant now, const SocketAddr& target) const {
    return probes_.target_tag(now, target);
  }
  std::uint32_t round() const { return round_; }
  // The round's window is open (peer-reflexive paths may be created).
  bool running(Instant now) const { return probes_.running(now); }

  void handle_ack(const PunchAck& a);
  std::optional<RoundHit> match_reply(Instant now, const Arrival& a, const ProbeReply& r) {
    return probes_.match(now, a, r);
  }

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  RoundProbes probes_;
  std::uint32_t round_ = 0;
  std::optional<Instant> punch_start_;  // while PUNCH is unacknowledged
  std::size_t punch_sent_ = 0;
  std::vector<SocketAddr> advertised_;
};

}  // namespace quorvel::quic::path
