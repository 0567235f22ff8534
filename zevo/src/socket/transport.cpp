#include "zevo/src/socket/transport.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "zevo/src/socket/local_addrs.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace quic = quorvel::quic;
namespace ip = boost::asio::ip;
using socket_log::Level;

namespace {
constexpr const char* TRANSPORTS_TARGET = "zevo::socket::transports";
constexpr const char* SOCKET_TARGET = "zevo::socket";
}  // namespace

SocketAddr placeholder_local_addr() {
  ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < 6; ++i) b[i] = MAPPED_ADDR_PREFIX[i];
  for (std::size_t i = 8; i < 16; ++i) b[i] = 0xff;
  return SocketAddr(IpAddr(ip::address_v6(b)), MAPPED_ADDR_PORT);
}

// Builds a sender that shares the sockets and relay transports but gets new custom senders. One
// batch may go out through different transports, so its segment limit is the smallest of the IP
// and custom limits: 8, 16 and 4 give 4. Relay transports do not take part.
std::shared_ptr<const TransportsSender> make_transports_sender(const Transports& t) {
  IpTransportsSender ip;
  std::size_t segments = SIZE_MAX;
  for (const auto& tr : t.ip.v4) {
    ip.v4.push_back(IpSender{tr.config, tr.socket, tr.metrics});
    segments = std::min(segments, tr.socket->max_transmit_segments());
  }
  for (const auto& tr : t.ip.v6) {
    ip.v6.push_back(IpSender{tr.config, tr.socket, tr.metrics});
    segments = std::min(segments, tr.socket->max_transmit_segments());
  }
  // The default indexes can be copied unchanged because the senders were added in the order of the
  // transports.
  ip.default_v4_index = t.ip.default_v4_index;
  ip.default_v6_index = t.ip.default_v6_index;
  std::vector<std::shared_ptr<CustomSender>> custom;
  for (const auto& c : t.custom) {
    custom.push_back(c->create_sender());
    segments = std::min(segments, c->max_transmit_segments());
  }
  // SIZE_MAX still standing means that no IP or custom transport set a limit, as with a relay-only
  // socket; segments then go out one at a time.
  if (segments == SIZE_MAX) segments = 1;
  return std::make_shared<const TransportsSender>(std::move(ip), t.relay, std::move(custom), segments);
}

// The sender and the poll orders are built from the member, since the parameter has been moved
// from by then; `transports_` must therefore be declared before them. The poll orders store
// indexes, so the transport lists must not change afterwards.
Transport::Transport(std::shared_ptr<zevo::Socket> sock, Transports transports)
    : sock_(std::move(sock)),
      transports_(std::move(transports)),
      sender_(sock_, make_transports_sender(transports_)),
      poll_orders_{poll_order(transports_, false), poll_order(transports_, true)} {
  std::vector<int> fds;
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6}) {
    for (const auto& t : *list) {
      const int fd = t.socket->wait_descriptor();
      if (fd < 0) return;  // a socket that only wakes through wakers: so does the whole transport
      fds.push_back(fd);
    }
  }
  // The relay and custom transports tell only through wakers: theirs set the wake event, which the set watches.
  auto wake = std::make_shared<quorvel::rt::EventFd>();
  auto waits = std::make_unique<quorvel::rt::WaitSet>();
  fds.push_back(wake->fd());
  for (int fd : fds)
    if (!waits->add(fd)) return;
  // Set only after each descriptor was added. An early return leaves `waits_` and `wake_` null,
  // and try_recv then relies on the caller's waker alone.
  waits_ = std::move(waits);
  wake_ = std::move(wake);
  // The waker owns a share of the event, so a transport that still holds it after this object is
  // gone signals a live event.
  wake_waker_ = [wake = wake_] { wake->signal(); };
}

Sender Transport::create_sender() const { return Sender(sock_, make_transports_sender(transports_)); }

// Stops at the first failure. If the second of three transmits fails, the first has already been
// handed over and the third is not tried; the error does not tell which one failed.
std::expected<void, quic::SocketError> Transport::send(std::span<const quic::Transmit> transmits) {
  for (const auto& t : transmits)
    if (auto r = sender_.poll_send(t); !r) return r;
  return {};
}

