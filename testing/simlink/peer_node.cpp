/*
 * Drives a path layer from three inputs: received datagrams, one network timer and the caller's
 * own requests. Calls that can produce work hand the layer an empty action list, and carry_out
 * then seals and sends packets, runs callbacks and finally lets rearm match the timer to the
 * layer's next deadline. Calls without such a list go straight to rearm. Numbered application
 * datagrams share the socket and are told apart by classification on arrival.
 */
#include "testing/simlink/peer_node.hpp"

#include <fmt/format.h>

#include "quic/path/address.hpp"
#include "quic/path/sealing.hpp"
#include "quic/path/wire.hpp"

namespace quorvel::simlink {

namespace qp = quic::path;
using quic::PathId;

namespace {
// First byte of the QUIC stand-in's datagrams: a short header with the fixed bit, so the classifier says Quic.
constexpr std::byte kAppMarker{0x40};

qp::PathLayerConfig layer_config(const PeerConfig& cfg) {
  qp::PathLayerConfig c;
  c.mode = qp::LayerMode::Peer;
  c.side = cfg.side;
  c.can_send_family = [](bool ipv4) { return ipv4; };  // the simulated network is IPv4 only
  c.relay_known = [](const SocketAddr& a) { return relay_mapped_peer(a).has_value(); };
  // The peer id is captured by value, so the callback doesn't depend on `cfg` outliving this call.
  // A non-relay address yields an empty optional, which never equals the id.
  c.relay_source_is_peer = [peer = cfg.peer](const SocketAddr& a) { return relay_mapped_peer(a) == peer; };
  c.mixed_path_stats = [] { return quic::PathStats{}; };
  return c;
}

std::span<const std::uint8_t> as_u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
}  // namespace

std::uint64_t AppReceipts::duplicates() const {
  std::uint64_t n = 0;
  // An entry is created by its first arrival, so c is at least 1 and the subtraction can't wrap.
  // Copies of 1, 3 and 2 give 0 + 2 + 1 = 3.
  for (const auto& [seq, c] : copies) n += c - 1;
  return n;
}

PeerNode::PeerNode(Network& net, std::shared_ptr<SimSocket> socket, PeerConfig cfg)
    : net_(&net),
      socket_(std::move(socket)),
      cfg_(cfg),
      random_(net.random().next_u64()),
      layer_(layer_config(cfg_), random_, net.now()) {
  // The handler holds a bare `this` while the socket is shared and may outlive the node, hence the
  // destructor clears it and cancels the timer.
  socket_->set_handler([this](const quic::RecvMeta& m, std::span<const std::byte> d) { receive(m, d); });
}

PeerNode::~PeerNode() {
  socket_->set_handler(nullptr);
  if (timer_) net_->cancel(*timer_);
}

void PeerNode::activate() {
  const auto keys = qp::derive_path_keys(cfg_.secret);
  qp::Actions out;
  if (cfg_.side == quic::Side::Client)
    layer_.activate_client(net_->now(), keys, endpoint_mapped_addr(cfg_.peer), out);
  else
    layer_.activate_server(net_->now(), keys, relay_mapped_addr(cfg_.peer), cfg_.handshake_rtt, out);
  carry_out(out);
}

void PeerNode::close() {
  // Set first and never cleared: from here on rearm returns at once, so a late packet or a
  // callback can't start a new timer.
  closed_ = true;
  layer_.close();
  if (timer_) net_->cancel(*timer_);
  timer_.reset();
  armed_.reset();
}

std::expected<PathId, quic::OpenPathError> PeerNode::open_path(const SocketAddr& remote, quic::PathStatus initial) {
  auto r = layer_.open_path(net_->now(), remote, std::nullopt, initial);
  // This call yields no actions, but it may move the layer's deadline.
  rearm();
  return r;
}

std::expected<quic::PathStatus, quic::SetPathStatusError> PeerNode::set_path_status(PathId id, quic::PathStatus s) {
  qp::Actions out;
  auto r = layer_.set_path_status(id, s, out);
  carry_out(out);
  return r;
}

std::expected<void, quic::ClosePathError> PeerNode::close_path(PathId id, std::uint64_t code) {
  qp::Actions out;
  auto r = layer_.close_path(net_->now(), id, code, out);
  carry_out(out);
  return r;
}

std::expected<void, quic::ClosedPath> PeerNode::set_path_max_idle_timeout(PathId id, Duration d) {
  auto r = layer_.set_path_max_idle_timeout(net_->now(), id, d);
  rearm();
  return r;
}

std::expected<void, quic::NatTraversalError> PeerNode::add_local_candidate(const SocketAddr& a) {
  auto r = layer_.add_local_candidate(net_->now(), a);
  rearm();
  return r;
}

std::expected<void, quic::NatTraversalError> PeerNode::remove_local_candidate(const SocketAddr& a) {
  auto r = layer_.remove_local_candidate(net_->now(), a);
  rearm();
  return r;
}

std::expected<std::vector<SocketAddr>, quic::NatTraversalError> PeerNode::start_nat_traversal_round() {
  qp::Actions out;
  auto r = layer_.start_nat_traversal_round(net_->now(), out);
  // Callbacks may run in here, before the caller sees the result.
  carry_out(out);
  return r;
}

void PeerNode::network_change(const quic::NetworkChangeHint& hint) {
  qp::Actions out;
  layer_.network_change(net_->now(), hint, out);
  carry_out(out);
}

void PeerNode::send_app(std::uint64_t seq, std::size_t size) {
  std::vector<std::byte> d(std::max<std::size_t>(size, 9));
  d[0] = kAppMarker;
  // Big-endian after the marker: seq 258 puts 1 in d[7] and 2 in d[8], and receive shifts them
  // back to (1 << 8) | 2 = 258.
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(1 + i)] = std::byte(seq >> (56 - 8 * i));
  send_quic_like(d);
}

