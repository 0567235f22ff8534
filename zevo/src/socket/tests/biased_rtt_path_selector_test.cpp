/*
 * Runs the path selector against hand-made connections and checks which path it names. A fake
 * connection answers round-trip times by path id, a separate map ties those ids to network paths,
 * and the selector joins the two before comparing them with the current path. An empty selection
 * means that the current path stays, or that nothing is usable. The tests cover the choice on one
 * connection, the same path spread over several connections, and the log lines, which are captured
 * while the selector runs.
 */
#include "zevo/src/socket/biased_rtt_path_selector.hpp"

#include <gtest/gtest.h>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

class FakeConnection : public PathRttSource {
 public:
  // An id missing from this map stands for a path whose time is not known yet; path_rtt then gives
  // nullopt rather than zero, which would look like the fastest path.
  std::map<std::uint32_t, std::chrono::nanoseconds> rtts;
  std::optional<std::chrono::nanoseconds> path_rtt(std::uint32_t id) const override {
    if (auto it = rtts.find(id); it != rtts.end()) return it->second;
    return std::nullopt;
  }
};

NetworkPath v4(std::uint8_t last) {
  return NetworkPathIp{SocketAddr(IpAddr(ip::address_v4(ip::address_v4::bytes_type{192, 0, 2, last})), 1000), std::nullopt};
}
NetworkPath v6(std::uint8_t last) {
  // The value-initialised array leaves the middle bytes zero, so `last` alone tells two addresses
  // apart: 1 gives 2001:db8::1.
  ip::address_v6::bytes_type b{};
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = last;
  return NetworkPathIp{SocketAddr(IpAddr(ip::address_v6(b)), 1000), std::nullopt};
}
// The URL is the same for each relay path, so two of them differ by endpoint id alone.
NetworkPath relay(std::uint8_t id) {
  return NetworkPathRelay{testing::relay_url("https://relay.test./"), testing::test_id(id)};
}
NetworkPath custom(std::uint64_t id) { return NetworkPathCustom{testing::custom_addr(id, {1}), std::nullopt}; }

struct PathRtt {
  NetworkPath path;
  std::optional<std::chrono::nanoseconds> rtt;
};

struct Case {
  const char* name;
  std::vector<PathRtt> paths;            // all on one connection, path ids 0, 1, ...
  std::optional<NetworkPath> current;    // the actor's selected path
  std::optional<NetworkPath> expected;   // none: the selection stays empty
};

// The table pins the IPv6 bias between 2 and 4 ms. IPv6 at 22 ms beats IPv4 at 20 ms, so the bias
// is above 2; IPv6 at 19 ms does not displace a current IPv4 at 20 ms, so 1 ms plus the bias stays
// under the 5 ms margin.
TEST(BiasedRttPathSelector, ChoicesFollowClassThenBiasedRttWithFiveMsMargin) {
  const Case cases[] = {
      {"ipv6 favoured by its bias", {{v4(1), 20ms}, {v6(1), 22ms}}, std::nullopt, v6(1)},
      {"ipv6 3 ms better than current ipv4 is not enough", {{v4(1), 20ms}, {v6(1), 19ms}}, v4(1), std::nullopt},
      {"ipv6 6 ms better replaces current ipv4", {{v4(1), 20ms}, {v6(1), 17ms}}, v4(1), v6(1)},
      {"exactly 5 ms better replaces", {{v4(1), 20ms}, {v4(2), 15ms}}, v4(1), v4(2)},
      {"just under 5 ms better keeps", {{v4(1), 20ms}, {v4(2), 15ms + 1ns}}, v4(1), std::nullopt},
      {"direct beats current relay whatever the times", {{relay(1), 10ms}, {v4(1), 300ms}}, relay(1), v4(1)},
      {"relay never replaces a direct current", {{v4(1), 300ms}, {relay(1), 1ms}}, v4(1), std::nullopt},
      {"only relays: 5 ms rule holds", {{relay(1), 30ms}, {relay(2), 26ms}}, relay(1), std::nullopt},
      {"only relays: better by 5 ms", {{relay(1), 30ms}, {relay(2), 25ms}}, relay(1), relay(2)},
      {"relay chosen when nothing else has an rtt", {{v4(1), std::nullopt}, {relay(1), 40ms}}, std::nullopt, relay(1)},
      {"no known rtt: empty", {{v4(1), std::nullopt}, {v6(1), std::nullopt}}, std::nullopt, std::nullopt},
      {"no paths: empty", {}, std::nullopt, std::nullopt},
      {"current without rtt counts as absent", {{v4(1), std::nullopt}, {v4(2), 50ms}}, v4(1), v4(2)},
      {"current already best: empty", {{v4(1), 10ms}, {v4(2), 30ms}}, v4(1), std::nullopt},
      {"custom is primary with bias 0", {{custom(9), 10ms}, {v4(1), 12ms}}, std::nullopt, custom(9)},
      {"custom beats current relay", {{relay(1), 1ms}, {custom(9), 100ms}}, relay(1), custom(9)},
      {"tie keeps the path met first", {{v4(1), 10ms}, {v4(2), 10ms}}, std::nullopt, v4(1)},
  };
  const auto selector = BiasedRttPathSelector::node_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<FakeConnection>();
    SelectorConnection sc{conn, {}};
    for (std::uint32_t i = 0; i < c.paths.size(); ++i) {
      sc.path_id_map.emplace(i, c.paths[i].path);
      // A path without a time still enters the id map, so the selector sees it and has to pass
      // over it itself.
      if (c.paths[i].rtt) conn->rtts[i] = *c.paths[i].rtt;
    }
    auto got = selector.select_path({sc}, c.current);
    // Has to be an ASSERT: the comparison below dereferences the returned path.
    ASSERT_EQ(got.path().has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_TRUE(network_path_eq(*got.path(), *c.expected)) << network_path_debug(*got.path());
    }
  }
}