// Lists each source once. With two IPv4 sockets, one IPv6 socket and one relay, the odd order is
// v4[0], v4[1], v6[0], relay[0], and the even order is relay[0], v4[0], v4[1], v6[0]. Alternating
// them keeps a busy IP socket from starving the relay and the reverse; the IP part itself is not
// reversed.
std::vector<Transport::Source> Transport::poll_order(const Transports& t, bool odd) {
  std::vector<Source> order;
  auto ip_sources = [&] {
    for (std::size_t i = 0; i < t.ip.v4.size(); ++i) order.push_back({Source::Kind::V4, i});
    for (std::size_t i = 0; i < t.ip.v6.size(); ++i) order.push_back({Source::Kind::V6, i});
  };
  if (odd) {
    ip_sources();
    for (std::size_t i = 0; i < t.relay.size(); ++i) order.push_back({Source::Kind::Relay, i});
    for (std::size_t i = 0; i < t.custom.size(); ++i) order.push_back({Source::Kind::Custom, i});
  } else {
    // The index is compared before it is decremented, so the unsigned count stops after 0 and an
    // empty list is skipped.
    for (std::size_t i = t.custom.size(); i-- > 0;) order.push_back({Source::Kind::Custom, i});
    for (std::size_t i = t.relay.size(); i-- > 0;) order.push_back({Source::Kind::Relay, i});
    ip_sources();
  }
  return order;
}

namespace {
// The numbers are Source::Kind values cast in try_recv, so reordering that enum would log the
// wrong names.
const char* source_debug(int kind) {
  switch (kind) {
    case 0: return "IpTransport(v4)";
    case 1: return "IpTransport(v6)";
    case 2: return "RelayTransport";
    default: return "CustomTransport";
  }
}

// Turns a socket's answer into a RecvResult. Zero buffers become Pending, so an IP socket never
// counts as having answered empty in try_recv.
RecvResult poll_ip(const IpTransport& t, quic::RecvBuffer& buf, RecvInfo& info, const quic::Waker& waker) {
  auto r = t.socket->try_recv(std::span<quic::RecvBuffer>(&buf, 1), waker);
  if (!r) return RecvResult::failed(r.error().message);
  if (*r == 0) return RecvResult::pending();
  // The QUIC transport sees only IPv6 sources from IP sockets; the source itself is kept in its plain form.
  const SocketAddr src = SocketAddr::from_endpoint(buf.meta.source);
  info.remote = to_canonical(src);
  // The info record is reused between calls; without this, a local address left by an earlier
  // custom datagram would stay in it.
  info.local.reset();
  buf.meta.source = to_v4_mapped(src).to_endpoint();
  return RecvResult::ok(*r);
}
}  // namespace

