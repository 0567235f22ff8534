/*
 * Runs one path from the `now` values and messages passed in, and appends what has to be sent or
 * reported to `out`. on_timeout does whatever is due and next_deadline says when to call it again,
 * so a timer added to one must be added to the other. send_probe records each probe in
 * outstanding_; a matching reply, expiry, eviction or the end of the path takes it out again and
 * counts it in stats_. On an open path heard pushes the idle timer back, while a validating path
 * gets past that stage through become_open.
 */
#include "quic/path/path_machine.hpp"

#include "quic/deadline_queue.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::quic::path {

namespace {
Duration abs_diff(Duration a, Duration b) { return a > b ? a - b : b - a; }
// An idle time-out of 9 s gives a keep-alive every 3 s, so several can be lost before the path
// times out; 30 s would give 10 s and is held to the maximum.
Duration keep_alive_for(Duration idle) { return std::min<Duration>(kMaxKeepAliveInterval, idle / 3); }
}  // namespace

PathMachine::PathMachine(const PathMachineConfig& cfg, Instant now, rt::Random& random)
    : cfg_(cfg), random_(&random), start_(now), last_heard_(now), next_recheck_(now + kSizeRecheckInterval) {
  stats_.rtt = cfg.initial_rtt;
}

void PathMachine::seed_rtt(Duration rtt) {
  sample(rtt);
  keep_alive_now_ = true;
}

std::uint32_t PathMachine::rtt_hint_us() const {
  // Zero tells the peer there is no measurement yet, and handle_probe ignores it. A real RTT below
  // one microsecond is therefore sent as 1, and one too large for the field is capped instead of
  // wrapping.
  if (!have_sample_) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(stats_.rtt).count();
  if (us <= 0) return 1;
  return us > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(us);
}

void PathMachine::send_probe(Instant now, Purpose purpose, Actions& out) {
  // Keep-alives are small; validation and re-check probes have the size the path must prove, which
  // for a relay is also the small one.
  const std::size_t size = purpose == Purpose::KeepAlive ? kMinProbePacket : validation_size();
  const std::uint64_t txid = random_->next_u64();
  if (outstanding_.size() >= kMaxOutstandingProbes) {
    // The oldest has had its chance; counting it lost keeps probes_sent = replies + lost + outstanding.
    ++stats_.probes_lost;
    outstanding_.erase(outstanding_.begin());
  }
  // Appending keeps outstanding_ in send order. The eviction above and next_deadline both rely on
  // the front being the oldest probe.
  outstanding_.push_back({txid, now, size, purpose});
  ++stats_.probes_sent;
  last_probe_sent_ = now;
  out.push_back(SendOnPath{cfg_.remote, cfg_.local, Probe{txid, cfg_.tag, rtt_hint_us()}, size,
                           state_ != PathState::Open});
  if (purpose == Purpose::KeepAlive) {
    fast_reprobe_txid_ = txid;
    // With an RTT of 100 ms the re-probe is due 300 ms after the keep-alive, unless
    // kMinFastReprobe is longer. Each new keep-alive replaces the txid and time of the one before.
    fast_reprobe_at_ = now + std::max<Duration>(3 * stats_.rtt, kMinFastReprobe);
  }
}

void PathMachine::expire_outstanding(Instant now) {
  // Strictly older: a probe of exactly kProbeLossAge is still outstanding. handle_reply draws the
  // same line, and next_deadline adds one tick to match.
  auto old = [&](const Outstanding& o) { return now - o.sent > kProbeLossAge; };
  const auto lost = std::count_if(outstanding_.begin(), outstanding_.end(), old);
  stats_.probes_lost += static_cast<std::uint64_t>(lost);
  std::erase_if(outstanding_, old);
}

