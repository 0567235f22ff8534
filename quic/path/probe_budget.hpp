// Caps on probes to destinations that have not proven they want them.
//
// ProbeBucket: per connection, a token bucket for probes to destinations that are not open paths of it, so one
// peer's candidate lists cannot make us send much. DestinationLimiter: endpoint-wide, packets to a prefix (IPv4 /32,
// IPv6 /64) that has never answered with an authenticated packet, so all our connections together cannot be turned
// against a third party. Neither takes a lock: the first lives under the connection's mutex, the second needs one
// of its own (a leaf lock) where the endpoint keeps it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "quic/path/constants.hpp"
#include "quic/socket.hpp"
#include "rt/clock.hpp"

namespace quorvel::quic::path {

using rt::Duration;
using rt::Instant;

class ProbeBucket {
 public:
  explicit ProbeBucket(Instant now, std::size_t burst = kProbeBucketBurst,
                       std::size_t refill_per_second = kProbeBucketRefillPerSecond);
  // Takes one token if there is one; false means: skip this probe (as if lost).
  bool try_take(Instant now);

 private:
  void refill(Instant now);
  std::size_t burst_;
  std::size_t refill_per_second_;
  std::uint64_t milli_tokens_;  // tokens × 1000, so a refill of 32/s has no rounding drift
  Instant last_;
};

class DestinationLimiter {
 public:
  // Whether one more packet may go to `dest` now; counts it when it may.
  bool try_send(Instant now, const IpAddr& dest);
  // An authenticated packet came from `source`: its prefix is uncapped for the next 60 s.
  void on_authenticated(Instant now, const IpAddr& source);
  // Number of prefixes tracked (for tests and metrics).
  std::size_t tracked() const { return prefixes_.size(); }

 private:
  using Prefix = std::array<std::uint8_t, 9>;  // family byte, then /32 or /64 bytes
  static Prefix prefix_of(const IpAddr& ip);
  struct Entry {
    std::deque<Instant> sent;                  // send times within the last window, oldest first
    std::optional<Instant> lifted_until;
  };
  void prune(Instant now);
  std::map<Prefix, Entry> prefixes_;
  std::optional<Instant> last_prune_;
};

}  // namespace quorvel::quic::path