// Returns 1 for a filled buffer and 0 when there is nothing yet. Before a 0 from an open socket,
// either the sources that answered Pending are left to wake the caller, or ask_again arranges
// another poll. An error comes only after too many calls in a row in which each source failed.
std::expected<std::size_t, quic::SocketError> Transport::try_recv(std::span<quic::RecvBuffer> bufs,
                                                                  const quic::Waker& waker) {
  if (bufs.empty()) return 0;
  quic::RecvBuffer& buf = bufs[0];  // one buffer per call: one source per call keeps the alternation fair
  // No waker is registered on this path, so a receive on a closed socket stays pending instead of
  // failing.
  if (sock_->shutdown.closed.load(std::memory_order_acquire)) return 0;
  // Without a waker the caller polls wait_descriptor(): the IP sockets report through it directly, the other
  // transports through the wake event, reset before they are asked so that a wake-up after their answer stays.
  const bool polled_by_caller = !waker && wake_;
  if (polled_by_caller) wake_->reset();
  const quic::Waker& other_waker = polled_by_caller ? wake_waker_ : waker;
  // Arranges another poll when a source may not have kept the waker. The waker is posted rather
  // than called, so it cannot re-enter the caller from inside this function. With neither a waker
  // nor a wake event it does nothing.
  auto ask_again = [&] {
    if (polled_by_caller) {
      wake_->signal();
    } else if (waker) {
      boost::asio::post(sock_->executor, waker);
    }
  };

  const bool odd = (poll_recv_counter_++ % 2) == 1;
  std::size_t polled = 0, failed = 0;
  bool answered_empty = false;
  for (const Source& s : poll_orders_[odd ? 1 : 0]) {
    ++polled;
    RecvResult r;
    switch (s.kind) {
      case Source::Kind::V4: r = poll_ip(transports_.ip.v4[s.index], buf, recv_info_, waker); break;
      case Source::Kind::V6: r = poll_ip(transports_.ip.v6[s.index], buf, recv_info_, waker); break;
      case Source::Kind::Relay: r = transports_.relay[s.index]->try_recv(buf, recv_info_, other_waker); break;
      case Source::Kind::Custom: r = transports_.custom[s.index]->try_recv(buf, recv_info_, other_waker); break;
    }
    // A pending source will report through its waker or descriptor, and it also keeps `failed`
    // below `polled`, so this round is no total failure.
    if (r.kind == RecvResult::Kind::Pending) continue;
    if (r.kind == RecvResult::Kind::Error) {
      ZEVO_SOCKET_LOG(Level::Debug, TRANSPORTS_TARGET, "recv error: " + r.error,
                      {{"transport", source_debug(static_cast<int>(s.kind))}});
      ++failed;
      continue;
    }
    // The source answered, but with no datagram. It may not have kept the waker, so this is
    // remembered and the other sources still get their turn.
    if (r.filled == 0) {
      answered_empty = true;
      continue;
    }
    handle_received(buf, recv_info_);
    return 1;
  }
  // Two errors and one pending answer give 2 against 3 and end the streak below. With no sources
  // at all, 0 equals 0 and the call counts as a total failure.
  if (failed == polled) {
    ++consecutive_total_recv_failures_;
    // With a limit of N, the first failure logs N remaining; failure N + 1 logs 0 and returns the
    // error. The signed type lets later calls go negative instead of wrapping round.
    const auto remaining = static_cast<std::int64_t>(MAX_CONSECUTIVE_TOTAL_RECV_FAILURES + 1) -
                           static_cast<std::int64_t>(consecutive_total_recv_failures_);
    ZEVO_SOCKET_LOG(Level::Debug, TRANSPORTS_TARGET,
                    "All transports failed to receive (" + std::to_string(remaining) + " remaining)");
    if (consecutive_total_recv_failures_ > MAX_CONSECUTIVE_TOTAL_RECV_FAILURES) {
      ZEVO_SOCKET_LOG(Level::Warn, TRANSPORTS_TARGET, "All transports failed to receive. QUIC endpoint will be shutdown.");
      return std::unexpected(quic::SocketError{quic::SocketError::Kind::Io,
                                               std::error_code(ENETDOWN, std::system_category()),
                                               "All transports failed to receive"});
    }
    // Every source failed, so none holds the waker: ask to be polled again.
    ask_again();
    return 0;
  }
  consecutive_total_recv_failures_ = 0;
  if (answered_empty) ask_again();
  return 0;
}

// Runs only for a filled buffer. It ends the failure streak, corrects the metadata, updates the
// metrics, and gives relay and custom datagrams the source address that QUIC will see.
void Transport::handle_received(quic::RecvBuffer& buf, const RecvInfo& info) {
  consecutive_total_recv_failures_ = 0;
  auto& meta = buf.meta;
  // Formatted only for a line that is written: this runs for every received datagram.
  auto src = [&] { return transports_addr_log(info.remote); };
  std::size_t count;
  // Handled apart because the other branch divides by the stride. An empty datagram counts as one;
  // bytes without a stride cannot be split into datagrams, so the length is set to 0 and they are
  // dropped.
  if (meta.stride == 0) {
    count = 1;
    if (meta.len != 0) {
      ZEVO_SOCKET_LOG(Level::Warn, SOCKET_TARGET, "received datagram with stride=0 but len>0",
                      {{"src", src()}, {"len", std::to_string(meta.len)}});
      meta.len = 0;
    }
  } else {
    // Rounds up, since the last datagram may be short: 3000 bytes at stride 1200 give 4199 / 1200
    // = 3, two full datagrams and one of 600 bytes.
    count = (meta.len + meta.stride - 1) / meta.stride;
  }
  auto& m = *sock_->metrics;
  m.recv_datagrams.inc(count);
  if (meta.len <= meta.stride) {
    ZEVO_SOCKET_LOG(Level::Trace, SOCKET_TARGET, "datagram received", {{"src", src()}, {"len", std::to_string(meta.len)}});
  } else {
    ZEVO_SOCKET_LOG(Level::Trace, SOCKET_TARGET, "GRO datagram received",
                    {{"src", src()},
                     {"len", std::to_string(meta.len)},
                     {"stride", std::to_string(meta.stride)},
                     {"datagram_count", std::to_string(count)}});
    m.recv_gro_datagrams.inc();
  }
  if (auto* ipsrc = std::get_if<SocketAddr>(&info.remote)) {
    (to_canonical(*ipsrc).is_v4() ? m.recv_data_ipv4 : m.recv_data_ipv6).inc(meta.len);
  } else if (auto* relay = std::get_if<TransportsAddrRelay>(&info.remote)) {
    m.recv_data_relay.inc(meta.len);
    // The mapped address stands for this pair of relay URL and endpoint id. IP datagrams need no
    // such step, as poll_ip has already set their source.
    meta.source = relay_mapped_addr_for(sock_->mapped_addrs.relay_addrs, relay->url, relay->endpoint_id)
                      .socket_addr()
                      .to_endpoint();
  } else {
    m.recv_data_custom.inc(meta.len);
    // CustomAddr is the one alternative left here. Another kind added to the variant would make
    // this get throw std::bad_variant_access.
    const auto& c = std::get<CustomAddr>(info.remote);
    meta.source = custom_mapped_addr_for(sock_->mapped_addrs.custom_addrs, c).socket_addr().to_endpoint();
    // Only a custom transport that reported a custom local address changes the destination, which
    // takes the mapped IP without its port. Otherwise the field stays as the transport left it.
    if (info.local)
      if (auto* lc = std::get_if<CustomAddr>(&*info.local))
        meta.destination = IpAddr(custom_mapped_addr_for(sock_->mapped_addrs.custom_addrs, *lc).ip());
  }
}