void PathMachine::sample(Duration s) {
  stats_.latest_rtt = s;
  if (!have_sample_) {
    have_sample_ = true;
    stats_.rtt = s;
    // The first sample has no average to differ from, so half of it stands in as the variation.
    stats_.rtt_var = s / 2;
    stats_.min_rtt = s;
    return;
  }
  // The variation must be updated before the average, as it measures the distance from the old
  // one. With rtt 100 ms and rtt_var 50 ms, a sample of 140 ms gives rtt_var (150 + 40) / 4 = 47.5
  // ms and then rtt (700 + 140) / 8 = 105 ms.
  stats_.rtt_var = (3 * stats_.rtt_var + abs_diff(stats_.rtt, s)) / 4;
  stats_.rtt = (7 * stats_.rtt + s) / 8;
  stats_.min_rtt = std::min(stats_.min_rtt, s);
}

void PathMachine::heard(Instant now, const Arrival& a) {
  // While validating, traffic does not extend anything: the give-up time counts from start_, and
  // become_open starts the idle timer.
  if (state_ != PathState::Open) return;
  last_heard_ = now;
  last_local_ip_ = a.local_ip;
}

// On the shared grid (at most one step early), so that the keep-alives of all paths go out in one wake.
Instant PathMachine::keep_alive_due() const {
  if (keep_alive_now_) return Instant::min();
  // Counts from our own last probe, whatever its purpose, so a re-check probe also postpones the
  // keep-alive. Before any probe was sent it counts from when the path was last heard.
  Instant due = last_probe_sent_ ? *last_probe_sent_ + keep_alive_ : last_heard_ + keep_alive_;
  // The client probes and the server answers; the server only steps in when the client has fallen silent.
  if (cfg_.side == Side::Server && last_peer_probe_)
    due = std::max(due, *last_peer_probe_ + keep_alive_ * kServerSuppressionNumerator / kServerSuppressionDenominator);
  return grid_floor(due, keep_alive_);
}

// On the shared grid, at most one step late: a path is never given up before its time-out.
Instant PathMachine::idle_due() const { return grid_ceil(last_heard_ + idle_timeout_, idle_timeout_); }
Instant PathMachine::recheck_due() const { return grid_floor(next_recheck_, kSizeRecheckInterval); }

void PathMachine::on_timeout(Instant now, Actions& out) {
  if (state_ == PathState::Abandoned) return;
  // Must run first, so that the fast re-probe check below sees only probes that can still be
  // answered.
  expire_outstanding(now);
  if (state_ == PathState::Validating) {
    if (now >= start_ + kValidationGiveUp) {
      abandon({PathAbandonReason::Kind::ValidationFailed, 0}, out);
      return;
    }
    bool sent = false;
    while (validation_sent_ < kValidationOffsets.size() && now >= start_ + kValidationOffsets[validation_sent_]) {
      // Each passed offset is used up even when no probe goes out for it; otherwise next_deadline
      // would keep returning a time in the past.
      ++validation_sent_;
      if (!sent) send_probe(now, Purpose::Validation, out);  // several offsets passed at once: one probe
      sent = true;
    }
    // A ping adds a probe only if the schedule sent none in this call; either way it is used up.
    if (ping_pending_ && !sent) send_probe(now, Purpose::Validation, out);
    ping_pending_ = false;
    return;
  }
  // Open.
  if (now >= idle_due()) {
    abandon({PathAbandonReason::Kind::TimedOut, 0}, out);
    return;
  }
  // Relay paths are validated with the small packet only, so they have no larger size to confirm
  // again.
  if (cfg_.kind != PathKind::Relay) {
    // recheck_start_ is set for as long as a re-check is running. Only a full-sized re-check reply
    // clears it, so keep-alive replies do not save a path that no longer carries large packets.
    if (recheck_start_) {
      if (now >= *recheck_start_ + kSizeRecheckGiveUp) {
        abandon({PathAbandonReason::Kind::ValidationFailed, 0}, out);
        return;
      }
      bool sent = false;
      while (recheck_sent_ < kSizeRecheckOffsets.size() && now >= *recheck_start_ + kSizeRecheckOffsets[recheck_sent_]) {
        ++recheck_sent_;
        if (!sent) send_probe(now, Purpose::Recheck, out);
        sent = true;
      }
    } else if (now >= recheck_due()) {
      recheck_start_ = now;
      // The probe sent here takes the place of the first offset, so the schedule continues at
      // index 1.
      recheck_sent_ = 1;
      send_probe(now, Purpose::Recheck, out);
    }
  }
  // A ping and a due keep-alive share one probe. The fast re-probe waits in the else branch
  // because this probe arms a new one anyway.
  if (ping_pending_ || now >= keep_alive_due()) {
    ping_pending_ = false;
    keep_alive_now_ = false;
    send_probe(now, Purpose::KeepAlive, out);
  } else if (fast_reprobe_at_ && now >= *fast_reprobe_at_) {
    // Cleared before the copy below is taken, so putting that copy back after send_probe leaves
    // the timer disarmed.
    fast_reprobe_at_.reset();
    const bool unanswered = std::any_of(outstanding_.begin(), outstanding_.end(),
                                        [&](const Outstanding& o) { return o.txid == fast_reprobe_txid_; });
    if (unanswered) {
      // One extra probe, not a new keep-alive: it must not re-arm another fast re-probe.
      const auto saved_at = fast_reprobe_at_;
      const auto saved_txid = fast_reprobe_txid_;
      send_probe(now, Purpose::KeepAlive, out);
      fast_reprobe_at_ = saved_at;
      fast_reprobe_txid_ = saved_txid;
    }
  }
}

