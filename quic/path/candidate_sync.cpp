/*
 * Keeps our address set and the peer's in step by resending until acknowledged. A local change
 * raises the version and restarts the send schedule; on_timeout then sends the whole set until
 * handle_ack sees that version. An incoming newer set is compared with the last one applied and
 * becomes add and remove events. Changes send nothing themselves, so the caller has to run
 * on_timeout at next_deadline.
 */
#include "quic/path/candidate_sync.hpp"

#include <algorithm>

#include "quic/path/address.hpp"
#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

namespace {
std::vector<SocketAddr> sorted_difference(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b) {
  std::vector<SocketAddr> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), addr_less);
  return out;
}
}  // namespace

// Before activation just the version moves. activate() then finds it above acked_, so two early
// adds go out as one set with version 2.
void CandidateSync::changed(Instant now) {
  ++version_;
  if (active_) {
    schedule_start_ = now;
    sent_ = 0;
  }
}

std::expected<void, NatTraversalError> CandidateSync::add_local(Instant now, const SocketAddr& addr) {
  const SocketAddr c = canonical(addr);
  auto it = std::lower_bound(local_.begin(), local_.end(), c, addr_less);
  if (it != local_.end() && *it == c) return {};
  if (local_.size() >= kMaxCandidates) return std::unexpected(NatTraversalError{NatTraversalError::Kind::LimitReached, {}});
  local_.insert(it, c);
  changed(now);
  return {};
}

void CandidateSync::remove_local(Instant now, const SocketAddr& addr) {
  const SocketAddr c = canonical(addr);
  auto it = std::lower_bound(local_.begin(), local_.end(), c, addr_less);
  if (it == local_.end() || *it != c) return;
  local_.erase(it);
  changed(now);
}

void CandidateSync::activate(Instant now) {
  active_ = true;
  if (version_ > acked_) {
    schedule_start_ = now;
    sent_ = 0;
  }
}

void CandidateSync::handle_candidates(Instant, const CandidatesMsg& m, Actions& out) {
  // The reader already refused sets above 32 and duplicates: those get no ACK.
  if (m.version > remote_version_) {
    std::vector<SocketAddr> incoming;
    for (const auto& a : m.addrs) incoming.push_back(canonical(a));
    // set_difference needs both inputs in addr_less order; remote_ has it from the previous
    // message.
    std::sort(incoming.begin(), incoming.end(), addr_less);
    for (const auto& a : sorted_difference(incoming, remote_)) out.push_back(EmitCandidate{AddressAdded{a}});
    for (const auto& a : sorted_difference(remote_, incoming)) out.push_back(EmitCandidate{AddressRemoved{a}});
    remote_ = std::move(incoming);
    remote_version_ = m.version;
  }
  // Names the version applied, not the one received: 3 arriving after 5 is answered with 5.
  out.push_back(SendOnCarrier{CandidatesAck{remote_version_}});
}

void CandidateSync::handle_ack(const CandidatesAck& a) {
  acked_ = std::max(acked_, a.version);
  // An ack for 3 while version_ is 4 leaves the schedule running.
  if (acked_ >= version_) schedule_start_.reset();
}

std::optional<Instant> CandidateSync::next_deadline() const {
  if (!schedule_start_) return std::nullopt;
  if (sent_ < kCandidateOffsets.size()) return *schedule_start_ + kCandidateOffsets[sent_];
  // With sent_ at 6 this gives 4000 + 8000 = 12000 ms after the start; at 7, 20000 ms.
  return *schedule_start_ + kCandidateOffsets.back() +
         kCandidateRetransmitInterval * static_cast<int>(sent_ - kCandidateOffsets.size() + 1);
}

void CandidateSync::on_timeout(Instant now, Actions& out) {
  auto due = next_deadline();
  if (!due || now < *due) return;
  // One transmission however late the call: the schedule moves on past now.
  out.push_back(SendOnCarrier{CandidatesMsg{version_, local_}});
  // sent_ counts slots passed: a first call at 600 ms sends one message, moves sent_ to 3 and
  // leaves 1000 ms next.
  while (due && *due <= now) {
    ++sent_;
    due = next_deadline();
  }
}

}  // namespace quorvel::quic::path