TEST(BiasedRttPathSelector, DeadConnectionsAndPathsOnSeveralConnections) {
  const auto selector = BiasedRttPathSelector::node_default();
  auto live = std::make_shared<FakeConnection>();
  // Taken alone, this connection would cause a switch: the current path at 40 ms loses to the
  // other at 30 ms by 10 ms. The 27 ms on the second connection prevents it.
  live->rtts = {{0, 40ms}, {1, 30ms}};
  std::vector<SelectorConnection> conns;
  {
    auto dead = std::make_shared<FakeConnection>();
    dead->rtts = {{0, 1ms}};
    conns.push_back({dead, {{0, v4(9)}}});
  }  // gone before the selector runs: its 1 ms path must not count
  conns.push_back({live, {{0, v4(1)}, {1, v4(2)}}});
  // The current path also runs on a second connection with a better time: its best showing counts.
  auto second = std::make_shared<FakeConnection>();
  // Path ids belong to one connection. Id 4 here and id 0 on the live connection lead to the same
  // network path, so times must be gathered by path and not by id.
  second->rtts = {{4, 27ms}};
  conns.push_back({second, {{4, v4(1)}}});

  auto got = selector.select_path(conns, v4(1));
  EXPECT_TRUE(got.empty()) << "30 ms is not 5 ms better than 27 ms";

  // With no current path the margin plays no part, and the lowest time wins: 27 ms against 30 ms.
  // Had the dropped connection counted, its 1 ms path would have won here.
  auto no_current = selector.select_path(conns, std::nullopt);
  ASSERT_FALSE(no_current.empty());
  EXPECT_TRUE(network_path_eq(*no_current.path(), v4(1)));
}

TEST(BiasedRttPathSelector, LogsAndSelectionPushRule) {
  testing::LogCapture logs;
  auto conn = std::make_shared<FakeConnection>();
  conn->rtts = {{0, 5ms}};
  BiasedRttPathSelector::node_default().select_path({{conn, {{0, v4(1)}, {1, v4(2)}}}}, std::nullopt);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);  // the dump line, and one line for the path that has an rtt
  EXPECT_EQ(events[0].message, "dumping path RTTs");
  EXPECT_EQ(events[1].message, "");
  EXPECT_EQ(events[1].target, "zevo::socket::biased_rtt_path_selector");
  EXPECT_NE(events[1].field("network_path").find("192.0.2.1"), std::string::npos);

  logs.clear();
  PathSelection s;
  // The first push decides the selection; a later one leaves it alone and only logs.
  s.push(v4(1));
  s.push(v4(2));
  EXPECT_TRUE(network_path_eq(*s.path(), v4(1)));
  ASSERT_EQ(logs.with("PathSelection already contains a path; ignoring additional path").size(), 1u);
}

}  // namespace
}  // namespace zevo