std::optional<Instant> PathMachine::next_deadline() const {
  if (state_ == PathState::Abandoned) return std::nullopt;
  std::optional<Instant> d;
  // One tick past the age, because expire_outstanding keeps a probe of exactly that age; waking on
  // the age itself would remove nothing and ask for the same instant again.
  if (!outstanding_.empty()) d = outstanding_.front().sent + kProbeLossAge + Duration(1);
  if (state_ == PathState::Validating) {
    d = earliest(d, start_ + kValidationGiveUp);
    if (validation_sent_ < kValidationOffsets.size()) d = earliest(d, start_ + kValidationOffsets[validation_sent_]);
    // start_ has already passed, so this asks for a wake-up at once. last_heard_ does the same for
    // an open path below.
    if (ping_pending_) d = earliest(d, start_);
    return d;
  }
  d = earliest(d, idle_due());
  if (cfg_.kind != PathKind::Relay) {
    if (recheck_start_) {
      d = earliest(d, *recheck_start_ + kSizeRecheckGiveUp);
      if (recheck_sent_ < kSizeRecheckOffsets.size()) d = earliest(d, *recheck_start_ + kSizeRecheckOffsets[recheck_sent_]);
    } else {
      d = earliest(d, recheck_due());
    }
  }
  if (ping_pending_ || keep_alive_now_) d = earliest(d, last_heard_);
  else d = earliest(d, keep_alive_due());
  d = earliest(d, fast_reprobe_at_);
  return d;
}

void PathMachine::become_open(Instant now, bool emit_established, Actions& out) {
  state_ = PathState::Open;
  last_heard_ = now;
  // Opening has just proved the path, so the first size re-check is a full interval away.
  next_recheck_ = now + kSizeRecheckInterval;
  ping_pending_ = false;
  if (emit_established) out.push_back(EmitPath{Established{cfg_.id}});
  // A Backup path opens without a STATUS; only Available is announced.
  if (cfg_.status == PathStatus::Available) send_status(out);
  if (pending_remote_status_) {
    out.push_back(EmitPath{RemoteStatus{cfg_.id, *pending_remote_status_}});
    pending_remote_status_.reset();
  }
}