std::expected<quic::SocketAddr, quic::SocketError> Transport::local_addr() const {
  std::vector<SocketAddr> addrs;
  for (const auto& a : transports_local_addrs(transports_, sock_->me)) {
    if (auto* ip = std::get_if<SocketAddr>(&a)) {
      addrs.push_back(*ip);
    } else {
      addrs.push_back(placeholder_local_addr());
    }
  }
  for (const auto& a : addrs)
    if (a.is_v6()) return a.to_endpoint();
  if (!addrs.empty()) return to_v4_mapped(addrs.front()).to_endpoint();
  // Reached when the list is empty although a relay or custom transport exists; the endpoint can
  // still come up on the placeholder.
  if (!transports_.relay.empty() || !transports_.custom.empty()) return placeholder_local_addr().to_endpoint();
  return std::unexpected(quic::SocketError{quic::SocketError::Kind::NoAddress, {}, "no valid address available"});
}

// Takes the largest value, where sending takes the smallest: a receive buffer must fit the biggest
// batch that one of the IP sockets can deliver. Relay and custom transports are not asked, and the
// result is at least 1.
std::size_t Transport::max_receive_segments() const {
  std::size_t best = 0;
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list) best = std::max(best, t.socket->max_receive_segments());
  return best == 0 ? 1 : best;
}

// One IP socket that may fragment is enough, since a datagram could leave through it; without IP
// sockets the answer is false.
bool Transport::may_fragment() const {
  for (const auto* list : {&transports_.ip.v4, &transports_.ip.v6})
    for (const auto& t : *list)
      if (t.socket->may_fragment()) return true;
  return false;
}

// Shows each transport by its kind alone, so two IPv4 sockets read "v4: [IpTransport(v4),
// IpTransport(v4)]". The two counters at the end are the live receive state.
std::string Transport::debug_form() const {
  std::string s = "Transport { sock: Socket, transports: Transports { ip: IpTransports { v4: [";
  for (std::size_t i = 0; i < transports_.ip.v4.size(); ++i) s += (i ? ", " : "") + std::string("IpTransport(v4)");
  s += "], v6: [";
  for (std::size_t i = 0; i < transports_.ip.v6.size(); ++i) s += (i ? ", " : "") + std::string("IpTransport(v6)");
  s += "] }, relay: [";
  for (std::size_t i = 0; i < transports_.relay.size(); ++i) s += (i ? ", " : "") + std::string("RelayTransport");
  s += "], custom: [";
  for (std::size_t i = 0; i < transports_.custom.size(); ++i) s += (i ? ", " : "") + std::string("CustomTransport");
  s += "], poll_recv_counter: " + std::to_string(poll_recv_counter_) +
       ", consecutive_total_recv_failures: " + std::to_string(consecutive_total_recv_failures_) + " } }";
  return s;
}

}  // namespace zevo
