// A socket actor over fakes, driven by hand: a manual clock, a seeded random source, one IPv4 socket on the
// unspecified address that can be rebound, a relay transport, a scripted monitor, port mapper and report client.
// Report runs are tasks on `io`; `io.poll()` lets them finish.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "rt/clock.hpp"
#include "rt/random.hpp"
#include "zevo/src/socket/report_schedule.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_actor.hpp"
#include "zevo/src/socket/tests/fake_udp_socket.hpp"
#include "zevo/src/socket/tests/service_fakes.hpp"
#include "zevo/src/socket/tests/socket_fixture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo::testing {

// An interface state with one LAN interface; `route` names it as the default route's.
inline InterfaceState lan_state(const char* v4, bool route = true, std::uint32_t index = 2) {
  InterfaceState st;
  st.interfaces.push_back(Interface{1, "lo", true, true, {InterfaceAddr{ip::make_address("127.0.0.1"), 8, {}}}});
  st.interfaces.push_back(Interface{index, "eth0", true, false, {InterfaceAddr{ip::make_address(v4), 24, {}}}});
  if (route) st.default_route_interface_v4 = "eth0";
  netmon::fill_availability(st);
  return st;
}

struct ActorFixture {
  struct Options {
    bool relays_in_map = true;  // false: an empty relay map
    bool port_mapper = true;
    InterfaceState initial = lan_state("192.168.1.5");  // the monitor's state when the actor starts
  };

  boost::asio::io_context io;
  std::shared_ptr<quorvel::rt::ManualClock> clock = std::make_shared<quorvel::rt::ManualClock>();
  std::shared_ptr<Socket> sock;
  std::shared_ptr<FakeNetworkMonitor> monitor;
  std::shared_ptr<FakePortMapper> mapper;
  std::shared_ptr<ScriptedReportClient> reports = std::make_shared<ScriptedReportClient>();
  std::shared_ptr<RecordingLookup> lookup = std::make_shared<RecordingLookup>();
  std::shared_ptr<QueuedRelayTransport> relay = std::make_shared<QueuedRelayTransport>();
  std::shared_ptr<RecordingInbox> remote = std::make_shared<RecordingInbox>();
  std::shared_ptr<RebindableSocket> ip;
  std::optional<quorvel::rt::Receiver<std::monostate>> finished;
  std::unique_ptr<SocketActor> actor;

  // The binder the IP socket is rebound with: port 0 gets the next free port; `fail` refuses.
  struct Binder {
    std::vector<SocketAddr> asked;
    bool fail = false;
    std::optional<std::uint16_t> taken_port;  // a port some other program holds
    std::uint16_t next_port = 50000;
  };
  std::shared_ptr<Binder> binder = std::make_shared<Binder>();
  int dns_resets = 0;

  ActorFixture() : ActorFixture(Options{}) {}
  explicit ActorFixture(Options o) {
    sock = std::make_shared<Socket>(test_id(1), io.get_executor(), std::make_shared<SocketMetrics>());
    sock->clock = clock;
    sock->random = std::make_shared<quorvel::rt::SeededRandom>(7);
    monitor = std::make_shared<FakeNetworkMonitor>(o.initial);
    sock->netmon = monitor;
    sock->net_report_client = reports;
    sock->address_lookup->add(lookup);
    if (o.relays_in_map) sock->relay_map = std::make_shared<RelayMap>(std::set<RelayUrl>{relay_url("https://r.test./")});
    if (o.port_mapper) {
      mapper = std::make_shared<FakePortMapper>();
      sock->port_mapper = mapper;
    }
    sock->reset_dns_resolver = [this] { ++dns_resets; };
    auto [tx, rx] = quorvel::rt::channel<std::monostate>(8);
    sock->report_finished = std::move(tx);
    finished.emplace(std::move(rx));
    sock->remote_actors.insert(test_id(2), remote);

    auto b = binder;
    auto bind = [b](const quorvel::quic::SocketAddr& e) -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
      const SocketAddr a = SocketAddr::from_endpoint(e);
      b->asked.push_back(a);
      if (b->fail || (b->taken_port && a.port == *b->taken_port))
        return std::unexpected(std::string("Address already in use (os error 98)"));
      SocketAddr local = a;
      if (local.port == 0) local.port = b->next_port++;
      return std::make_shared<FakeUdpSocket>(local.to_endpoint());
    };
    auto udp = std::make_shared<netmon::RebindableUdpSocket>(
        bind, ep("0.0.0.0", 0), std::make_shared<FakeUdpSocket>(ep("0.0.0.0", 40000)));
    ip = std::make_shared<RebindableSocket>(udp);
    Transports t;
    t.ip.v4.push_back({udp, v4_config("0.0.0.0", 0), sock->metrics, ip});
    t.relay.push_back(relay);
    sock->ip_bind_addrs = {sa("0.0.0.0", 0)};
    sock->local_addrs = transports_local_addrs_watch(t, sock->me);

    actor = std::make_unique<SocketActor>(SocketActorParts{sock, nullptr, {ip}, {relay}},
                                          schedule_periodic_stun(*sock, false));
    actor->start();
  }

  // The NetworkChange messages the remote actor got, by their major flag.
  std::vector<bool> handed_on() const {
    std::vector<bool> out;
    for (const auto& m : remote->got)
      if (auto* c = std::get_if<RemoteNetworkChange>(&m)) out.push_back(c->is_major);
    return out;
  }
  // Runs the report tasks that are ready and hands the actor what they said.
  void finish_reports() {
    io.restart();
    io.poll();
    while (finished->try_recv()) actor->on_report_finished();
    io.restart();
    io.poll();
  }
  std::uint64_t counter(const Counter& c) const { return c.get(); }
};

}  // namespace zevo::testing
