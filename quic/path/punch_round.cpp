/*
 * Repeats a PUNCH on the carrier until it is acknowledged, while the round's probes run on their
 * own schedule. Starting a round sends nothing itself: the first deadline is the start time, and
 * on_timeout emits what is due.
 */
#include "quic/path/punch_round.hpp"

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

void PunchRound::start(Instant now, const std::vector<SocketAddr>& targets, const std::vector<SocketAddr>& advertised,
                       std::function<bool(const SocketAddr&)> is_open_path, const TagOf& tag_of) {
  ++round_;
  advertised_ = advertised;
  punch_start_ = now;
  punch_sent_ = 0;
  probes_.start(now, targets, std::move(is_open_path), tag_of);
}

void PunchRound::handle_ack(const PunchAck& a) {
  // A late acknowledgement of an earlier round must not silence the current one. The probes
  // continue either way.
  if (a.round == round_) punch_start_.reset();
}

void PunchRound::on_timeout(Instant now, Actions& out) {
  if (punch_start_) {
    bool sent = false;
    // A late call uses up each offset already passed but sends one PUNCH: first called at 450 ms,
    // it consumes 0, 200 and 400, leaving 800.
    while (punch_sent_ < kPunchOffsets.size() && now >= *punch_start_ + kPunchOffsets[punch_sent_]) {
      ++punch_sent_;
      if (!sent) out.push_back(SendOnCarrier{PunchMsg{round_, advertised_}});
      sent = true;
    }
    if (punch_sent_ == kPunchOffsets.size()) punch_start_.reset();
  }
  probes_.on_timeout(now, out);
}

std::optional<Instant> PunchRound::next_deadline() const {
  std::optional<Instant> d = probes_.next_deadline();
  if (punch_start_ && punch_sent_ < kPunchOffsets.size()) d = earliest(d, *punch_start_ + kPunchOffsets[punch_sent_]);
  return d;
}

}  // namespace quorvel::quic::path
