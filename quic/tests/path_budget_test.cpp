// Probe budgets and the probe-target filter: what keeps a peer from aiming our probes at a third party or at us.
#include "quic/path/address.hpp"
#include "quic/path/probe_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::quic::path {
namespace {

using namespace std::chrono_literals;

// Checks the token bucket, the per-destination send cap and the candidate address filter with no
// sockets and no real clock. The limiters are handed the time as an offset from t0, so refill and
// window edges can be tested to the millisecond. Tokens spent and sends recorded by one line carry
// over to the next, so the order of calls within a limiter test matters. The address tests keep no
// state and compare plain values, built from literals that make_address rejects by throwing if
// they are malformed.
SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

const Instant t0 = Instant(std::chrono::hours(1000));

TEST(PathBudget, BucketBurstAndRefill) {
  struct Case {
    std::size_t takes;
    std::size_t granted;
  };
  // One below, at and above the burst of 256. No time passes between the takes, so refill cannot
  // hide an off-by-one.
  for (const Case c : {Case{255, 255}, Case{256, 256}, Case{257, 256}}) {
    SCOPED_TRACE(c.takes);
    ProbeBucket b(t0);
    std::size_t granted = 0;
    for (std::size_t i = 0; i < c.takes; ++i) granted += b.try_take(t0) ? 1 : 0;
    EXPECT_EQ(granted, c.granted);
  }
  ProbeBucket b(t0);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(b.try_take(t0));
  // The bucket is empty at t0, and the amounts noted here imply 32 tokens a second: 31 ms gives
  // 0.992, 32 ms gives 1.024. The refused take must not throw away the fraction gathered so far.
  EXPECT_FALSE(b.try_take(t0 + 31ms));  // 0.99 tokens
  EXPECT_TRUE(b.try_take(t0 + 32ms));   // 1.02 tokens
  // The take at 32 ms left about 0.024 of a token and 1 ms adds 0.032, far short of one.
  EXPECT_FALSE(b.try_take(t0 + 33ms));
  // Tiny steps add up rather than being lost to rounding.
  Instant t = t0 + 33ms;
  int granted = 0;
  for (int i = 0; i < 1000; ++i) {
    t += 1ms;
    granted += b.try_take(t) ? 1 : 0;
  }
  // Each step adds 0.032 of a token, so 1000 steps add 32 to the 0.056 already there. A bucket
  // that rounded each step down to whole tokens would grant none.
  EXPECT_EQ(granted, 32);
  // A long pause refills to the burst, not beyond.
  t += 1h;
  granted = 0;
  for (int i = 0; i < 300; ++i) granted += b.try_take(t) ? 1 : 0;
  EXPECT_EQ(granted, 256);
}

TEST(PathBudget, DestinationCap) {
  struct Case {
    std::size_t sends;
    std::size_t allowed;
  };
  for (const Case c : {Case{47, 47}, Case{48, 48}, Case{49, 48}}) {
    SCOPED_TRACE(c.sends);
    DestinationLimiter l;
    std::size_t allowed = 0;
    // Sends are 100 ms apart, so the 49th comes at 4.8 s, while the first is still inside the 10 s
    // window.
    for (std::size_t i = 0; i < c.sends; ++i) allowed += l.try_send(t0 + i * 100ms, ip("192.0.2.1")) ? 1 : 0;
    EXPECT_EQ(allowed, c.allowed);
  }
  DestinationLimiter l;
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(l.try_send(t0, ip("192.0.2.1")));
  EXPECT_FALSE(l.try_send(t0 + 9999ms, ip("192.0.2.1")));
  EXPECT_FALSE(l.try_send(t0, ip("::ffff:192.0.2.1")));  // the same host in mapped form
  EXPECT_TRUE(l.try_send(t0, ip("192.0.2.2")));           // IPv4 prefixes are /32
  EXPECT_TRUE(l.try_send(t0 + 10s, ip("192.0.2.1")));     // the window slides
  // An authenticated packet lifts the cap for 60 s.
  l.on_authenticated(t0 + 10s, ip("192.0.2.1"));
  // The lift granted at 10 s runs until 70 s, so at 20 s even 500 sends pass.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(l.try_send(t0 + 20s, ip("192.0.2.1")));
  // At exactly 70 s the lift is over and the normal cap of 48 is back. The 500 sends made at 20 s
  // are 50 s old and no longer weigh on the window.
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(l.try_send(t0 + 70s, ip("192.0.2.1"))) << i;
  EXPECT_FALSE(l.try_send(t0 + 70s, ip("192.0.2.1")));
}

TEST(PathBudget, Ipv6PrefixesAreSlash64) {
  DestinationLimiter l;
  // Each send goes to a different host, yet they share one budget because the first 64 bits are
  // equal.
  for (int i = 0; i < 48; ++i) {
    const std::string host = "2001:db8:1:2::" + std::to_string(i + 1);
    ASSERT_TRUE(l.try_send(t0, ip(host.c_str())));
  }
  EXPECT_FALSE(l.try_send(t0, ip("2001:db8:1:2:ffff::1")));
  EXPECT_TRUE(l.try_send(t0, ip("2001:db8:1:3::1")));
  // This host never received a probe. Authentication counts for its whole /64, so the exhausted
  // prefix opens again for its neighbours.
  l.on_authenticated(t0, ip("2001:db8:1:2::abcd"));
  EXPECT_TRUE(l.try_send(t0, ip("2001:db8:1:2::1")));
  // Entries with nothing left to remember go away.
  EXPECT_TRUE(l.try_send(t0 + 2min, ip("198.51.100.1")));
  // After two minutes both the 10 s window and the 60 s lift have run out for the two IPv6
  // prefixes, which leaves the IPv4 destination just used.
  EXPECT_EQ(l.tracked(), 1u);
}

TEST(PathAddress, ProbeTargetFilter) {
  const std::vector<SocketAddr> own{addr("10.0.0.2", 5000), addr("203.0.113.5", 5000)};
  const std::vector<SocketAddr> own_loop{addr("127.0.0.1", 5000)};
  // Answers true for IPv4 alone, which is why the global IPv6 candidate below is refused.
  auto v4_only = [](bool v4) { return v4; };
  struct Case {
    const char* name;
    SocketAddr candidate;
    bool loopback_advertised;
    bool probed;
  };
  const std::vector<Case> cases{
      {"public v4", addr("198.51.100.7", 4000), false, true},
      {"mapped public v4", addr("::ffff:198.51.100.7", 4000), false, true},
      {"own advertised", addr("203.0.113.5", 5000), false, false},
      {"own advertised, mapped", addr("::ffff:203.0.113.5", 5000), false, false},
      {"own address, other port", addr("203.0.113.5", 5001), false, true},
      {"loopback, none advertised", addr("127.0.0.1", 4000), false, false},
      {"loopback, ours advertised", addr("127.0.0.1", 4000), true, true},
      {"multicast v4", addr("224.0.0.251", 5353), false, false},
      {"broadcast", addr("255.255.255.255", 4000), false, false},
      {"unspecified", addr("0.0.0.0", 4000), false, false},
      {"port 0", addr("198.51.100.7", 0), false, false},
      {"link-local v4", addr("169.254.1.1", 4000), false, false},
      {"link-local v6", addr("fe80::1%2", 4000), false, false},
      {"v6 without a v6 socket", addr("2001:db8::1", 4000), false, false},
      {"endpoint-mapped", addr("fd15:70a:510b:0:1:2:3:4", 12345), false, false},
      {"relay-mapped", addr("fd15:70a:510b:1:1:2:3:4", 12345), false, false},
  };
  for (const auto& c : cases) {
    // The filter holds a span, so the vectors must outlive it. The loopback list replaces the
    // other one, and its port 5000 differs from the candidate's 4000, so that case is not refused
    // as our own address.
    SCOPED_TRACE(c.name);
    TargetFilter f{c.loopback_advertised ? std::span<const SocketAddr>(own_loop) : std::span<const SocketAddr>(own),
                   v4_only};
    EXPECT_EQ(is_probe_target(c.candidate, f), c.probed);
  }
  const std::vector<SocketAddr> mixed{addr("::ffff:198.51.100.9", 1), addr("198.51.100.9", 1), addr("198.51.100.2", 7)};
  EXPECT_EQ(probe_targets(mixed, TargetFilter{own, v4_only}),
            (std::vector<SocketAddr>{addr("198.51.100.2", 7), addr("198.51.100.9", 1)}));
}

TEST(PathAddress, Forms) {
  EXPECT_EQ(canonical(addr("::ffff:192.0.2.1", 5)), addr("192.0.2.1", 5));
  // A scope id is dropped from a global address but kept on a link-local one, where it is part of
  // telling destinations apart.
  EXPECT_EQ(canonical(addr("2001:db8::1%4", 5)), addr("2001:db8::1", 5));
  EXPECT_EQ(canonical(addr("fe80::1%4", 5)), addr("fe80::1%4", 5));
  EXPECT_EQ(path_form(addr("192.0.2.1", 5)), addr("::ffff:192.0.2.1", 5));
  EXPECT_EQ(path_form(addr("ff02::1%3", 5)), addr("ff02::1%3", 5));
  EXPECT_EQ(path_form(addr("2001:db8::1%3", 5)), addr("2001:db8::1", 5));
  EXPECT_EQ(path_kind(addr("fd15:70a:510b:1::9", 12345)), PathKind::Relay);
  EXPECT_EQ(path_kind(addr("fd15:70a:510b:3::9", 12345)), PathKind::Custom);
  // Under the fd15:70a:510b prefix the fourth group picks the kind: 1 is Relay, 3 is Custom, and 0
  // has no kind at all. One group off, 510c, is an ordinary Direct address.
  EXPECT_EQ(path_kind(addr("fd15:70a:510b:0::9", 12345)), std::nullopt);
  EXPECT_EQ(path_kind(addr("fd15:70a:510c:1::9", 12345)), PathKind::Direct);
}

}  // namespace
}  // namespace quorvel::quic::path
