/*
 * Checks the way from transport settings to bound sockets: settings are reduced to a bind plan,
 * the plan is bound through a binder, and the resulting transports are sorted and searched for a
 * default per family. Most of this runs over a fake binder that refuses chosen addresses and notes
 * the order of attempts. One test opens a real loopback socket and inspects its descriptor, which
 * relies on Linux's /proc files. The rest compares error texts word for word.
 */
#include "zevo/src/socket/bind_plan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <fstream>
#include <set>

#include "zevo/src/socket/tests/fake_udp_socket.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"

namespace zevo {
namespace {

namespace ip = boost::asio::ip;

// `explicit_entry` separates what a caller configured from a built-in setting. It matters together
// with `is_default`, since only an entry with both set pushes out the built-in one of its family.
TransportSetting v4(const char* net, std::uint8_t prefix, bool is_default, bool explicit_entry, bool required = false,
                    std::uint16_t port = 0) {
  return TransportSettingIp{IpConfigV4{Ipv4Net{ip::make_address_v4(net), prefix}, required, is_default, port},
                            explicit_entry};
}
TransportSetting v6(const char* net, std::uint8_t prefix, bool is_default, bool explicit_entry, bool required = false) {
  return TransportSettingIp{IpConfigV6{Ipv6Net{ip::make_address_v6(net), prefix}, required, is_default, 0, 0},
                            explicit_entry};
}

// Binds every address except those listed as failing; records the order of attempts.
struct FakeBinder {
  std::set<std::string> failing;
  std::vector<std::string> attempts;
  // The returned function keeps a pointer to this object, so the FakeBinder must outlive each use
  // of it.
  UdpBinder binder() {
    return [this](const IpConfig&, const SocketAddr& addr)
               -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
      // Noted before the refusal check, so refused addresses show up in the attempts as well.
      attempts.push_back(addr.to_string());
      if (failing.contains(addr.to_string())) return std::unexpected("Address already in use (os error 98)");
      return std::make_shared<testing::FakeUdpSocket>(addr.to_endpoint());
    };
  }
};

// Reads the plan before anything is bound, so port 0 still shows as 0.
std::vector<std::string> bind_addrs(const std::vector<IpConfig>& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan) out.push_back(ip_config_bind_addr(c).to_string());
  return out;
}

