/*
 * Decides where an outgoing transmit goes and hands it over without waiting. poll_send checks for
 * a closed socket, then lets route_transmit classify the destination and look mapped addresses up
 * in the socket's maps. A remote route becomes an owned message in that remote's inbox, while a
 * path route goes straight to the transports sender. Past the closed check, each outcome returns
 * success, so a drop shows only in the log and looks like packet loss to the QUIC transport.
 */
#include "zevo/src/socket/send_path.hpp"

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::transports";
using socket_log::Level;

// Rounds up, as the last segment may be short: 3000 bytes at 1200 give (3000 + 1199) / 1200 = 3. A
// missing or zero segment size means one datagram and avoids dividing by zero.
std::size_t datagram_count(std::size_t len, std::optional<std::uint16_t> segment_size) {
  if (!segment_size || *segment_size == 0) return 1;
  return (len + *segment_size - 1) / *segment_size;
}
}  // namespace

quorvel::quic::SocketError connection_closed_error() {
  return quorvel::quic::SocketError{quorvel::quic::SocketError::Kind::Closed, {}, "connection closed"};
}

Route route_transmit(const SocketAddr& dst, const std::optional<IpAddr>& src, const MappedAddrs& maps) {
  MappedAddr kind = classify_mapped_addr(dst);
  if (auto* m = std::get_if<MappedMixed>(&kind)) {
    auto id = maps.endpoint_addrs.key_of(m->addr);
    if (!id) {
      ZEVO_SOCKET_LOG(Level::Error, TARGET, "unknown NodeIdMappedAddr, dropped transmit", {{"dst", dst.to_string()}});
      return RouteDropped{};
    }
    // The source is only logged: RouteToRemote has no field for it, so the transmit goes on
    // without it.
    if (src)
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "oops, flub didn't think this would happen",
                      {{"dst", dst.to_string()}, {"src_ip", ip_to_string(*src)}, {"dst_endpoint", id->fmt_short()}});
    return RouteToRemote{*id, m->addr};
  }
  if (auto* r = std::get_if<MappedRelay>(&kind)) {
    auto key = lookup_relay_mapped_addr(maps.relay_addrs, r->addr);
    if (!key) {
      ZEVO_SOCKET_LOG(Level::Error, TARGET, "unknown RelayMappedAddr, dropped transmit");
      return RouteDropped{};
    }
    return RouteToPath{NetworkPathRelay{key->url, key->endpoint_id}};
  }
  if (auto* c = std::get_if<MappedCustom>(&kind)) {
    auto addr = lookup_custom_mapped_addr(maps.custom_addrs, c->addr);
    if (!addr) {
      ZEVO_SOCKET_LOG(Level::Error, TARGET, "unknown CustomMappedAddr, dropped transmit");
      return RouteDropped{};
    }
    // Stays empty when the source is absent, not a custom mapped address or not in the map; unlike
    // an unknown destination, that does not drop the transmit.
    std::optional<CustomAddr> local;
    if (src && src->is_v6()) {
      auto src_kind = classify_mapped_addr(SocketAddr(*src, 0));
      if (auto* sc = std::get_if<MappedCustom>(&src_kind)) local = lookup_custom_mapped_addr(maps.custom_addrs, sc->addr);
    }
    return RouteToPath{NetworkPathCustom{*addr, local}};
  }
  return RouteToPath{NetworkPathIp{to_canonical(dst), src}};
}

std::expected<void, quorvel::quic::SocketError> Sender::poll_send(const quorvel::quic::Transmit& t) const {
  if (sock_->shutdown.closed.load(std::memory_order_acquire)) return std::unexpected(connection_closed_error());
  const SocketAddr dst = SocketAddr::from_endpoint(t.destination);
  Route route = route_transmit(dst, t.source, sock_->mapped_addrs);
  if (std::holds_alternative<RouteDropped>(route)) return {};

  if (auto* remote = std::get_if<RouteToRemote>(&route)) {
    // The bytes are copied into shared storage, because the message can outlive this call and the
    // caller's buffer.
    RemoteSendDatagram msg{remote_sender_,
                           OwnedTransmit{t.ecn,
                                         std::make_shared<const std::vector<std::byte>>(t.contents.begin(),
                                                                                       t.contents.end()),
                                         t.segment_size}};
    auto inbox = sock_->remote_actors.get(remote->endpoint_id);
    RemoteStateMessage m{std::move(msg)};
    // The message stays ours when refused, so the log can show it.
    std::string shown;
    // Rendered before the move below, and only when Debug is on, so that ordinary sends skip the
    // formatting.
    if (socket_log::log_enabled(Level::Debug, TARGET)) shown = remote_message_debug(m);
    // A remote without an inbox and an inbox that refuses the message end in the same logged drop.
    if (inbox && inbox->try_send(std::move(m))) {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "sent transmit",
                      {{"dst", dst.to_string()}, {"dst_endpoint", remote->endpoint_id.fmt_short()}});
    } else {
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "RemoteStateActor inbox dropped message",
                      {{"dst", dst.to_string()}, {"dst_endpoint", remote->endpoint_id.fmt_short()}, {"msg", shown}});
    }
    return {};
  }

  // The other two alternatives have returned by now; one added to Route without its own branch
  // would make this get throw.
  const NetworkPath& path = std::get<RouteToPath>(route).path;
  // The callback does nothing, so no retry follows a pending transport; that is why Pending is
  // handled below as a drop.
  SendResult r = sender_->poll_send([] {}, path, t.segment_size, t.contents, t.ecn);
  switch (r.kind) {
    case SendResult::Kind::Pending:
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "transport pending, dropped transmit", {{"dst", network_path_debug(path)}});
      break;
    case SendResult::Kind::Error:
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "dropped transmit: " + r.error, {{"dst", network_path_debug(path)}});
      break;
    case SendResult::Kind::Ok:
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "sent transmit",
                      {{"dst", network_path_debug(path)},
                       {"len", std::to_string(t.contents.size())},
                       {"datagram_count", std::to_string(datagram_count(t.contents.size(), t.segment_size))}});
      break;
  }
  return {};
}

}  // namespace zevo