void PathMachine::open_now(Instant now, std::optional<Duration> rtt_sample, std::size_t verified_size,
                           bool emit_established, Actions& out) {
  // Safe to call on a path that is already open or abandoned: nothing is counted or emitted twice.
  if (state_ != PathState::Validating) return;
  if (rtt_sample) {
    // The round's probe that proved the path counts as this path's, so sent = replies + lost + outstanding holds.
    sample(*rtt_sample);
    ++stats_.probes_sent;
    ++stats_.replies_received;
  }
  stats_.verified_udp_payload = std::max<std::uint32_t>(stats_.verified_udp_payload, static_cast<std::uint32_t>(verified_size));
  become_open(now, emit_established, out);
}

void PathMachine::handle_probe(Instant now, const Arrival& a, const Probe& p) {
  if (state_ == PathState::Abandoned) return;
  peer_tag_ = p.path_tag;
  // The hint is the client's own measurement of this round trip, authenticated; adopt it only while the server
  // does not measure for itself.
  const bool server_silent = !last_probe_sent_ || now - *last_probe_sent_ >= keep_alive_;
  if (cfg_.side == Side::Server && p.rtt_hint_us > 0 && server_silent && state_ == PathState::Open) {
    const Duration hint = std::chrono::microseconds(p.rtt_hint_us);
    if (!have_sample_) {
      // The first hint goes through sample so that rtt_var and min_rtt get a value too. Later
      // hints replace the average as they are, because the client has already smoothed them.
      sample(hint);
    } else {
      stats_.rtt = hint;
    }
  }
  // Recorded in every state but Abandoned; keep_alive_due uses it to hold back the server's own
  // keep-alives.
  last_peer_probe_ = now;
  heard(now, a);
}

bool PathMachine::handle_reply(Instant now, const Arrival& a, const ProbeReply& r, Actions& out) {
  if (state_ == PathState::Abandoned) return false;
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Outstanding& o) { return o.txid == r.txid; });
  if (it == outstanding_.end()) {
    heard(now, a);  // late or foreign: authenticated, so the path is alive, but no sample
    return false;
  }
  // The probe stays in outstanding_, so a reply of the right size can still match it; if none
  // comes it expires as lost.
  if (a.size != it->size) {
    heard(now, a);  // a reply must prove the probe's size both ways
    return true;
  }
  // Copied because the erase invalidates the iterator and the fields are needed further down.
  const Outstanding o = *it;
  outstanding_.erase(it);
  // The timer may not have run yet, so a reply past the age is counted lost here, just as
  // expire_outstanding would have done, and gives no sample.
  if (now - o.sent > kProbeLossAge) {
    ++stats_.probes_lost;
    heard(now, a);
    return true;
  }
  ++stats_.replies_received;
  sample(now - o.sent);
  stats_.verified_udp_payload = std::max<std::uint32_t>(stats_.verified_udp_payload, static_cast<std::uint32_t>(o.size));
  if (fast_reprobe_txid_ == o.txid) fast_reprobe_at_.reset();
  if (state_ == PathState::Validating) {
    become_open(now, true, out);
    last_local_ip_ = a.local_ip;
  } else {
    heard(now, a);
    if (o.purpose == Purpose::Recheck && o.size >= kCarriedUdpPayload && recheck_start_) {
      // Counted from the start of the re-check, not from this reply, so slow replies do not shift
      // the schedule.
      next_recheck_ = *recheck_start_ + kSizeRecheckInterval;
      recheck_start_.reset();
    }
  }
  if (r.observed && cfg_.kind == PathKind::Direct && r.observed != last_observed_) {
    last_observed_ = r.observed;
    out.push_back(EmitPath{ObservedAddr{cfg_.id, *r.observed}});
  }
  return true;
}

