#include "quic/path/punch_responder.hpp"

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

void PunchResponder::handle_punch(Instant now, const PunchMsg& m, const TargetFilter& filter,
                                  std::function<bool(const SocketAddr&)> is_open_path, Actions& out) {
  out.push_back(SendOnCarrier{PunchAck{m.round}});
  if (m.round <= last_round_) return;  // a retransmission or a stale round
  last_round_ = m.round;
  if (last_acted_ && now - *last_acted_ < kServerRoundSpacing) return;
  last_acted_ = now;
  probes_.start(now, probe_targets(m.addrs, filter), std::move(is_open_path));
  probes_.on_timeout(now, out);
}

}  // namespace quorvel::quic::path
