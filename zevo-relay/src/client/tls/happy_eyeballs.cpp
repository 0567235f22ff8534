/*
 * Turns lookup and connect events into start, abandon and finish actions. A successful connect
 * ends the dial directly; the other events update the state and pass to progress(), which either
 * ends the dial or starts at most one attempt. One timer_ serves two waits: for the preferred
 * family before the first attempt, and the spacing between attempts after it. Once finished_ is
 * set, further events yield no actions.
 */
#include "zevo-relay/src/client/tls/happy_eyeballs.hpp"

namespace zevo::relay {

std::vector<HappyEyeballs::Action> HappyEyeballs::on_address(Instant now, const boost::asio::ip::address& address) {
  if (finished_) return {};
  pending_.push_back(address);
  if (!started_) {
    // With IPv6 preferred, an IPv4 address at 0 ms sets the timer to 50 ms; an IPv6 address at 20
    // ms clears it, so progress() starts that one at once.
    if (address.is_v6() == prefer_ipv6_) {
      timer_.reset();
    } else if (!timer_) {
      timer_ = now + RESOLUTION_DELAY;
    }
  }
  return progress(now);
}

std::vector<HappyEyeballs::Action> HappyEyeballs::on_dns_error(Instant now, DialError error) {
  if (finished_) return {};
  last_error_ = std::move(error);
  return progress(now);
}

std::vector<HappyEyeballs::Action> HappyEyeballs::on_dns_done(Instant now) {
  if (finished_) return {};
  dns_done_ = true;
  // After the first attempt the timer is the spacing, which the end of the lookups must not cut
  // short.
  if (!started_) timer_.reset();
  return progress(now);
}

std::vector<HappyEyeballs::Action> HappyEyeballs::on_attempt_connected(Instant, AttemptId id) {
  if (finished_ || !attempts_.contains(id)) return {};
  finished_ = true;
  attempts_.erase(id);
  timer_.reset();
  return {Finish{id, std::nullopt}};
}

void HappyEyeballs::fail_attempt(AttemptId id, DialError error) {
  attempts_.erase(id);
  last_error_ = std::move(error);
  // Nothing else in flight: the next address need not wait out the spacing.
  if (attempts_.empty()) timer_.reset();
}

std::vector<HappyEyeballs::Action> HappyEyeballs::on_attempt_failed(Instant now, AttemptId id, DialError error) {
  if (finished_ || !attempts_.contains(id)) return {};
  fail_attempt(id, std::move(error));
  return progress(now);
}

std::vector<HappyEyeballs::Action> HappyEyeballs::on_timeout(Instant now) {
  if (finished_) return {};
  std::vector<Action> actions;
  // Ids are gathered first because fail_attempt() erases from the map this loop walks.
  std::vector<AttemptId> expired;
  for (const auto& [id, limit] : attempts_) {
    if (limit <= now) expired.push_back(id);
  }
  if (timer_ && *timer_ <= now) timer_.reset();
  for (auto id : expired) {
    actions.push_back(AbandonAttempt{id});
    fail_attempt(id, DialError::timeout());
  }
  return progress(now, std::move(actions));
}

std::optional<HappyEyeballs::Instant> HappyEyeballs::next_deadline() const {
  if (finished_) return std::nullopt;
  std::optional<Instant> out = timer_;
  for (const auto& [id, limit] : attempts_) {
    if (!out || limit < *out) out = limit;
  }
  return out;
}

std::vector<HappyEyeballs::Action> HappyEyeballs::progress(Instant now, std::vector<Action> actions) {
  if (dns_done_ && pending_.empty() && attempts_.empty()) {
    finished_ = true;
    timer_.reset();
    auto error = last_error_ ? std::move(*last_error_) : DialError::dns(DnsError::no_response());
    actions.push_back(Finish{std::nullopt, std::move(error)});
    return actions;
  }
  if (!timer_ && !pending_.empty()) {
    // Takes the oldest address of the family whose turn it is, else the oldest of the other. The
    // turn flips either way: with IPv6 first but only IPv4 pending, IPv4 is picked and the next
    // turn is IPv4 too.
    auto it = pending_.begin();
    while (it != pending_.end() && it->is_v6() != next_ipv6_) ++it;
    if (it == pending_.end()) it = pending_.begin();
    const auto address = *it;
    pending_.erase(it);
    next_ipv6_ = !next_ipv6_;
    const AttemptId id = next_id_++;
    attempts_.emplace(id, now + DIAL_ATTEMPT_TIMEOUT);
    started_ = true;
    timer_ = now + CONNECTION_ATTEMPT_DELAY;
    actions.push_back(StartAttempt{id, boost::asio::ip::tcp::endpoint(address, port_)});
  }
  return actions;
}

}  // namespace zevo::relay
