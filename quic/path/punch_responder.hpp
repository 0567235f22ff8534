// The server's side of hole punching: every PUNCH is acknowledged; a new round (at most one acted upon per second,
// so a peer cannot make us probe faster by churning rounds) probes the client's candidates that pass the target
// filter, on the schedule of round_probes.hpp, from receipt; the newest round that came inside that second is probed
// when it has passed.
#pragma once

#include "quic/path/address.hpp"
#include "quic/path/round_probes.hpp"

namespace quorvel::quic::path {

class PunchResponder {
 public:
  explicit PunchResponder(rt::Random& random) : probes_(random) {}
  void handle_punch(Instant now, const PunchMsg& m, const TargetFilter& filter,
                    std::function<bool(const SocketAddr&)> is_open_path, Actions& out, TagOf tag_of = nullptr);
  std::optional<RoundHit> match_reply(Instant now, const Arrival& a, const ProbeReply& r) {
    return probes_.match(now, a, r);
  }
  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  struct Deferred {
    std::vector<SocketAddr> targets;
    std::function<bool(const SocketAddr&)> is_open_path;
    TagOf tag_of;
  };
  void act(Instant now, const std::vector<SocketAddr>& targets, std::function<bool(const SocketAddr&)> is_open_path,
           const TagOf& tag_of, Actions& out);

  RoundProbes probes_;
  std::optional<Deferred> deferred_;  // the newest round that came inside the spacing
  std::uint32_t last_round_ = 0;
  std::optional<Instant> last_acted_;
};

}  // namespace quorvel::quic::path
