// Two peers of one connection on the simulated network, each behind its own NAT kind (or none), with a relay and
// an observed-address server on the wide-area side:
//
//   [client 10.1.0.2] --10 ms-- [NAT 198.51.100.1] --20 ms--+            +--20 ms-- [NAT 203.0.113.1] --10 ms-- [server 10.2.0.2]
//                                                           wan 192.0.2.0/24 (observed-address server .53)
//   client ==== relay (50 ms each way per side) ==== server
//
// Without a NAT a peer sits on the wan itself (198.51.100.2 / 203.0.113.2) behind its 10 ms link only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "testing/simlink/actor_stand_in.hpp"
#include "testing/simlink/network.hpp"
#include "testing/simlink/peer_node.hpp"

namespace quorvel::simlink::testing {

using namespace std::chrono_literals;

enum class NatKind { None, EimEif, EimAdf, EimApdf, Symmetric };

inline const char* nat_name(NatKind k) {
  switch (k) {
    case NatKind::None: return "no NAT";
    case NatKind::EimEif: return "EIM+EIF";
    case NatKind::EimAdf: return "EIM+ADF";
    case NatKind::EimApdf: return "EIM+APDF";
    case NatKind::Symmetric: return "symmetric";
  }
  return "?";
}

inline NatConfig nat_config(NatKind k) {
  switch (k) {
    case NatKind::EimEif: return {Mapping::EndpointIndependent, Filtering::EndpointIndependent};
    case NatKind::EimAdf: return {Mapping::EndpointIndependent, Filtering::AddressDependent};
    case NatKind::Symmetric:
      return {Mapping::AddressAndPortDependent, Filtering::AddressAndPortDependent, PortAssignment::Random};
    default: return {Mapping::EndpointIndependent, Filtering::AddressAndPortDependent};
  }
}

// The punch matrix: whether a hole-punch round between these two NAT kinds opens a direct path. Both map
// endpoint-independently: each probes the other's advertised address and opens its own filter doing so. One
// symmetric side probes from a port nobody knows: the other side's filter must let that in.
inline bool punch_goes_direct(NatKind client, NatKind server) {
  // A side maps endpoint-independently (no NAT counts as such, with no filter at all).
  auto maps_independently = [](NatKind k) { return k != NatKind::Symmetric; };
  // Its filter lets in a probe from a port it never sent to, at an address it did send to.
  auto lets_unknown_port_in = [](NatKind k) {
    return k == NatKind::None || k == NatKind::EimEif || k == NatKind::EimAdf;
  };
  return (maps_independently(client) && maps_independently(server)) ||
         (maps_independently(client) && lets_unknown_port_in(client)) ||
         (maps_independently(server) && lets_unknown_port_in(server));
}

inline SocketAddr v4(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }
inline bool is_direct(const std::optional<SocketAddr>& a) { return a && !relay_mapped_peer(*a); }

struct PeerSetup {
  NatKind nat = NatKind::None;
  Duration mapping_timeout = std::chrono::minutes(2);
  Duration lan_delay = 10ms;
  Duration wan_delay = 20ms;
  Duration relay_delay = 50ms;
};

class Scenario {
 public:
  struct End {
    Host* host = nullptr;
    Nat* nat = nullptr;
    std::shared_ptr<SimSocket> socket;
    std::unique_ptr<PeerNode> node;
    std::unique_ptr<ActorStandIn> actor;
    Link* relay_link = nullptr;
    // The first link on the way out: the host's own link (its MTU, loss or cut shape every direct path).
    Link& access() { return host->link(); }
  };

  Scenario(std::uint64_t seed, PeerSetup client, PeerSetup server)
      : net(seed), wan(net.realm("wan")), qad_host(net.host(wan, "192.0.2.53", "observed-address server")) {
    qad_socket = qad_host.bind(7842);
    qad_socket->set_handler([](const quic::RecvMeta&, std::span<const std::byte>) {});
    quic::path::PathSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(net.random().next_u32());
    build(c, client, "client", "10.1.0.2", "198.51.100", quic::Side::Client, 1, 2, secret);
    build(s, server, "server", "10.2.0.2", "203.0.113", quic::Side::Server, 2, 1, secret);
  }

