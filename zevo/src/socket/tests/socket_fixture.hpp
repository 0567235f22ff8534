// A socket over fake UDP sockets and a queued relay transport, for the send and receive path tests.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/tests/fake_udp_socket.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"
#include "zevo/src/socket/transport.hpp"
#include "zevo/src/socket/transports/relay/queued_relay_transport.hpp"

namespace zevo::testing {

namespace ip = boost::asio::ip;

inline SocketAddr sa(const char* a, std::uint16_t port) { return SocketAddr(ip::make_address(a), port); }
inline quorvel::quic::SocketAddr ep(const char* a, std::uint16_t port) { return {ip::make_address(a), port}; }

inline IpConfig v4_config(const char* net, std::uint8_t prefix, bool is_default = false) {
  return IpConfigV4{Ipv4Net{ip::make_address_v4(net), prefix}, false, is_default, 0};
}
inline IpConfig v6_config(const char* net, std::uint8_t prefix, bool is_default = false) {
  return IpConfigV6{Ipv6Net{ip::make_address_v6(net), prefix}, false, is_default, 0, 0};
}

// A remote inbox that records what it was offered; `accept` false plays a full or stopped actor.
class RecordingInbox final : public RemoteInbox {
 public:
  bool accept = true;
  std::vector<RemoteStateMessage> got;
  // The message is taken by value, so a refused one is gone when this returns and leaves no trace
  // in `got`. `accept` is read on each call, so a test can flip it between two messages.
  bool try_send(RemoteStateMessage msg) override {
    if (!accept) return false;
    got.push_back(std::move(msg));
    return true;
  }
};

// Builds a Socket and a Transport over it, and keeps shared pointers to the fakes, so a test can
// still reach them after the Transports struct has been moved into the transport. The pointer of a
// source switched off in Options stays null.
struct SocketFixture {
  struct Options {
    bool v4 = true;
    bool v6 = true;
    bool relay = true;
    std::size_t relay_capacity = QueuedRelayTransport::SEND_CAPACITY;
  };

  // Declared first and so destroyed last, after the socket that was given its executor. The
  // fixture never runs it: a handler posted there waits until the test runs the context.
  boost::asio::io_context io;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<Socket> sock;
  // IPv4 sockets in send order (longest prefix first): 192.168.1.10/24, then 0.0.0.0/0 (the default).
  std::shared_ptr<FakeUdpSocket> v4_lan, v4_any, v6_any;
  std::shared_ptr<QueuedRelayTransport> relay;
  std::unique_ptr<Transport> transport;

  SocketFixture() : SocketFixture(Options{}) {}
  explicit SocketFixture(Options o) {
    // The same metrics object goes to the socket and to each IP transport below, so a test reads
    // the counts from one place.
    sock = std::make_shared<Socket>(test_id(100), io.get_executor(), metrics);
    Transports t;
    if (o.v4) {
      v4_lan = std::make_shared<FakeUdpSocket>(ep("192.168.1.10", 1001), 8);
      v4_any = std::make_shared<FakeUdpSocket>(ep("0.0.0.0", 1000), 16);
      t.ip.v4.push_back({v4_lan, v4_config("192.168.1.10", 24), metrics, nullptr});
      t.ip.v4.push_back({v4_any, v4_config("0.0.0.0", 0, true), metrics, nullptr});
      // The position of `v4_any` in the vector above; it must move with that entry if the order
      // changes. No default is set for IPv6.
      t.ip.default_v4_index = 1;
    }
    if (o.v6) {
      v6_any = std::make_shared<FakeUdpSocket>(ep("::", 1002), 4);
      t.ip.v6.push_back({v6_any, v6_config("::", 0), metrics, nullptr});
    }
    if (o.relay) {
      relay = std::make_shared<QueuedRelayTransport>(o.relay_capacity);
      t.relay.push_back(relay);
    }
    transport = std::make_unique<Transport>(sock, std::move(t));
  }

  // One transmit of `len` bytes through the QUIC transport's seam.
  std::expected<void, quorvel::quic::SocketError> send(const SocketAddr& dst, std::size_t len = 100,
                                                       std::optional<IpAddr> src = std::nullopt,
                                                       std::optional<std::uint16_t> segment_size = std::nullopt) {
    // `payload` and `t` live until the call returns, and the span covers just this one transmit,
    // so the result is that of a single poll_send.
    std::vector<std::byte> payload(len, std::byte{0x42});
    quorvel::quic::Transmit t;
    t.destination = dst.to_endpoint();
    t.contents = payload;
    t.source = src;
    t.segment_size = segment_size;
    return transport->send(std::span<const quorvel::quic::Transmit>(&t, 1));
  }
};

}  // namespace zevo::testing
