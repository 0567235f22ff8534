/*
 * Checks which addresses a socket advertises as its own. Each test builds a socket from a bind
 * address, a fake local address and an interface state, calls update_direct_addrs with or without
 * a network report, and reads back the stored list. Local interfaces, the port mapper, configured
 * addresses and the report all feed that list, and an address found by several of them appears
 * once. The last test looks at the interface filter alone, which removes our own adapter before
 * the socket sees the machine's state.
 */
#include "zevo/src/socket/direct_addrs.hpp"

#include <gtest/gtest.h>

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/service_fakes.hpp"
#include "zevo/src/socket/tests/socket_fixture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

namespace ip = boost::asio::ip;

using testing::sa;

// The machine's interfaces with their addresses, as the monitor reports them to the socket.
InterfaceState machine(std::vector<std::pair<std::string, std::vector<InterfaceAddr>>> ifaces) {
  // The state passes through the own-adapter filter on return, so cases built with this helper
  // hand the socket a state from which our adapter is already gone.
  InterfaceState st;
  std::uint32_t index = 2;
  for (auto& [name, addrs] : ifaces) st.interfaces.push_back(Interface{index++, name, true, false, std::move(addrs)});
  netmon::fill_availability(st);
  return without_own_adapter(st);
}
InterfaceAddr v4(const char* a) { return InterfaceAddr{ip::make_address(a), 24, {}}; }
InterfaceAddr v6(const char* a, bool deprecated = false) {
  // Sets one flag or the other, so the address has a known status. An address built with empty
  // flags is a different case, with nothing known about it, and is tested separately.
  Ipv6Flags f;
  f.deprecated = deprecated;
  f.permanent = !deprecated;
  return InterfaceAddr{ip::make_address(a), 64, f};
}


// Counts publications, which shows whether an update reached the lookup services or was dropped as
// unchanged.
class RecordingService final : public AddressLookupService {
 public:
  int published = 0;
  void publish(const std::optional<RelayUrl>&, const std::vector<SocketAddr>&) override { ++published; }
};

struct DirectFixture {
  // Declared before the socket, which takes its executor, so that it is built first and destroyed
  // last.
  boost::asio::io_context io;
  Socket sock{testing::test_id(1), io.get_executor(), std::make_shared<SocketMetrics>()};
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();

  // One IPv4 socket bound to `bound`, with the local address `local`.
  DirectFixture(SocketAddr bound, SocketAddr local, InterfaceState st = {}) {
    // The bind address and the local address are kept apart: the first holds the port that was
    // asked for, where 0 means any, and the second the port the socket really has.
    sock.ip_bind_addrs = {bound};
    Transports t;
    t.ip.v4.push_back({std::make_shared<testing::FakeUdpSocket>(local.to_endpoint()), testing::v4_config("0.0.0.0", 0),
                       sock.metrics, nullptr});
    sock.local_addrs = transports_local_addrs_watch(t, sock.me);
    sock.netmon = std::make_shared<testing::FakeNetworkMonitor>(std::move(st));
    sock.address_lookup->add(service);
  }
  std::vector<std::string> addrs() const {
    std::vector<std::string> out;
    for (const auto& d : sock.direct_addrs.addrs()) out.push_back(d.debug_form());
    return out;
  }
};

