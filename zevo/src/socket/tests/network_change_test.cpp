/*
 * Checks what happens when the machine's network changes: which existing paths a hint lets stay,
 * and how the news reaches the remote actors. A hint is a set of local IP addresses taken from the
 * network monitor's interface state. It judges a path by the kind of its remote address and, for
 * plain IP, by whether the path's local address is still in the set. Separately,
 * handle_network_change offers a message to each registered inbox and passes over one that refuses
 * it.
 */
#include "zevo/src/socket/network_change.hpp"

#include <gtest/gtest.h>

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

namespace ip = boost::asio::ip;

quorvel::quic::SocketAddr ep(const char* a, std::uint16_t p) { return {ip::make_address(a), p}; }

TEST(NetworkChangeHint, WhichPathsMayStay) {
  MappedAddrs maps;
  const auto relay = relay_mapped_addr_for(maps.relay_addrs, testing::relay_url("https://r.test./"), testing::test_id(1));
  const auto custom = custom_mapped_addr_for(maps.custom_addrs, testing::custom_addr(1, {2}));
  const auto mixed = maps.endpoint_addrs.get_or_insert(testing::test_id(1));
  const Hint hint({ip::make_address("192.168.1.10"), ip::make_address("127.0.0.1")});
  const Hint empty({});
  struct Case {
    const char* name;
    const Hint* hint;
    quorvel::quic::SocketAddr remote;
    std::optional<const char*> local;
    bool keep;
  } cases[] = {
      {"ip path without local address", &empty, ep("203.0.113.1", 1), std::nullopt, true},
      {"ip path over an address still there", &hint, ep("203.0.113.1", 1), "192.168.1.10", true},
      {"ip path over a vanished address", &hint, ep("203.0.113.1", 1), "192.168.1.11", false},
      {"no address left on the machine", &empty, ep("203.0.113.1", 1), "192.168.1.10", false},
      {"relay path always", &empty, relay.socket_addr().to_endpoint(), "192.168.1.10", true},
      {"custom path never", &hint, custom.socket_addr().to_endpoint(), std::nullopt, false},
      {"endpoint-id mapped is refused", &hint, mixed.socket_addr().to_endpoint(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::optional<IpAddr> local;
    if (c.local) local = ip::make_address(*c.local);
    EXPECT_EQ(c.hint->keep_path_after_change(c.remote, local), c.keep);
    // The case name selects the expected log count, so renaming the endpoint-id row breaks this
    // check.
    const bool mixed_case = std::string(c.name).starts_with("endpoint-id");
    EXPECT_EQ(logs.with("A mixed address can not be used for network changes").size(), mixed_case ? 1u : 0u);
  }
  // The addresses print in sorted order, not in the order given to the constructor.
  EXPECT_EQ(hint.debug_form(), "Hint { local_addrs: {127.0.0.1, 192.168.1.10} }");
}

TEST(NetworkChangeHint, BuiltFromTheMonitorsRegularAndLoopbackAddresses) {
  boost::asio::io_context io;
  Socket sock(testing::test_id(1), io.get_executor(), std::make_shared<SocketMetrics>());
  InterfaceState st;
  auto addr = [](const char* a) { return InterfaceAddr{ip::make_address(a), 64, {}}; };
  st.interfaces = {Interface{1, "lo", true, true, {addr("127.0.0.1"), addr("::1")}},
                   Interface{2, "eth0", true, false, {addr("10.0.0.2"), addr("2001:db8::2")}},
                   Interface{3, "eth1", true, false, {addr("10.0.0.2")}}};
  sock.netmon = std::make_shared<StaticNetworkMonitor>(st);
  auto hint = make_network_change_hint(sock);
  EXPECT_EQ(hint->local_addrs().size(), 4u);  // duplicates collapsed
  EXPECT_TRUE(hint->local_addrs().contains(ip::make_address("::1")));
}

// Takes everything, or nothing once "full".
class Inbox final : public RemoteInbox {
 public:
  bool full = false;
  std::vector<bool> majors;
  // Returning false tells the sender that the message was not taken. std::get throws on any other
  // kind of message, so the test also fails if something else is sent.
  bool try_send(RemoteStateMessage m) override {
    if (full) return false;
    majors.push_back(std::get<RemoteNetworkChange>(m).is_major);
    return true;
  }
};

TEST(NetworkChangeHint, EveryRemoteActorHearsOfTheChangeAndAFullOneIsSkipped) {
  boost::asio::io_context io;
  Socket sock(testing::test_id(1), io.get_executor(), std::make_shared<SocketMetrics>());
  handle_network_change(sock, nullptr, true);  // nobody to tell: nothing happens
  auto a = std::make_shared<Inbox>(), b = std::make_shared<Inbox>(), c = std::make_shared<Inbox>();
  b->full = true;
  sock.remote_actors.insert(testing::test_id(2), a);
  sock.remote_actors.insert(testing::test_id(3), b);
  sock.remote_actors.insert(testing::test_id(4), c);
  // One major and one minor change. Both a and c must record true then false, so a refusal by b
  // neither stops the round nor alters the flag for the others.
  handle_network_change(sock, nullptr, true);
  handle_network_change(sock, nullptr, false);
  EXPECT_EQ(a->majors, (std::vector<bool>{true, false}));
  EXPECT_TRUE(b->majors.empty());
  EXPECT_EQ(c->majors, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zevo