  // Handshake done (through the relay): keys in place, actors running, each side advertising its LAN address and
  // the address the observed-address server saw.
  // `advertise` false: no candidates, so no round ever starts.
  void start(bool advertise = true) {
    s.node->activate();
    c.node->activate();
    s.actor->start();
    c.actor->start();
    if (!advertise) return;
    for (End* e : {&c, &s}) {
      auto own = SocketAddr(e->host->ip(), e->socket->port());
      ASSERT_TRUE(e->node->add_local_candidate(own).has_value());
      if (auto pub = observed(*e); pub && *pub != own) {
        ASSERT_TRUE(e->node->add_local_candidate(*pub).has_value());
      }
    }
  }

  // start(), then ten seconds for the actors to pick a direct path; whether both did.
  bool reach_direct() {
    start();
    net.run_for(std::chrono::seconds(10));
    return is_direct(c.actor->selected_remote()) && is_direct(s.actor->selected_remote());
  }

  // Sends numbered datagrams of `size` bytes from both sides, one each `every`, `count` of them from now.
  void stream_both_ways(std::uint64_t count, Duration every, std::size_t size) {
    const Instant begin = net.now();
    for (std::uint64_t i = 0; i < count; ++i)
      net.at(
          begin + every * i,
          [this, i, size] {
            c.node->send_app(i, size);
            s.node->send_app(i, size);
          },
          "test datagram");
  }

  // What an observed-address server sees of `e`'s socket: one datagram out, then the NAT's mapping towards it.
  std::optional<SocketAddr> observed(End& e) {
    const auto qad = SocketAddr(qad_host.ip(), 7842);
    const std::byte b[1] = {std::byte{0x3f}};
    e.node->send_raw(qad, b);
    net.run_for(200ms);
    if (!e.nat) return SocketAddr(e.host->ip(), e.socket->port());
    return e.nat->mapped(SocketAddr(e.host->ip(), e.socket->port()), qad);
  }

  // Stops the actors and closes both sides, lets everything in flight land and checks that nothing is left.
  void finish() {
    for (End* e : {&c, &s}) e->actor->stop();
    for (End* e : {&c, &s}) e->node->close();
    EXPECT_TRUE(net.run_until_idle(net.now() + 60s));
    const auto left = net.leftovers();
    EXPECT_TRUE(left.empty()) << left.front();
  }

  std::string logs() const {
    std::string out;
    for (const End* e : {&c, &s}) {
      out += e == &c ? "client:\n" : "server:\n";
      for (const auto& l : e->node->event_log()) out += "  " + l + "\n";
    }
    return out;
  }

  Network net;
  Realm& wan;
  Host& qad_host;
  std::shared_ptr<SimSocket> qad_socket;
  End c, s;

 private:
  void build(End& e, const PeerSetup& p, const std::string& name, const char* lan_ip, const char* wan_net,
             quic::Side side, EndpointId self, EndpointId peer, const quic::path::PathSecret& secret) {
    if (p.nat == NatKind::None) {
      e.host = &net.host(wan, std::string(wan_net) + ".2", name);
    } else {
      Realm& lan = net.realm(name + " lan");
      auto cfg = nat_config(p.nat);
      cfg.mapping_timeout = p.mapping_timeout;
      e.nat = &net.nat(lan, wan, std::string(wan_net) + ".1", cfg, name + " NAT");
      e.nat->link().set({.delay = p.wan_delay});
      e.host = &net.host(lan, lan_ip, name);
    }
    e.host->link().set({.delay = p.nat == NatKind::None ? p.lan_delay + p.wan_delay : p.lan_delay});
    e.socket = e.host->bind(side == quic::Side::Client ? 5000 : 6000);
    e.relay_link = &net.relay().attach(self, e.socket, {.delay = p.relay_delay});
    e.node = std::make_unique<PeerNode>(net, e.socket, PeerConfig{side, self, peer, secret, 2 * p.relay_delay});
    e.actor = std::make_unique<ActorStandIn>(net, *e.node);
  }
};

}  // namespace quorvel::simlink::testing
