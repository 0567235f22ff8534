/*
 * Decides when a link change is handed on: at once when there is a default route, else after
 * retries at growing intervals. No timer runs here: the caller passes in the time and calls
 * on_deadline when deadline() is reached.
 */
#include "zevo/src/socket/no_route_retry.hpp"

#include <algorithm>

namespace zevo {

NoRouteRetry::Step NoRouteRetry::on_link_change(quorvel::rt::Instant now, bool is_major, bool has_route) {
  if (has_route) {
    deadline_.reset();
    return Step{Step::Kind::HandOn, is_major};
  }
  if (!deadline_) {
    deadline_ = now + FIRST_INTERVAL;
    interval_ = FIRST_INTERVAL;
    start_ = now;
    pending_major_ = is_major;
  } else {
    pending_major_ = pending_major_ || is_major;
  }
  return Step{};
}

NoRouteRetry::Step NoRouteRetry::on_deadline(quorvel::rt::Instant now, bool has_route) {
  if (!deadline_) return Step{};
  const auto elapsed = now - start_;
  if (has_route || elapsed >= GIVE_UP_AFTER) {
    deadline_.reset();
    return Step{Step::Kind::HandOn, pending_major_};
  }
  // Filled before the doubling, so it reports the interval just ended. With punctual calls the
  // deadlines fall 100, 300, 700, 1500, 2500, 3500, 4500 and 5500 ms after arming; the last one
  // gives up.
  Step step{Step::Kind::Retry, false, interval_, elapsed};
  interval_ = std::min<quorvel::rt::Duration>(interval_ * 2, MAX_INTERVAL);
  deadline_ = now + interval_;
  return step;
}

}  // namespace zevo
