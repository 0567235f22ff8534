/*
 * Tests the DNS message codec, the staggered retry schedule and the resolver. Codec cases use
 * stored vectors and hand-built bytes; schedule cases drive a manual clock with seeded randomness,
 * so they neither wait nor vary. The run_staggered and resolver cases run real coroutines through
 * run() or their own io_context, with real timers. Resolver cases use either a fake back end or a
 * temporary hosts file with no name server, so no query leaves the machine.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "rt/random.hpp"
#include "rt/timeout.hpp"
#include "zevo-dns/src/dns/message.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/dns/staggered.hpp"
#include "zevo-dns/src/dns/system_config.hpp"
#include "zevo-dns/tests/vectors.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `op` on an io_context of two threads until it completes.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  // Spawned before the threads start, because io.run() returns at once when there is no work.
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  a.join();
  b.join();
  // Both threads have finished by now, so get() does not wait; it rethrows an exception that
  // escaped `op`.
  return fut.get();
}

TEST(DnsCodec, ParsesWhatAnIndependentEncoderWritesAndWritesItBack) {
  const auto rows = testing::read_vectors("messages.txt");
  // Rows are also picked by position below, so adding or reordering vectors means changing those
  // indexes.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const auto wire = testing::unhex(row[1]);
    auto m = dns::parse_message(wire);
    ASSERT_TRUE(m) << m.error().message();
    auto again = dns::write_message(*m);
    ASSERT_TRUE(again);
    auto reparsed = dns::parse_message(*again);
    ASSERT_TRUE(reparsed);
    // Compares parsed messages instead of bytes, so the writer is free to compress names
    // differently from the encoder that made the vector.
    EXPECT_EQ(*reparsed, *m);
  }
  auto m = dns::parse_message(testing::unhex(testing::read_vectors("messages.txt")[1][1])).value();
  ASSERT_EQ(m.answers.size(), 3u);
  // Type 5 is CNAME. Its target has 18 characters but takes 20 bytes uncompressed: dots become
  // length bytes, and a leading length byte and a final zero are added.
  EXPECT_EQ(m.answers[0].type, 5);
  EXPECT_EQ(m.answers[1].name.to_string(), "other.example.test");
  // The CNAME's target was compressed against the owner name; it reads back whole.
  EXPECT_EQ(m.answers[0].rdata.size(), std::string("other.example.test").size() + 2);
  // Counts over both TXT answers, so the test does not depend on which of them carries two
  // strings.
  std::size_t two_strings = 0;
  for (std::size_t i = 1; i < 3; ++i)
    if (dns::parse_txt_rdata(m.answers[i].rdata).value().size() == 2) ++two_strings;
  EXPECT_EQ(two_strings, 1u);
  auto nx = dns::parse_message(testing::unhex(testing::read_vectors("messages.txt")[3][1])).value();
  EXPECT_EQ(nx.rcode(), dns::Rcode::NxDomain);
}

TEST(DnsCodec, RefusesMalformedMessages) {
  // A 12-byte header that announces one question and no other records. Whatever with() appends
  // starts at offset 12, which is why the pointer to 12 below refers to itself.
  const std::vector<std::uint8_t> header{0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto m = header;
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    dns::CodecError::Kind kind;
  };
  // Each input breaks one rule. The label of length 10 has only five bytes after it, 0x40 sets the
  // reserved top bits 01, and the last header claims 65535 questions in a message with no body.
  const Case cases[] = {
      {"short header", {0, 1, 2}, dns::CodecError::Kind::Truncated},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1}), dns::CodecError::Kind::BadPointer},
      {"pointer forward", with({0xC0, 20, 0, 1, 0, 1}), dns::CodecError::Kind::BadPointer},
      {"label past the end", with({10, 'a', 0, 0, 0, 0}), dns::CodecError::Kind::Truncated},
      {"reserved label type", with({0x40, 0, 0, 1, 0, 1}), dns::CodecError::Kind::BadLabel},
      {"question without class", with({3, 'a', 'b', 'c', 0, 0, 1}), dns::CodecError::Kind::Truncated},
      {"trailing byte", with({0, 0, 1, 0, 1, 9}), dns::CodecError::Kind::TrailingBytes},
      {"count the message cannot hold", {0, 1, 0x81, 0x80, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, dns::CodecError::Kind::TooManyRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dns::parse_message(c.bytes);
    // Must be an ASSERT, since r.error() is only meaningful when parsing failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // One character more than a character-string's single length byte can express.
  std::string long_string(256, 'x');
  EXPECT_EQ(dns::txt_rdata(std::span(&long_string, 1)).error().kind, dns::CodecError::Kind::CharacterStringTooLong);
}

TEST(StaggerSchedule, AttemptsStartOnTheJitteredTableInVirtualTime) {
  quorvel::rt::ManualClock clock;
  quorvel::rt::SeededRandom random(7);
  StaggerSchedule s(clock.now(), kStaggerDelaysMs, random);
  ASSERT_EQ(s.attempts(), 7u);
  // Each range runs from a fifth below a nominal delay to just under a fifth above it: 160 to 239
  // surrounds 200. The first attempt has no delay.
  const std::pair<int, int> ranges[] = {{0, 0}, {160, 239}, {240, 359}, {480, 719}, {800, 1199}, {1600, 2399}, {2400, 3599}};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_GE(s.offset(i).count(), ranges[i].first) << i;
    EXPECT_LE(s.offset(i).count(), ranges[i].second) << i;
  }
  // Step through 4 s in 1 ms steps: every attempt starts exactly once, at its offset.
  std::vector<std::chrono::milliseconds> started(7, -1ms);
  const auto t0 = clock.now();
  // 4000 ms lies beyond the largest possible offset of 3599, so every attempt falls due within the
  // loop.
  for (int ms = 0; ms <= 4000; ++ms) {
    // An attempt reported twice would overwrite its time with a later one and fail the comparison
    // below; one never reported keeps -1.
    for (auto i : s.due(clock.now())) started[i] = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0);
    clock.advance(1ms);
  }
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(started[i], s.offset(i)) << i;
  EXPECT_EQ(s.started(), 7u);
  // With all seven attempts started there is nothing left to wait for.
  EXPECT_FALSE(s.next_deadline());
  // Only the last outstanding failure returns true, which tells the caller that every attempt has
  // failed.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(s.on_failure(i));
  EXPECT_TRUE(s.on_failure(6));
}

TEST(StaggerSchedule, AFirstAnswerBeforeTheSecondDelayStartsNothingElse) {
  quorvel::rt::ManualClock clock;
  quorvel::rt::SeededRandom random(1);
  StaggerSchedule s(clock.now(), kStaggerDelaysMs, random);
  EXPECT_EQ(s.due(clock.now()).size(), 1u);
  // 100 ms is before the earliest possible second start at 160 ms, so only attempt 0 is running
  // when it succeeds.
  clock.advance(100ms);
  s.on_success(0);
  // Far past every offset, so anything still scheduled would show up as due.
  clock.advance(10s);
  EXPECT_TRUE(s.due(clock.now()).empty());
  EXPECT_EQ(s.started(), 1u);
  EXPECT_FALSE(s.next_deadline());
}

TEST(StaggerSchedule, JitterEdges) {
  quorvel::rt::SeededRandom random(3);
  EXPECT_EQ(add_jitter(0, random), 0ms);
  for (int i = 0; i < 200; ++i) {
    // A fifth of 3 ms is less than one whole millisecond, so the delay stays unchanged in every
    // draw.
    EXPECT_EQ(add_jitter(3, random), 3ms);
    const auto j = add_jitter(200, random).count();
    EXPECT_GE(j, 160);
    EXPECT_LE(j, 239);
  }
}

// message() and debug() give the same text, so the expected strings do not depend on which one the
// combined error prints.
struct FakeError {
  int n;
  std::string message() const { return "e" + std::to_string(n); }
  std::string debug() const { return message(); }
};

TEST(RunStaggered, TheFirstSuccessWinsAndFailuresComeInCompletionOrder) {
  static constexpr std::array<std::uint64_t, 2> delays{20, 40};
  // Attempt 0 fails at once and attempt 1 gives 10. Attempt 2 would give 20, so the expected 10
  // shows which attempt won.
  auto first_fails = [](std::size_t i) -> asio::awaitable<std::expected<int, FakeError>> {
    if (i == 0) co_return std::unexpected(FakeError{0});
    co_return static_cast<int>(i) * 10;
  };
  auto r = run(run_staggered<int, FakeError>(first_fails, delays));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10);

  std::atomic<int> calls{0};
  // Attempts 1 and 2 fail as soon as they start, near 20 and 40 ms. Even a fifth of jitter keeps
  // them apart, at most 24 against at least 32, and attempt 0 ends at 150 ms, so the order is e1,
  // e2, e0.
  auto all_fail = [&calls](std::size_t i) -> asio::awaitable<std::expected<int, FakeError>> {
    ++calls;
    // The first attempt fails last.
    if (i == 0) co_await quorvel::rt::sleep_for(150ms);
    co_return std::unexpected(FakeError{static_cast<int>(i)});
  };
  auto f = run(run_staggered<int, FakeError>(all_fail, delays));
  ASSERT_FALSE(f);
  // Two delays make three attempts, because the first one starts without a delay.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(f.error().message(), "no calls succeeded: [e1e2e0]");
}

// A back end whose lookups wait until released; resets count.
class GatedBackend final : public ResolverBackend {
 public:
  explicit GatedBackend(std::shared_ptr<std::atomic<int>> generation, int mine) : generation_(std::move(generation)), mine_(mine) {}
  std::string debug() const override { return "Gated"; }
  asio::awaitable<DnsResult<Ipv4List>> lookup_ipv4(std::string) override {
    // Generation 0 never answers; later ones answer at once with an address naming their generation.
    if (mine_ == 0) co_await quorvel::rt::sleep_for(1h);
    co_return Ipv4List{asio::ip::address_v4(static_cast<std::uint32_t>(mine_))};
  }
  asio::awaitable<DnsResult<Ipv6List>> lookup_ipv6(std::string) override { co_return std::unexpected(DnsError::no_response()); }
  asio::awaitable<DnsResult<TxtList>> lookup_txt(std::string) override { co_return std::unexpected(DnsError::no_response()); }
  void clear_cache() override {}
  std::shared_ptr<ResolverBackend> reset() const override {
    // The pre-increment is atomic, so concurrent resets create back ends with distinct numbers,
    // all above 0. The counter is shared by pointer, which lets this const method advance it.
    return std::make_shared<GatedBackend>(generation_, ++*generation_);
  }

 private:
  std::shared_ptr<std::atomic<int>> generation_;
  int mine_;
};

TEST(DnsResolver, AResetRestartsAWaitingLookupAgainstTheNewBackend) {
  auto generation = std::make_shared<std::atomic<int>>(0);
  auto resolver = std::make_shared<DnsResolver>(std::make_shared<GatedBackend>(generation, 0));
  asio::io_context io;
  // The 10 s limit is far below generation 0's one-hour wait, so a lookup that stayed on the old
  // back end would time out and fail the test.
  auto fut = asio::co_spawn(io, resolver->lookup_ipv4("host.test", 10s), asio::use_future);
  std::thread t([&] { io.run(); });
  // Racing resets from several threads while the lookup waits: only installs count.
  std::this_thread::sleep_for(50ms);
  std::vector<std::thread> resets;
  // `resolver` is captured by reference; the joins below keep it valid for as long as the threads
  // run.
  for (int i = 0; i < 4; ++i) resets.emplace_back([&] { resolver->reset(); });
  for (auto& r : resets) r.join();
  auto r = fut.get();
  t.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The exact generation depends on how the four resets interleave, so only a move away from
  // generation 0 is checked.
  EXPECT_GE(r->front().to_uint(), 1u);
  EXPECT_EQ(resolver->current()->debug(), "Gated");
}

TEST(DnsResolver, ABackendThatNeverAnswersTimesOut) {
  auto generation = std::make_shared<std::atomic<int>>(0);
  auto resolver = std::make_shared<DnsResolver>(std::make_shared<GatedBackend>(generation, 0));
  // The limit runs in real time, so this case takes about 200 ms.
  auto r = run(resolver->lookup_ipv4("host.test", 200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Request timed out");
  // The combined error repeats each family's own message, with IPv4 first.
  EXPECT_EQ(DnsError::resolve_both(DnsError::timeout(), DnsError::timeout()).message(),
            "Resolve failed, IPv4: Request timed out, IPv6: Request timed out");
}

TEST(DnsResolver, LocalhostAndHostsFileAnswerWithoutAQuery) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string hosts = ::testing::TempDir() + "/dns_test_hosts_" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the resolver is created.
  std::ofstream(hosts) << "# test\n192.0.2.10 listed.test Alias.Test\n2001:db8::5 listed.test\n192.0.2.11 v4only.test\n";
  DnsResolverConfig c;
  c.use_system_config = true;
  c.hosts_path = hosts;
  c.resolv_conf_path = "/nonexistent/resolv.conf";  // no server at all: any query would fail
  auto resolver = dns_resolver_new(c);
  struct Case {
    const char* name;
    bool v6;
    std::string want;  // empty: fails
  };
  // "LOCALHOST." and "alias.test." check that case and a trailing dot are ignored, and
  // "localhost.example" that only the last label counts. "v4only.test" is listed, but without an
  // IPv6 address, so its IPv6 lookup must fail.
  const Case cases[] = {
      {"localhost", false, "127.0.0.1"},     {"LOCALHOST.", false, "127.0.0.1"}, {"app.localhost", true, "::1"},
      {"listed.test", false, "192.0.2.10"},  {"alias.test.", false, "192.0.2.10"}, {"listed.test", true, "2001:db8::5"},
      {"localhost.example", false, ""},      {"v4only.test", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the lookup fails, which matches the empty `want` of the failing cases.
    std::string got;
    if (c.v6) {
      auto r = run(resolver->lookup_ipv6(c.name, 1s));
      if (r && !r->empty()) got = r->front().to_string();
    } else {
      auto r = run(resolver->lookup_ipv4(c.name, 1s));
      if (r && !r->empty()) got = r->front().to_string();
    }
    EXPECT_EQ(got, c.want);
  }
  std::remove(hosts.c_str());
}

TEST(DnsResolver, BothFamiliesTogetherAndTheHttpHook) {
  const std::string hosts = ::testing::TempDir() + "/dns_test_hosts_both_" + std::to_string(getpid());
  // The IPv6 line comes first on purpose; otherwise the IPv4-first check below would pass on file
  // order alone.
  std::ofstream(hosts) << "2001:db8::7 both.test\n192.0.2.7 both.test\n192.0.2.8 v4.test\n";
  DnsResolverConfig c;
  c.use_system_config = true;
  c.hosts_path = hosts;
  c.resolv_conf_path = "/nonexistent/resolv.conf";
  auto resolver = dns_resolver_new(c);
  auto both = run(lookup_ipv4_ipv6(resolver, "both.test", 1s));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_TRUE(both->at(0).is_v4());  // IPv4 first, whatever the file's order
  EXPECT_TRUE(both->at(1).is_v6());
  auto v4 = run(lookup_ipv4_ipv6(resolver, "v4.test", 1s));  // the AAAA lookup fails: the A answer alone
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->size(), 1u);
  auto none = run(lookup_ipv4_ipv6(resolver, "missing.test", 1s));
  ASSERT_FALSE(none);
  // The combined error appears only when both families fail; a single failure was hidden in the
  // "v4.test" case above.
  EXPECT_EQ(none.error().kind(), DnsError::Kind::ResolveBoth);
  auto hook = run(http_client_resolve(resolver, "both.test"));
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->size(), 2u);
  // The hook returns endpoints but is given only a host name, so the port is left at 0.
  EXPECT_EQ(hook->at(0).port(), 0);
  EXPECT_TRUE(hook->at(0).address().is_v4());
  // This address is in neither the hosts file nor any reachable server, so it can only succeed by
  // being read as a bracketed literal.
  auto literal = run(http_client_resolve(resolver, "[::1]"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->at(0).address().to_string(), "::1");
  std::remove(hosts.c_str());
}

TEST(DnsResolver, DefaultFallbackListOrder) {
  const auto list = default_fallback_nameservers();
  // Two UDP servers, three HTTPS servers and ten more UDP servers. The order is checked by
  // transport only, not by address.
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[0].transport, NameServer::Transport::Udp);
  EXPECT_EQ(list[1].transport, NameServer::Transport::Udp);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(list[i].transport, NameServer::Transport::Https);
    EXPECT_EQ(list[i].addr.port(), 443);
    EXPECT_FALSE(list[i].server_name.empty());  // the certificate is checked against it
  }
  for (std::size_t i = 5; i < 15; ++i) EXPECT_EQ(list[i].transport, NameServer::Transport::Udp);
}

}  // namespace
}  // namespace zevo
