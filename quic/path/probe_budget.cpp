/*
 * Two limits on outgoing probes: a token bucket that refills with elapsed time, and a per-prefix
 * sliding window of send times. Both work lazily from the `now` passed in, so no timer is needed.
 * In the limiter, sending and authentication meet in one map entry per prefix: sends fill its
 * history, and an authenticated packet empties it and lifts the cap for a while.
 */
#include "quic/path/probe_budget.hpp"

#include <algorithm>

namespace quorvel::quic::path {

ProbeBucket::ProbeBucket(Instant now, std::size_t burst, std::size_t refill_per_second)
    : burst_(burst), refill_per_second_(refill_per_second), milli_tokens_(burst * 1000), last_(now) {}

void ProbeBucket::refill(Instant now) {
  // A `now` behind last_ would give a negative difference, which the unsigned cast below would
  // turn into a huge refill.
  if (now <= last_) return;
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
  // 1000 milli-tokens per token; refill_per_second tokens per 10^6 µs.
  const auto add = static_cast<std::uint64_t>(elapsed_us) * refill_per_second_ / 1000;
  // At 32 tokens per second, 31 µs gives 992 / 1000 = 0, while 32 µs gives 1 milli-token.
  if (add == 0) return;  // keep last_ so small steps accumulate
  milli_tokens_ = std::min<std::uint64_t>(burst_ * 1000, milli_tokens_ + add);
  last_ = now;
}

bool ProbeBucket::try_take(Instant now) {
  refill(now);
  if (milli_tokens_ < 1000) return false;
  milli_tokens_ -= 1000;
  return true;
}

// An IPv4-mapped IPv6 address gets the same key as its plain IPv4 form, so the two share one cap.
// Unused trailing bytes stay zero, which keeps keys comparable.
DestinationLimiter::Prefix DestinationLimiter::prefix_of(const IpAddr& ip) {
  Prefix p{};
  if (ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped())) {
    const auto v4 = ip.is_v4() ? ip.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    const auto b = v4.to_bytes();
    p[0] = 4;
    std::copy(b.begin(), b.end(), p.begin() + 1);
  } else {
    const auto b = ip.to_v6().to_bytes();
    p[0] = 6;
    std::copy(b.begin(), b.begin() + 8, p.begin() + 1);
  }
  return p;
}

void DestinationLimiter::prune(Instant now) {
  // Amortised: at most once per window, drop prefixes with nothing to remember.
  if (last_prune_ && now - *last_prune_ < kPrefixCapWindow) return;
  last_prune_ = now;
  for (auto it = prefixes_.begin(); it != prefixes_.end();) {
    auto& e = it->second;
    while (!e.sent.empty() && now - e.sent.front() >= kPrefixCapWindow) e.sent.pop_front();
    if (e.lifted_until && *e.lifted_until <= now) e.lifted_until.reset();
    // Tested after both expiries above, so an entry goes once it would behave like a newly created
    // one.
    if (e.sent.empty() && !e.lifted_until)
      it = prefixes_.erase(it);
    else
      ++it;
  }
}

bool DestinationLimiter::try_send(Instant now, const IpAddr& dest) {
  prune(now);
  auto& e = prefixes_[prefix_of(dest)];
  // Sends during the lift are not recorded, so the prefix starts with an empty history when it
  // ends.
  if (e.lifted_until && now < *e.lifted_until) return true;
  while (!e.sent.empty() && now - e.sent.front() >= kPrefixCapWindow) e.sent.pop_front();
  // A refused attempt is not recorded and so does not prolong the refusal.
  if (e.sent.size() >= kPrefixPacketCap) return false;
  e.sent.push_back(now);
  return true;
}

void DestinationLimiter::on_authenticated(Instant now, const IpAddr& source) {
  auto& e = prefixes_[prefix_of(source)];
  e.lifted_until = now + kPrefixCapLift;
  e.sent.clear();
}

}  // namespace quorvel::quic::path
