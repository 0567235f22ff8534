/*
 * Lets the QUIC path layer send datagrams through the socket's transport and turn relay-mapped
 * addresses back into peer keys. The factory reads from the transport which IP families have
 * sockets, then passes it on to be held weakly, while the socket is held strongly.
 */
#include "zevo/src/socket/path_environment.hpp"

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/transport.hpp"

namespace zevo {

namespace quic = quorvel::quic;

namespace {

class SocketPathEnvironment final : public quic::PathEnvironment {
 public:
  SocketPathEnvironment(std::shared_ptr<Socket> sock, std::weak_ptr<Transport> transport, bool v4, bool v6)
      : sock_(std::move(sock)), transport_(std::move(transport)), v4_(v4), v6_(v6) {}

  void send(const quic::OutgoingDatagram& d) override {
    auto transport = transport_.lock();
    // Once the transport is gone the datagram is dropped silently; the send result below is
    // ignored too, so the path layer hears of no failure here.
    if (!transport) return;
    quic::Transmit t{d.destination, d.contents, d.segment_size, d.source, d.ecn};
    (void)transport->send(std::span(&t, 1));
  }

  // Absent both for an address that is not relay-mapped and for a mapped one with no entry in the
  // relay table.
  std::optional<quic::PeerKey> relay_source(const quic::SocketAddr& relay_mapped) const override {
    auto kind = classify_mapped_addr(SocketAddr::from_endpoint(relay_mapped));
    const auto* relay = std::get_if<MappedRelay>(&kind);
    if (!relay) return std::nullopt;
    auto key = lookup_relay_mapped_addr(sock_->mapped_addrs.relay_addrs, relay->addr);
    if (!key) return std::nullopt;
    return key->endpoint_id.as_bytes();
  }

  bool can_send_family(quic::AddressFamily f) const override { return f == quic::AddressFamily::V4 ? v4_ : v6_; }

 private:
  std::shared_ptr<Socket> sock_;
  std::weak_ptr<Transport> transport_;  // the transport owns the endpoint, which owns us
  bool v4_, v6_;
};

}  // namespace

std::shared_ptr<quic::PathEnvironment> make_path_environment(std::shared_ptr<Socket> sock,
                                                            std::shared_ptr<Transport> transport) {
  // Read once: the environment keeps these two flags for its whole life and does not look at the
  // sockets again.
  const bool v4 = !transport->transports().ip.v4.empty();
  const bool v6 = !transport->transports().ip.v6.empty();
  return std::make_shared<SocketPathEnvironment>(std::move(sock), transport, v4, v6);
}

}  // namespace zevo