void PathMachine::handle_round_reply(Instant now, const Arrival& a, Duration s, std::size_t size, Actions& out) {
  if (state_ == PathState::Validating) {
    open_now(now, s, size, true, out);
    last_local_ip_ = a.local_ip;
    return;
  }
  if (state_ != PathState::Open) return;
  // The round's probe never was in outstanding_, so it is counted as sent and answered together to
  // keep the totals equal.
  ++stats_.probes_sent;
  ++stats_.replies_received;
  sample(s);
  stats_.verified_udp_payload = std::max<std::uint32_t>(stats_.verified_udp_payload, static_cast<std::uint32_t>(size));
  heard(now, a);
}

void PathMachine::handle_status(Instant now, const Arrival& a, const StatusMsg& s, Actions& out) {
  // Sequence numbers must rise: after 3, a delayed 2 or a repeated 3 is dropped. Ours start at 1
  // and the stored value at 0, so the first STATUS passes.
  if (state_ == PathState::Abandoned || s.seq <= peer_status_seq_) return;
  peer_status_seq_ = s.seq;
  const auto status = static_cast<PathStatus>(s.status);
  if (state_ == PathState::Validating) {
    pending_remote_status_ = status;  // Established must come first
    return;
  }
  heard(now, a);
  out.push_back(EmitPath{RemoteStatus{cfg_.id, status}});
}

void PathMachine::handle_abandon(Instant, const Arrival& a, const AbandonMsg& m, Actions& out) {
  if (state_ == PathState::Abandoned) return;
  // Older ABANDONs are delayed copies aimed at an earlier path to the same address.
  if (a.seq < cfg_.peer_seq_at_open) return;
  abandon({PathAbandonReason::Kind::RemoteAbandoned, m.error_code}, out);
}

void PathMachine::close(Instant, std::uint64_t code, Actions& out) {
  if (state_ == PathState::Abandoned) return;
  // Queued before abandon so the message precedes the events that report the end of the path.
  out.push_back(SendOnPath{cfg_.remote, cfg_.local, AbandonMsg{code}, 0, false});
  abandon({PathAbandonReason::Kind::ApplicationClosed, code}, out);
}

void PathMachine::send_status(Actions& out) {
  out.push_back(SendOnPath{cfg_.remote, cfg_.local, StatusMsg{static_cast<std::uint8_t>(cfg_.status), status_seq_}, 0,
                           false});
}

PathStatus PathMachine::set_status(PathStatus s, Actions& out) {
  const PathStatus prev = cfg_.status;
  if (s == prev || state_ == PathState::Abandoned) return prev;
  cfg_.status = s;
  // Raised even while validating, so the STATUS sent on opening carries the newest number.
  ++status_seq_;
  if (state_ == PathState::Open) send_status(out);
  return prev;
}

void PathMachine::set_idle_timeout(Instant now, Duration d) {
  idle_timeout_ = d;
  keep_alive_ = keep_alive_for(d);
  last_heard_ = now;
}

void PathMachine::ping(Instant) {
  if (state_ != PathState::Abandoned) ping_pending_ = true;
}

void PathMachine::network_change(Instant, const NetworkChangeHint& hint, Actions& out) {
  if (state_ == PathState::Abandoned) return;
  // A configured local address wins; otherwise the one on which the path was last heard is used,
  // which may be empty.
  const std::optional<IpAddr> local = cfg_.local ? cfg_.local : last_local_ip_;
  if (!hint.keep_path_after_change(cfg_.remote, local))
    abandon({PathAbandonReason::Kind::UnusableAfterNetworkChange, 0}, out);
}

void PathMachine::abandon(PathAbandonReason reason, Actions& out) {
  state_ = PathState::Abandoned;
  // Probes in flight become lost before stats_ is copied into Discarded, so the final totals add
  // up with nothing outstanding.
  stats_.probes_lost += outstanding_.size();
  outstanding_.clear();
  out.push_back(EmitPath{Abandoned{cfg_.id, reason}});
  out.push_back(EmitPath{Discarded{cfg_.id, stats_}});
}

}  // namespace quorvel::quic::path
