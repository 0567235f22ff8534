/*
 * Learns our outside address from a relay's reports and, in the other role, produces those
 * reports. The client probes from on_timeout, matches replies by txid, and passes replies and
 * unsolicited pushes through observe(), which emits SetObserved when the address differs. The
 * responder answers probes under a rate limit and repeats an address-change push once from its
 * timer.
 */
#include "quic/path/observed_address.hpp"

#include <algorithm>

#include "quic/path/address.hpp"

namespace quorvel::quic::path {

void ObservedAddressClient::activate(Instant now, const SocketAddr& relay) {
  relay_ = relay;
  start_ = now;
  initial_sent_ = 0;
}

void ObservedAddressClient::network_change(Instant) {
  if (start_) probe_now_ = true;
}

void ObservedAddressClient::observe(std::uint64_t seq, const SocketAddr& addr, Actions& out) {
  // A delayed report must not take back a newer one.
  if (seq < applied_seq_) return;
  // Advances even when the address is unchanged: after 9 repeats A, a delayed 8 naming B is still
  // refused.
  applied_seq_ = seq;
  if (current_ == addr) return;
  current_ = addr;
  out.push_back(SetObserved{addr});
}

void ObservedAddressClient::handle_reply(Instant, const Arrival& a, const ProbeReply& r, Actions& out) {
  auto it = std::find(txids_.begin(), txids_.end(), r.txid);
  // A second reply to the same probe also ends here, as the first one removed its txid.
  if (it == txids_.end()) return;
  txids_.erase(it);
  answered_ = true;
  if (r.observed) observe(a.seq, *r.observed, out);
}

void ObservedAddressClient::handle_observed(Instant, const Arrival& a, const ObservedMsg& m, Actions& out) {
  observe(a.seq, m.addr, out);
}

std::optional<Instant> ObservedAddressClient::next_deadline() const {
  if (!start_) return std::nullopt;
  // start_ already lies in the past, so the probe is due at once.
  if (probe_now_) return *start_;
  if (!answered_ && initial_sent_ < kObservedProbeOffsets.size()) return *start_ + kObservedProbeOffsets[initial_sent_];
  // Reached after the first reply, or once the five initial slots are spent without one.
  if (last_probe_) return *last_probe_ + kObservedRefresh;
  return std::nullopt;
}

void ObservedAddressClient::on_timeout(Instant now, Actions& out) {
  auto due = next_deadline();
  if (!due || now < *due) return;
  probe_now_ = false;
  // One probe stands for all missed slots: at 600 ms initial_sent_ goes from 0 to 3, leaving 1000
  // ms next.
  while (!answered_ && initial_sent_ < kObservedProbeOffsets.size() && now >= *start_ + kObservedProbeOffsets[initial_sent_])
    ++initial_sent_;
  const std::uint64_t txid = random_->next_u64();
  txids_.push_back(txid);
  // With a ninth probe the oldest txid is forgotten, and a late reply to it no longer counts.
  if (txids_.size() > kMaxOutstandingProbes) txids_.erase(txids_.begin());
  last_probe_ = now;
  out.push_back(SendOnPath{relay_, std::nullopt, Probe{txid, 0, 0}, kMinProbePacket, false});
}

void ObservedAddressResponder::handle_probe(Instant now, const Arrival& a, const Probe& p, Actions& out) {
  while (!replies_.empty() && now - replies_.front() >= std::chrono::seconds(1)) replies_.pop_front();
  // An eleventh probe within a second gets no answer and is not recorded, so it does not prolong
  // the limit.
  if (replies_.size() >= kObservedResponderRatePerSecond) return;
  replies_.push_back(now);
  out.push_back(SendOnPath{a.source, a.local_ip, ProbeReply{p.txid, canonical(a.source)}, a.size, false});
}

void ObservedAddressResponder::on_peer_address_changed(Instant now, const SocketAddr& addr, Actions& out) {
  out.push_back(SendOnPath{addr, std::nullopt, ObservedMsg{canonical(addr)}, 0, false});
  pushes_.push_back({now + kObservedPushRepeat, addr});
}

void ObservedAddressResponder::on_timeout(Instant now, Actions& out) {
  for (auto it = pushes_.begin(); it != pushes_.end();) {
    if (it->at <= now) {
      out.push_back(SendOnPath{it->addr, std::nullopt, ObservedMsg{canonical(it->addr)}, 0, false});
      it = pushes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Instant> ObservedAddressResponder::next_deadline() const {
  std::optional<Instant> d;
  for (const auto& p : pushes_) d = earliest(d, p.at);
  return d;
}

}  // namespace quorvel::quic::path
