/*
 * Routes one transmit to a transport that fits its network path and turns the outcome into a
 * SendResult. poll_send picks the branch from the path's variant: IP takes one matching socket or
 * the family's default, while relay and custom paths try their transports in order. When nothing
 * can carry the path, the transmit is dropped and reported as Ok. The methods are const and change
 * no member of the sender, so whatever waiting state exists sits in the sockets and channels
 * behind the shared handles.
 */
#include "zevo/src/socket/transports/transports_sender.hpp"

#include "rt/log_span.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::transports";

// Ok makes the drop look like loss on the network: the caller neither waits for a wake-up nor sees
// a send error.
SendResult no_valid_transport(const NetworkPath& path) {
  ZEVO_SOCKET_LOG(socket_log::Level::Trace, TARGET, "no valid transport available",
                  {{"network_path", network_path_debug(path)}});
  return SendResult::ok();
}
}  // namespace

SendResult ip_sender_send(const IpSender& sender, const SocketAddr& dst, const std::optional<IpAddr>& src,
                          std::span<const std::byte> contents, std::optional<std::uint16_t> segment_size,
                          EcnCodepoint ecn) {
  quorvel::quic::Transmit t;
  t.destination = dst.to_endpoint();
  t.contents = contents;
  t.segment_size = segment_size;
  t.source = src;
  t.ecn = ecn;
  auto r = sender.socket->try_send(t);
  // A full socket is back-pressure rather than failure. No waker reaches this function, so this
  // Pending registers none, unlike a relay's.
  if (!r && r.error().kind == quorvel::quic::SocketError::Kind::WouldBlock) return SendResult::pending();
  if (!r) return SendResult::failed(r.error().message);
  (dst.is_v4() ? sender.metrics->send_ipv4 : sender.metrics->send_ipv6).inc(contents.size());
  return SendResult::ok();
}

SendResult TransportsSender::poll_send(const Waker& waker, const NetworkPath& path,
                                       std::optional<std::uint16_t> segment_size, std::span<const std::byte> contents,
                                       EcnCodepoint ecn) const {
  quorvel::rt::Span span;
  // The path is formatted only when the level is enabled, which spares that cost on each send;
  // otherwise an empty span is entered.
  if (quorvel::rt::log_enabled(quorvel::rt::Level::Info, TARGET)) {
    span = quorvel::rt::Span(quorvel::rt::Level::Info, TARGET, "poll_send",
                             {{"network_path", network_path_debug(path)}, {"len", contents.size()}});
  }
  auto entered = span.enter();
  if (auto* ip = std::get_if<NetworkPathIp>(&path)) return send_ip(*ip, segment_size, contents, ecn);
  if (auto* relay = std::get_if<NetworkPathRelay>(&path)) return send_relay(waker, *relay, segment_size, contents, ecn);
  return send_custom(waker, std::get<NetworkPathCustom>(path), segment_size, contents, ecn);
}

SendResult TransportsSender::send_ip(const NetworkPathIp& path, std::optional<std::uint16_t> segment_size,
                                     std::span<const std::byte> contents, EcnCodepoint ecn) const {
  const bool v4 = path.remote.is_v4();
  const auto& list = v4 ? ip_.v4 : ip_.v6;
  // The first match wins, and its result is final: a Pending or failed send does not move on to
  // another socket.
  for (const auto& s : list)
    if (ip_sender_matches(s.config, path.local, path.remote))
      return ip_sender_send(s, path.remote, path.local, contents, segment_size, ecn);
  const auto& index = v4 ? ip_.default_v4_index : ip_.default_v6_index;
  if (index && *index < list.size()) {
    const IpSender& d = list[*index];
    // A given source address decides the family, not the remote. With an IPv6 source and an IPv4
    // remote, the IPv4 default is looked up but refused, and the transmit is dropped.
    const bool family_v4 = path.local ? path.local->is_v4() : v4;
    if (ip_config_is_default(d.config) && ip_config_is_v4(d.config) == family_v4)
      return ip_sender_send(d, path.remote, path.local, contents, segment_size, ecn);
  }
  return no_valid_transport(NetworkPath{path});
}

SendResult TransportsSender::send_relay(const Waker& waker, const NetworkPathRelay& path,
                                        std::optional<std::uint16_t> segment_size, std::span<const std::byte> contents,
                                        EcnCodepoint ecn) const {
  if (relay_.empty()) return no_valid_transport(NetworkPath{path});
  for (const auto& r : relay_) {
    // The item owns a copy because the channel may hold it after the caller's span is gone. It is
    // rebuilt for each relay, as try_send consumes it. A segment size of 0 means a single
    // datagram.
    RelaySendItem item{path.url, path.endpoint_id,
                       RelayDatagrams{ecn, segment_size.value_or(0), std::vector<std::byte>(contents.begin(), contents.end())}};
    SendResult res = r->try_send(std::move(item), waker);
    // Only a full relay passes the turn to the next one; an error such as a closed channel is
    // returned at once.
    if (res.kind == SendResult::Kind::Pending) continue;
    return res;
  }
  return SendResult::pending();
}

SendResult TransportsSender::send_custom(const Waker& waker, const NetworkPathCustom& path,
                                         std::optional<std::uint16_t> segment_size, std::span<const std::byte> contents,
                                         EcnCodepoint ecn) const {
  for (const auto& c : custom_) {
    if (!c->is_valid_send_addr(path.remote)) continue;
    SendResult res = c->poll_send(waker, path.remote, path.local, contents, segment_size, ecn);
    if (res.kind == SendResult::Kind::Pending) continue;
    return res;
  }
  return no_valid_transport(NetworkPath{path});
}

}  // namespace zevo