TEST(DirectAddrs, SourcesInOrderFirstTypeWins) {
  const InterfaceState st = machine({{"eth0", {v4("192.168.1.5")}}});
  DirectFixture f(sa("0.0.0.0", 7777), sa("0.0.0.0", 7777), st);
  auto mapper = std::make_shared<testing::FakePortMapper>();
  mapper->set_external(sa("198.51.100.7", 40000));
  f.sock.port_mapper = mapper;
  {
    std::unique_lock lock(f.sock.configured_addrs_mutex);
    // Also found by the port mapper, and by address discovery: listed by those.
    f.sock.configured_addrs = {sa("198.51.100.7", 40000), sa("203.0.113.9", 1), sa("2001:db8::7", 40001)};
  }
  Report r;
  r.global_v4 = sa("198.51.100.7", 40000);  // also the port-mapped address
  r.mapping_varies_by_dest_ipv4 = false;
  r.mapping_varies_by_dest_ipv6 = true;     // counts as varying
  r.global_v6 = sa("2001:db8::7", 40001);
  testing::LogCapture logs;
  EXPECT_TRUE(update_direct_addrs(f.sock, r));
  // The list is ordered by address and not by source. The entry with port 7777 joins the reported
  // public IPv4 address to the socket's fixed port, because the mapping varies.
  EXPECT_EQ(f.addrs(), (std::vector<std::string>{
                           "DirectAddr { addr: 192.168.1.5:7777, typ: Local }",
                           "DirectAddr { addr: 198.51.100.7:7777, typ: Qad4LocalPort }",
                           "DirectAddr { addr: 198.51.100.7:40000, typ: Portmapped }",
                           "DirectAddr { addr: 203.0.113.9:1, typ: Config }",
                           "DirectAddr { addr: [2001:db8::7]:40001, typ: Qad }",
                       }));
  EXPECT_EQ(f.service->published, 1);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].target, "zevo::_events::direct_addrs");

  // The same set again: nothing logged or published, but the time moves.
  const auto first = *f.sock.direct_addrs.updated_at();
  logs.clear();
  // False means that the set did not change.
  EXPECT_FALSE(update_direct_addrs(f.sock, r));
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(f.service->published, 1);
  // Not a strict comparison, since two quick updates may read the same time.
  EXPECT_GE(*f.sock.direct_addrs.updated_at(), first);
}

