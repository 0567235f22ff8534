// When a granted mapping is renewed and when it is given up. No I/O; the caller brings the time.
//
//   granted(now, lifetime) ──► renew_at = now + lifetime/2
//        ▲                          │ renewal failed: retry at half the time left (at least min_retry),
//        └── renewal succeeded ─────┘ until expires_at = now + lifetime; then expired()
//
// Renewing at half the lifetime is what RFC 6886 section 3.3 and RFC 6887 section 11.2.1 recommend.
#pragma once

#include "rt/clock.hpp"

#include <chrono>
#include <optional>

namespace zevo::portmapper {

class LeaseSchedule {
 public:
  // Our choice: never retry faster than this, so a dead gateway is not hammered.
  static constexpr std::chrono::seconds min_retry{1};

  // A mapping was granted (or renewed) at `now` for `lifetime`.
  void granted(quorvel::rt::Instant now, std::chrono::seconds lifetime);
  // A renewal attempt at `now` failed; the next one is scheduled, unless the lease is over by then.
  void renewal_failed(quorvel::rt::Instant now);
  void clear();

  bool active() const { return expires_at_.has_value(); }
  // When to act next (renew, or give up): none without a lease.
  std::optional<quorvel::rt::Instant> next_deadline() const;
  // The lease ended without a renewal.
  bool expired(quorvel::rt::Instant now) const { return expires_at_ && now >= *expires_at_; }
  std::optional<quorvel::rt::Instant> renew_at() const { return renew_at_; }
  std::optional<quorvel::rt::Instant> expires_at() const { return expires_at_; }

 private:
  std::optional<quorvel::rt::Instant> renew_at_;
  std::optional<quorvel::rt::Instant> expires_at_;
};

}  // namespace zevo::portmapper
