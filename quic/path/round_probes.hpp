// The probes of one hole-punch round, on either side: every target gets a PROBE padded to the carried payload at
// 0, 100, 200, 400, 800 and 1600 ms from the round's start; a reply stops that target's probes; the round's window
// closes 3 s after its start and unanswered targets are forgotten (they never were paths).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "quic/path/actions.hpp"
#include "quic/path/constants.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {

using TagOf = std::function<std::optional<std::uint32_t>(const SocketAddr&)>;

struct RoundHit {
  SocketAddr target;       // canonical
  std::uint32_t tag = 0;   // the tag our probes to it carried: the path's tag if it becomes one
  Duration sample{};       // round trip of the answered probe
  std::size_t size = 0;    // its size, proved both ways
};

class RoundProbes {
 public:
  explicit RoundProbes(rt::Random& random) : random_(&random) {}
  // Starts over with `targets` (canonical). `is_open_path` says which need no budget; `tag_of` gives the tag of a
  // live path to a target, which its probes then carry (one tag per path keeps the peer's rebinding check whole).
  void start(Instant now, const std::vector<SocketAddr>& targets, std::function<bool(const SocketAddr&)> is_open_path,
             const TagOf& tag_of = nullptr);
  // The tag this running round's probes to `target` carry.
  std::optional<std::uint32_t> target_tag(Instant now, const SocketAddr& target) const;
  void stop();
  bool running(Instant now) const { return start_ && now < *start_ + kRoundWindow; }

  // A reply that answers one of our round probes (by txid, of the probe's size, inside the window).
  std::optional<RoundHit> match(Instant now, const Arrival& a, const ProbeReply& r);

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  struct Sent {
    std::uint64_t txid;
    Instant at;
  };
  struct Target {
    SocketAddr addr;
    std::uint32_t tag;
    std::size_t next = 0;  // index of the next offset
    bool answered = false;
    std::vector<Sent> sent;
  };
  rt::Random* random_;
  std::optional<Instant> start_;
  std::vector<Target> targets_;
  std::function<bool(const SocketAddr&)> is_open_path_;
};

}  // namespace quorvel::quic::path
