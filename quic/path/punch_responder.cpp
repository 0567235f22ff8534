#include "quic/path/punch_responder.hpp"

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

void PunchResponder::handle_punch(Instant now, const PunchMsg& m, const TargetFilter& filter,
                                  std::function<bool(const SocketAddr&)> is_open_path, Actions& out, TagOf tag_of) {
  out.push_back(SendOnCarrier{PunchAck{m.round}});
  if (m.round <= last_round_) return;  // a retransmission or a stale round
  last_round_ = m.round;
  auto targets = probe_targets(m.addrs, filter);
  if (last_acted_ && now - *last_acted_ < kServerRoundSpacing) {
    // Probed once the spacing has passed rather than never: a client's next round usually carries a candidate its
    // first one lacked (its NAT's address, learned a moment later), and the client does not punch again for seconds.
    deferred_ = Deferred{std::move(targets), std::move(is_open_path), std::move(tag_of)};
    return;
  }
  act(now, targets, std::move(is_open_path), tag_of, out);
}

void PunchResponder::act(Instant now, const std::vector<SocketAddr>& targets,
                         std::function<bool(const SocketAddr&)> is_open_path, const TagOf& tag_of, Actions& out) {
  last_acted_ = now;
  probes_.start(now, targets, std::move(is_open_path), tag_of);
  deferred_.reset();
  probes_.on_timeout(now, out);
}

void PunchResponder::on_timeout(Instant now, Actions& out) {
  if (deferred_ && now >= *last_acted_ + kServerRoundSpacing) {
    auto d = std::move(*deferred_);
    act(now, d.targets, std::move(d.is_open_path), d.tag_of, out);
    return;
  }
  probes_.on_timeout(now, out);
}

std::optional<Instant> PunchResponder::next_deadline() const {
  std::optional<Instant> deferred;
  if (deferred_) deferred = *last_acted_ + kServerRoundSpacing;
  return earliest(probes_.next_deadline(), deferred);
}

}  // namespace quorvel::quic::path
