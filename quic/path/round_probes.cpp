/*
 * Runs one round of probes over a list of targets, driven by the caller's clock. on_timeout sends
 * what is due and records each transaction id with its send time; match looks replies up in those
 * records. Once the window closes, replies no longer match, and the next on_timeout drops the
 * targets.
 */
#include "quic/path/round_probes.hpp"

#include <algorithm>

#include "quic/path/address.hpp"
#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

void RoundProbes::start(Instant now, const std::vector<SocketAddr>& targets,
                        std::function<bool(const SocketAddr&)> is_open_path, const TagOf& tag_of) {
  start_ = now;
  is_open_path_ = std::move(is_open_path);
  targets_.clear();
  for (const auto& t : targets) {
    std::optional<std::uint32_t> tag;
    if (tag_of) tag = tag_of(t);
    targets_.push_back(Target{canonical(t), tag ? *tag : random_->next_u32(), 0, false, {}});
  }
}

std::optional<std::uint32_t> RoundProbes::target_tag(Instant now, const SocketAddr& target) const {
  if (!running(now)) return std::nullopt;
  const SocketAddr c = canonical(target);
  for (const auto& t : targets_)
    if (t.addr == c) return t.tag;
  return std::nullopt;
}

void RoundProbes::stop() {
  start_.reset();
  targets_.clear();
}

std::optional<RoundHit> RoundProbes::match(Instant now, const Arrival& a, const ProbeReply& r) {
  if (!running(now)) return std::nullopt;
  for (auto& t : targets_) {
    auto it = std::find_if(t.sent.begin(), t.sent.end(), [&](const Sent& s) { return s.txid == r.txid; });
    if (it == t.sent.end()) continue;
    // A reply of another size leaves the target unanswered, so its remaining probes still go out.
    if (a.size != kCarriedUdpPayload) return std::nullopt;  // the reply must prove the size both ways
    t.answered = true;
    // Each probe has its own txid and send time, so a reply to an earlier probe still gives a true
    // round trip.
    return RoundHit{t.addr, t.tag, now - it->at, a.size};
  }
  return std::nullopt;
}

void RoundProbes::on_timeout(Instant now, Actions& out) {
  if (!start_) return;
  if (now >= *start_ + kRoundWindow) {
    stop();
    return;
  }
  for (auto& t : targets_) {
    if (t.answered) continue;
    bool sent = false;
    while (t.next < kRoundProbeOffsets.size() && now >= *start_ + kRoundProbeOffsets[t.next]) {
      ++t.next;
      if (sent) continue;
      sent = true;
      const std::uint64_t txid = random_->next_u64();
      t.sent.push_back({txid, now});
      // Asked at each send, so a path that opens or closes during the round changes the flag of
      // later probes.
      const bool open = is_open_path_ && is_open_path_(t.addr);
      out.push_back(SendOnPath{path_form(t.addr), std::nullopt, Probe{txid, t.tag, 0}, kCarriedUdpPayload, !open});
    }
  }
}

std::optional<Instant> RoundProbes::next_deadline() const {
  if (!start_) return std::nullopt;
  // The window's end stays a deadline even when each target is answered, so that on_timeout gets
  // to clear the round.
  std::optional<Instant> d = *start_ + kRoundWindow;
  for (const auto& t : targets_)
    if (!t.answered && t.next < kRoundProbeOffsets.size()) d = earliest(d, *start_ + kRoundProbeOffsets[t.next]);
  return d;
}

}  // namespace quorvel::quic::path
