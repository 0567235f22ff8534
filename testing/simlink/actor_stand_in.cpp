/*
 * Steers one node's outgoing bytes between its network paths. start() installs callbacks on the
 * node: its mixed traffic enters send(), path events enter select(), and newly added remote
 * addresses enter request_round(). send() reads selected_, which only select() changes, so the two
 * meet through that one field. A periodic tick also calls select(), which catches RTT changes that
 * raise no event. stop() undoes the callbacks and timers.
 */
#include "testing/simlink/actor_stand_in.hpp"

namespace quorvel::simlink {

using quic::PathId;
using quic::PathStatus;

namespace {
constexpr Duration kRoundSpacing = std::chrono::seconds(5);
constexpr Duration kReselectInterval = std::chrono::seconds(5);
}  // namespace

ActorStandIn::ActorStandIn(Network& net, PeerNode& node) : net_(&net), node_(&node) {}

// The node's callbacks and the pending timers capture this, so they must be gone before the object
// is. The network and node must therefore outlive it.
ActorStandIn::~ActorStandIn() { stop(); }

void ActorStandIn::start() {
  running_ = true;
  node_->to_mixed = [this](std::span<const std::byte> b) { send(b); };
  node_->on_path_event = [this](const quic::PathEvent&) { select(); };
  node_->on_candidate_event = [this](const quic::CandidateEvent& e) {
    if (std::holds_alternative<quic::AddressAdded>(e)) request_round();
  };
  // Only the client opens the relay path. It begins as Backup, and select() promotes it if it
  // turns out best.
  if (node_->side() == quic::Side::Client) (void)node_->open_path(relay_mapped_addr(node_->peer()), PathStatus::Backup);
  tick_timer_ = net_->at(net_->now() + kReselectInterval, [this] { tick(); }, "actor reselection");
}

void ActorStandIn::stop() {
  running_ = false;
  // The ids are reset as well as cancelled: a stale round_timer_ would make request_round() refuse
  // every round after a restart.
  for (auto* t : {&round_timer_, &tick_timer_})
    if (*t) net_->cancel(**t), t->reset();
  node_->to_mixed = nullptr;
  node_->on_path_event = nullptr;
  node_->on_candidate_event = nullptr;
}

std::optional<SocketAddr> ActorStandIn::selected_remote() const {
  if (!selected_) return std::nullopt;
  auto p = node_->layer().paths().path(*selected_);
  if (!p) return std::nullopt;
  return p->remote;
}

void ActorStandIn::send(std::span<const std::byte> bytes) {
  const auto& paths = node_->layer().paths();
  if (selected_) {
    // A selected path that has closed since the last select() fails this test, and the bytes fall
    // through to the fan-out.
    if (auto p = paths.path(*selected_); p && p->state == quic::path::PathState::Open && !p->mixed) {
      node_->send_raw(p->remote, bytes);
      return;
    }
  }
  // Nothing selected: every open path and the relay get a copy; the receiver's replay protection (QUIC packet
  // numbers, the control packets' window) drops the extra ones.
  ++fanned_out_;
  bool relay_sent = false;
  auto ids = paths.open_path_ids();
  ids.insert(ids.begin(), PathId{0});
  for (auto id : ids) {
    auto p = paths.path(id);
    if (!p || p->mixed || p->state != quic::path::PathState::Open) continue;
    relay_sent = relay_sent || relay_mapped_peer(p->remote).has_value();
    node_->send_raw(p->remote, bytes);
  }
  // Before a relay path is open, the loop above reaches no relay address, so the relay copy is
  // sent here. The flag prevents a second one.
  if (!relay_sent) node_->send_raw(relay_mapped_addr(node_->peer()), bytes);
}

void ActorStandIn::select() {
  if (!running_) return;
  const auto& paths = node_->layer().paths();
  std::optional<PathId> best;
  Duration best_rtt = Duration::max();
  auto ids = paths.open_path_ids();
  ids.insert(ids.begin(), PathId{0});
  for (auto id : ids) {
    auto p = paths.path(id);
    if (!p || p->mixed || p->state != quic::path::PathState::Open) continue;
    // The strict comparison keeps the earlier path on a tie: with RTTs of 40, 25 and 25 ms the
    // second path wins.
    if (p->stats.rtt < best_rtt) best = id, best_rtt = p->stats.rtt;
  }
  if (best == selected_) return;
  const auto previous = selected_;
  selected_ = best;
  // selected_ must be assigned first, because selected_remote() reads it. An empty best is
  // recorded too, and puts send() back to fanning out.
  selections_.push_back({net_->now(), best, selected_remote()});
  if (best) (void)node_->set_path_status(*best, PathStatus::Available);
  if (previous && paths.path(*previous)) (void)node_->set_path_status(*previous, PathStatus::Backup);
}

void ActorStandIn::request_round() {
  if (!running_ || node_->side() != quic::Side::Client || round_timer_) return;
  const Instant now = net_->now();
  // With a round at 10 s, an event at 12 s sets the timer for 15 s, and another at 13 s is dropped
  // because the pending round covers it.
  if (!last_round_ || now >= *last_round_ + kRoundSpacing) {
    start_round();
    return;
  }
  round_timer_ = net_->at(
      *last_round_ + kRoundSpacing,
      [this] {
        // Cleared before the round starts, since a set round_timer_ blocks all later requests.
        round_timer_.reset();
        start_round();
      },
      "actor round spacing");
}

void ActorStandIn::start_round() {
  // Stamped even when the node declines the round, so a failed attempt uses up the spacing too,
  // while rounds_ lists only those that started.
  last_round_ = net_->now();
  if (node_->start_nat_traversal_round()) rounds_.push_back(net_->now());
}

void ActorStandIn::tick() {
  tick_timer_ = net_->at(net_->now() + kReselectInterval, [this] { tick(); }, "actor reselection");
  select();
}

}  // namespace quorvel::simlink