// Like the connection core: straight to the carrier path when one is Available, else to the mixed address.
void PeerNode::send_quic_like(std::span<const std::byte> bytes) {
  if (auto carrier = layer_.paths().carrier()) {
    send_raw(*carrier, bytes);
    return;
  }
  // Without a carrier and with no callback set, the datagram is silently dropped.
  if (to_mixed) to_mixed(bytes);
}

void PeerNode::send_raw(const SocketAddr& to, std::span<const std::byte> bytes) {
  quic::Transmit t{to, bytes, std::nullopt, std::nullopt, 0};
  (void)socket_->send(std::span(&t, 1));
}

void PeerNode::receive(const quic::RecvMeta& meta, std::span<const std::byte> data) {
  const auto bytes = as_u8(data);
  switch (qp::classify(bytes)) {
    case qp::DatagramClass::Quic: {
      if (data.size() < 9 || data[0] != kAppMarker) return;
      std::uint64_t seq = 0;
      for (std::size_t i = 1; i < 9; ++i) seq = (seq << 8) | static_cast<std::uint64_t>(data[i]);
      ++receipts_.copies[seq];
      receipts_.arrivals.emplace_back(net_->now(), seq);
      return;
    }
    case qp::DatagramClass::Control: {
      qp::Actions out;
      auto r = layer_.handle_packet(net_->now(), bytes, meta.source, meta.destination, out);
      if (!r) {
        ++drops_[std::string(qp::drop_name(r.error()))];
      } else if (qp::address_class(meta.source) == qp::AddressClass::Ip) {
        // Done before carry_out, so replies to this packet are already judged with its source
        // authenticated. The key is the network-form IP without port, the same one try_send uses.
        limiter_.on_authenticated(net_->now(), network_form(meta.source).address());
      }
      carry_out(out);
      return;
    }
    default:
      ++drops_["unrecognised"];
  }
}

void PeerNode::carry_out(qp::Actions& actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Copied out: a callback below may re-enter the node, which never touches this list.
    qp::Action a = actions[i];
    if (auto* s = std::get_if<qp::SendOnPath>(&a)) {
      const bool ip = qp::address_class(s->to) == qp::AddressClass::Ip;
      // The layer's budget is asked first; if it refuses, the per-IP limiter isn't consulted.
      // Relay destinations face only the layer's budget. A refused packet is counted and not
      // queued again here.
      if (s->unvalidated_destination &&
          (!layer_.take_probe_budget(net_->now()) ||
           (ip && !limiter_.try_send(net_->now(), network_form(s->to).address())))) {
        ++budget_refusals_;
        continue;
      }
      auto sealed = layer_.seal(s->msg, s->pad_to);
      if (!sealed) continue;
      // Counts sealed payload bytes, even if the socket then fails to send them.
      if (ip) control_bytes_to_[network_form(s->to).address()] += sealed->size();
      send_raw(s->to, std::as_bytes(std::span(*sealed)));
    } else if (auto* c = std::get_if<qp::SendOnCarrier>(&a)) {
      auto sealed = layer_.seal(c->msg, 0);
      if (sealed) send_quic_like(std::as_bytes(std::span(*sealed)));
    } else if (auto* e = std::get_if<qp::EmitPath>(&a)) {
      // Recorded before the callback, which can thus find it in path_events(). If the callback
      // calls back into the node, those nested actions go out before the rest of this list.
      events_.push_back({net_->now(), e->event});
      if (on_path_event) on_path_event(e->event);
    } else if (auto* ce = std::get_if<qp::EmitCandidate>(&a)) {
      if (on_candidate_event) on_candidate_event(ce->event);
    }
  }
  rearm();
}

void PeerNode::rearm() {
  if (closed_) return;
  const auto next = layer_.next_deadline();
  // An unchanged deadline keeps its pending event.
  if (next == armed_) return;
  if (timer_) net_->cancel(*timer_);
  timer_.reset();
  armed_ = next;
  if (!next) return;
  timer_ = net_->at(
      *next,
      [this] {
        // Both are cleared before the layer runs. Were armed_ kept, a next deadline equal to the
        // old one would look already armed and no timer would be set.
        timer_.reset();
        armed_.reset();
        qp::Actions out;
        layer_.on_timeout(net_->now(), out);
        carry_out(out);
      },
      fmt::format("path layer timer of endpoint {}", cfg_.self));
}

std::vector<std::string> PeerNode::event_log() const {
  std::vector<std::string> out;
  for (const auto& e : events_)
    out.push_back(fmt::format("+{:.3f}s {}", std::chrono::duration<double>(e.at - kStart).count(),
                              quic::debug_form(e.event)));
  return out;
}

}  // namespace quorvel::simlink