// The public address with the local port is added only if a port was fixed at bind time and at
// least one family reports a varying mapping. An absent verdict counts as not varying, so two
// absent ones add nothing.
TEST(DirectAddrs, MappingVariesOnlyWithAFixedPortAndAVerdict) {
  struct Case {
    const char* name;
    std::uint16_t bound_port;
    std::optional<bool> v4, v6;
    bool local_port_added;
  } cases[] = {
      {"port 0 never", 0, true, true, false},
      {"ipv4 varies", 7777, true, std::nullopt, true},
      {"both absent do not vary", 7777, std::nullopt, std::nullopt, false},
      {"false and true vary", 7777, false, true, true},
      {"both false", 7777, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the port 0 case the socket still has a real local port, 5555. This shows that the
    // requested port decides, not the one in use.
    DirectFixture f(sa("192.168.1.5", c.bound_port), sa("192.168.1.5", c.bound_port ? c.bound_port : 5555));
    Report r;
    r.global_v4 = sa("198.51.100.7", 40000);
    r.mapping_varies_by_dest_ipv4 = c.v4;
    r.mapping_varies_by_dest_ipv6 = c.v6;
    update_direct_addrs(f.sock, r);
    bool found = false;
    for (const auto& d : f.sock.direct_addrs.addrs()) found |= d.typ == DirectAddrType::Qad4LocalPort;
    EXPECT_EQ(found, c.local_port_added);
  }
}

// The wildcard address itself is of no use to a peer, so it is replaced by interface addresses
// with the socket's port. Loopback stands in here because the machine has nothing else.
TEST(DirectAddrs, WildcardSocketOnALoopbackOnlyMachineAdvertisesLoopback) {
  InterfaceState st;
  st.interfaces.push_back(Interface{1, "lo", true, true, {InterfaceAddr{ip::make_address("127.0.0.1"), 8, {}}}});
  DirectFixture f(sa("0.0.0.0", 0), sa("0.0.0.0", 41000), st);
  update_direct_addrs(f.sock, std::nullopt);
  EXPECT_EQ(f.addrs(), (std::vector<std::string>{"DirectAddr { addr: 127.0.0.1:41000, typ: Local }"}));
}

TEST(DirectAddrs, DeprecatedAddressesAndOurOwnAdapterAreNeverAdvertised) {
  struct Case {
    const char* name;
    SocketAddr bound, local;
    InterfaceState st;
    std::vector<std::string> expect;
  } cases[] = {
      {"deprecated IPv6 address on a wildcard socket", sa("::", 0), sa("::", 41000),
       machine({{"eth0", {v6("2001:db8::1", true), v6("2001:db8::2")}}}),
       {"DirectAddr { addr: [2001:db8::2]:41000, typ: Local }"}},
      {"the same address without flags", sa("::", 0), sa("::", 41000),
       machine({{"eth0", {InterfaceAddr{ip::make_address("2001:db8::1"), 64, {}}}}}),
       {"DirectAddr { addr: [2001:db8::1]:41000, typ: Local }"}},
      {"deprecated IPv6 address a socket is bound to", sa("2001:db8::1", 0), sa("2001:db8::1", 41000),
       machine({{"eth0", {v6("2001:db8::1", true)}}}), {}},
      {"our adapter beside the LAN, wildcard socket", sa("0.0.0.0", 0), sa("0.0.0.0", 41000),
       machine({{"eth0", {v4("192.168.1.5")}}, {"Quorvel", {v4("10.77.0.2"), v6("fe80::1234")}}}),
       {"DirectAddr { addr: 192.168.1.5:41000, typ: Local }"}},
      {"a LAN that happens to use our subnet is no adapter of ours", sa("0.0.0.0", 0), sa("0.0.0.0", 41000),
       machine({{"eth0", {v4("10.77.0.9")}}}), {"DirectAddr { addr: 10.77.0.9:41000, typ: Local }"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    Socket sock{testing::test_id(1), io.get_executor(), std::make_shared<SocketMetrics>()};
    sock.ip_bind_addrs = {c.bound};
    Transports t;
    auto fake = std::make_shared<testing::FakeUdpSocket>(c.local.to_endpoint());
    // The fake goes into the list of its own family, with a wildcard config in both branches; the
    // bind address under test reaches the socket through ip_bind_addrs.
    if (c.local.is_v4()) {
      t.ip.v4.push_back({fake, testing::v4_config("0.0.0.0", 0), sock.metrics, nullptr});
    } else {
      t.ip.v6.push_back({fake, testing::v6_config("::", 0), sock.metrics, nullptr});
    }
    sock.local_addrs = transports_local_addrs_watch(t, sock.me);
    sock.netmon = std::make_shared<testing::FakeNetworkMonitor>(c.st);
    update_direct_addrs(sock, std::nullopt);
    std::vector<std::string> got;
    for (const auto& d : sock.direct_addrs.addrs()) got.push_back(d.debug_form());
    EXPECT_EQ(got, c.expect);
  }
}

// Apart from our adapter the machine has only a link-local IPv6 address. IPv4, global IPv6 and the
// default route all come from the adapter, so all three must vanish with it.
TEST(OwnAdapter, LeftOutOfTheMonitorsStateWithItsRouteAndAvailability) {
  InterfaceState st;
  st.interfaces.push_back(Interface{2, "eth0", true, false, {InterfaceAddr{ip::make_address("fe80::1"), 64, {}}}});
  st.interfaces.push_back(Interface{7, "Quorvel", true, false, {v4("10.77.0.2"), v6("2001:db8::77")}});
  st.default_route_interface_v4 = "Quorvel";
  netmon::fill_availability(st);
  // Makes sure that IPv4 counted as available before filtering; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(st.have_v4);
  const InterfaceState seen = without_own_adapter(st);
  EXPECT_EQ(seen.regular_addrs(), (std::vector<IpAddr>{ip::make_address("fe80::1")}));
  EXPECT_FALSE(seen.have_v4);
  EXPECT_FALSE(seen.have_v6);
  EXPECT_FALSE(seen.default_route_interface());
  // Our adapter coming up is no change of the machine's network.
  InterfaceState before = st;
  // Rebuilds the state from before the adapter came up, without its interface and its route, to
  // compare the two as the monitor would.
  std::erase_if(before.interfaces, [](const Interface& i) { return i.name == "Quorvel"; });
  before.default_route_interface_v4.reset();
  EXPECT_FALSE(netmon::is_major_change(without_own_adapter(before), seen));
}

}  // namespace
}  // namespace zevo