TEST(BindPlan, BuiltInEntriesGiveWayOnlyToAnExplicitDefaultOfTheirFamily) {
  struct Case {
    const char* name;
    std::vector<TransportSetting> settings;
    std::vector<std::string> plan;
  } cases[] = {
      {"built-ins alone", default_transport_settings(), {"0.0.0.0:0", "[::]:0"}},
      {"explicit ipv4 default drops the built-in ipv4",
       {default_transport_settings()[0], default_transport_settings()[1], v4("10.0.0.1", 8, true, true)},
       {"[::]:0", "10.0.0.1:0"}},
      {"explicit ipv4 without default keeps the built-in",
       {default_transport_settings()[0], default_transport_settings()[1], v4("10.0.0.1", 8, false, true)},
       {"0.0.0.0:0", "[::]:0", "10.0.0.1:0"}},
      {"explicit ipv6 default drops only the built-in ipv6",
       {default_transport_settings()[0], default_transport_settings()[1], v6("2001:db8::1", 64, true, true)},
       {"0.0.0.0:0", "[2001:db8::1]:0"}},
      {"a built-in default never shadows", {v4("0.0.0.0", 0, true, false), v4("10.0.0.1", 8, false, false)},
       {"0.0.0.0:0", "10.0.0.1:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bind_addrs(ip_bind_plan(c.settings)), c.plan);
  }
}

TEST(BindPlan, SortedByPrefixLongestFirstAndDefaultsFound) {
  FakeBinder fb;
  auto metrics = std::make_shared<SocketMetrics>();
  // The default comes first in the settings on purpose: it is bound first but sorts last, so an
  // index taken before sorting would be 0 instead of the 3 expected below.
  auto plan = ip_bind_plan({v4("0.0.0.0", 0, true, true), v4("10.1.2.3", 24, false, true), v4("10.1.0.1", 16, false, true),
                            v4("10.9.0.1", 16, false, true)});
  auto ip = bind_ip_transports(plan, fb.binder(), metrics);
  ASSERT_TRUE(ip);
  std::vector<std::string> order;
  for (const auto& t : ip->v4) order.push_back(ip_config_bind_addr(t.config).to_string());
  // Equal prefixes keep their binding order.
  EXPECT_EQ(order, (std::vector<std::string>{"10.1.2.3:0", "10.1.0.1:0", "10.9.0.1:0", "0.0.0.0:0"}));
  EXPECT_EQ(ip->default_v4_index, 3u);
  EXPECT_FALSE(ip->default_v6_index);
  // Binding follows the plan's order; the sort happens on the bound transports afterwards. This
  // has to be compared before the second bind below, which adds to the same list.
  EXPECT_EQ(fb.attempts, (std::vector<std::string>{"0.0.0.0:0", "10.1.2.3:0", "10.1.0.1:0", "10.9.0.1:0"}));
  EXPECT_EQ(collect_ip_bind_addrs(*ip).front().to_string(), "10.1.2.3:0");

  auto builtins = bind_ip_transports(ip_bind_plan(default_transport_settings()), fb.binder(), metrics);
  ASSERT_TRUE(builtins);
  // The built-in sockets are bound, one per family, yet neither is reported as a default.
  EXPECT_FALSE(builtins->default_v4_index);
  EXPECT_FALSE(builtins->default_v6_index);
  EXPECT_EQ(builtins->v4.size(), 1u);
  EXPECT_EQ(builtins->v6.size(), 1u);
}

TEST(BindPlan, FailuresAndTheirTexts) {
  auto metrics = std::make_shared<SocketMetrics>();
  struct Case {
    const char* name;
    std::vector<TransportSetting> settings;
    std::set<std::string> failing;
    std::optional<std::string> error;  // SocketBindError text, none: success
    std::size_t v4, v6;                // bound transports on success
  } cases[] = {
      {"ipv6 not required is skipped", default_transport_settings(), {"[::]:0"}, std::nullopt, 1, 0},
      {"required ipv4 fails the bind", default_transport_settings(), {"0.0.0.0:0"},
       "Failed to bind sockets: Address already in use (os error 98)", 0, 0},
      {"two ipv4 defaults", {v4("10.0.0.1", 8, true, true), v4("10.0.0.2", 8, true, true)}, {},
       "Failed to bind sockets: can only have a single IPv4 default transport", 0, 0},
      {"two ipv6 defaults", {v6("2001:db8::1", 64, true, true), v6("2001:db8::2", 64, true, true)}, {},
       "Failed to bind sockets: can only have a single IPv6 default transport", 0, 0},
      {"a failed default does not count", {v4("10.0.0.1", 8, true, true), v4("10.0.0.2", 8, true, true)},
       {"10.0.0.2:0"}, std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBinder fb;
    fb.failing = c.failing;
    // A fresh capture for each case keeps the line counts below from including earlier cases.
    testing::LogCapture logs;
    auto ip = bind_ip_transports(ip_bind_plan(c.settings), fb.binder(), metrics);
    if (c.error) {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->v4.size(), c.v4);
      EXPECT_EQ(ip->v6.size(), c.v6);
    }
    // The refusal is logged with its address whether or not the entry was required. Looking at the
    // first line is enough because no case refuses more than one address.
    for (const auto& f : c.failing) {
      auto failed = logs.with("failed to bind: Address already in use (os error 98)");
      ASSERT_FALSE(failed.empty());
      EXPECT_EQ(failed[0].field("addr"), f);
      EXPECT_EQ(failed[0].target, "zevo::socket::transports::ip");
    }
    // The second log line belongs to the tolerated refusal alone: something was refused and the
    // bind still succeeded.
    const bool skipped = !c.failing.empty() && !c.error;
    EXPECT_EQ(logs.with("ignoring non required bind failure: Address already in use (os error 98)").size(),
              skipped ? 1u : 0u);
  }
}

// The kernel reports twice the size it was given (its own bookkeeping share), capped by rmem_max/wmem_max unless
// the size was forced, which root may do.
int system_limit(const char* path) {
  std::ifstream f(path);
  // Stays 0 if the file can't be read, which lowers the size expected of the buffer to 0 for a
  // process that isn't root.
  long v = 0;
  f >> v;
  return static_cast<int>(v);
}

// The descriptor of the socket bound to `local`, found among our own.
int fd_bound_to(const quorvel::quic::SocketAddr& local) {
  // Tries each number in turn; getsockname fails for closed descriptors and for those that aren't
  // sockets, and these are passed over. The result is -1 if nothing matches. The descriptor still
  // belongs to its socket object, so the caller must not close it.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    // Set anew on each round, because getsockname overwrites it with the length of the address it
    // found.
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    quorvel::quic::SocketAddr a;
    a.resize(len);
    std::memcpy(a.data(), &ss, len);
    if (a == local) return fd;
  }
  return -1;
}

TEST(BindPlan, SystemBinderSocketIsNotInheritedAndAsksForLargeBuffers) {
  boost::asio::io_context io;
  auto binder = system_udp_binder(io.get_executor());
  IpConfig config = IpConfigV4{Ipv4Net{ip::make_address_v4("127.0.0.1"), 32}, false, false, 0};
  // Port 0 lets the kernel choose, so the test can't collide with a port in use. The real port has
  // to be read back through local_addr before the descriptor can be looked up.
  auto sock = binder(config, SocketAddr(ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_TRUE(sock) << sock.error();
  auto local = (*sock)->local_addr();
  ASSERT_TRUE(local);
  const int fd = fd_bound_to(*local);
  ASSERT_GE(fd, 0);
  // A child that inherited it would hold the port past a rebind.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  struct Case {
    int option;
    const char* limit;
  } cases[] = {{SO_RCVBUF, "/proc/sys/net/core/rmem_max"}, {SO_SNDBUF, "/proc/sys/net/core/wmem_max"}};
  for (const auto& c : cases) {
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, c.option, &got, &len), 0);
    // Root may go past the system limit, so the full size is expected there. Otherwise the smaller
    // of the two counts: with a limit of 212992 below the wanted size, the kernel reports 425984,
    // and half of that meets the limit.
    const int wanted = ::geteuid() == 0 ? UDP_BUFFER_BYTES : std::min(UDP_BUFFER_BYTES, system_limit(c.limit));
    EXPECT_GE(got / 2, wanted) << c.limit;
  }
}

TEST(BindPlan, ErrorTexts) {
  using K = SocketBindError::Kind;
  auto text = [](K k, std::optional<std::string> src) { return SocketBindError{k, std::move(src)}.to_string(); };
  // This kind is given no source, and its text ends without a colon; the others append theirs
  // after one.
  EXPECT_EQ(text(K::InvalidTransportConfig, std::nullopt), "Invalid transport configuration");
  EXPECT_EQ(text(K::Sockets, "x"), "Failed to bind sockets: x");
  EXPECT_EQ(text(K::CreateQuicEndpoint, "no valid address available"),
            "Failed to create internal QUIC endpoint: no valid address available");
  EXPECT_EQ(text(K::CreateNetmonMonitor, "y"), "Failed to create netmon monitor: y");
}

}  // namespace
}  // namespace zevo
