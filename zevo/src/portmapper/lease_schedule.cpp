#include "zevo/src/portmapper/lease_schedule.hpp"

#include <algorithm>

namespace zevo::portmapper {

void LeaseSchedule::granted(quorvel::rt::Instant now, std::chrono::seconds lifetime) {
  expires_at_ = now + lifetime;
  renew_at_ = now + lifetime / 2;
}

void LeaseSchedule::renewal_failed(quorvel::rt::Instant now) {
  if (!expires_at_) return;
  const auto left = *expires_at_ - now;
  const auto wait = std::max<quorvel::rt::Duration>(left / 2, min_retry);
  // Past the end there is nothing to renew: the next deadline is the end itself.
  renew_at_ = now + wait < *expires_at_ ? std::optional(now + wait) : std::nullopt;
}

void LeaseSchedule::clear() {
  renew_at_.reset();
  expires_at_.reset();
}

std::optional<quorvel::rt::Instant> LeaseSchedule::next_deadline() const {
  if (!expires_at_) return std::nullopt;
  return renew_at_ ? std::min(*renew_at_, *expires_at_) : *expires_at_;
}

}  // namespace zevo::portmapper
