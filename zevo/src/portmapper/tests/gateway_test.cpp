/*
 * Runs hand-written tables in the layout of Linux's /proc/net/route through parse_default_gateway
 * and compares the address it picks with the expected one. Each case is plain text, so nothing
 * here depends on the routes of the machine running it. Besides usable default routes, the cases
 * cover rows to skip and input that is not a table.
 */
#include "zevo/src/portmapper/gateway.hpp"

#include <gtest/gtest.h>

namespace zevo::portmapper {
namespace {

constexpr const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGateway, FromTheRoutingTable) {
  struct Case {
    const char* name;
    std::string table;
    std::optional<const char*> gateway;
  };
  const std::string h = header;
  // Addresses are little-endian hex: 014DA8C0 read back to front is C0.A8.4D.01, or 192.168.77.1.
  // Flag 1 means up and 2 means via a gateway, so 0003 has both.
  const Case cases[] = {
      {"default route via 192.168.77.1",
       h + "lan1\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "lan1\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "192.168.77.1"},
      {"the lower metric wins",
       h + "eth0\t00000000\t0102000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
           "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"only a link route", h + "lan1\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"default route that is down", h + "lan1\t00000000\t014DA8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"default route without gateway flag (a device route)",
       h + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"garbage fields are skipped",
       h + "lan1\tzzzzzzzz\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\nshort line\n"
           "lan1\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.168.77.1"},
      {"empty table", h, std::nullopt},
      {"not the routing table", "hello\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_default_gateway(c.table);
    // Must be fatal: an unexpected address would otherwise go on to dereference an empty
    // c.gateway.
    ASSERT_EQ(got.has_value(), c.gateway.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.gateway);
    }
  }
}

}  // namespace
}  // namespace zevo::portmapper
