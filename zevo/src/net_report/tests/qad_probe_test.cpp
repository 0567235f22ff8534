// The address-discovery probe against the relay fixture's QUIC listener on loopback: the observed address is the
// probe's own source, the RTT is there, the close code reaches the relay, certificates are checked, and a relay
// without a listener leaves the probe to its time limit.

#include "zevo/src/net_report/qad_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "rt/timeout.hpp"
#include "testing/relay/src/test_certs.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/net_report/qad_phase.hpp"
#include "zevo/src/net_report/tests/qad_client_fixture.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace quic = quorvel::quic;
using quorvel::testing::RelayFixture;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;

using testing::QadClientFixture;

// Runs the QUIC address-discovery client on loopback, from one probe up to the phase that keeps a
// connection between runs. Most tests start a relay with port 0, read the chosen port back through
// QAD_ADDR and put it into a relay configuration, then drive a coroutine with run() on an endpoint
// from make_client. What the client did is checked from both sides: its result and connection
// state here, and the relay's printed lines, which may trail the client and are therefore waited
// for. The time limit, CA file and watcher tests need no relay.
class QadProbeTest : public QadClientFixture {
 protected:
  // The discovery port travels in the QUIC settings, apart from the URL's own port. The tests can
  // therefore name port 443 in the URL, where no fixture was asked to listen, and still reach the
  // listener.
  static std::shared_ptr<relay::RelayConfig> relay_config(const std::string& url, std::uint16_t quic_port) {
    auto parsed = RelayUrl::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    return std::make_shared<relay::RelayConfig>(relay::RelayConfig{*parsed, relay::RelayQuicConfig{quic_port}, {}});
  }

  // Cuts at the last colon, so the colons inside a bracketed IPv6 host do no harm: "[::1]:7842"
  // gives 7842. The text after it must be a number, or std::stoul throws.
  static std::uint16_t port_of(const std::string& authority) {
    return static_cast<std::uint16_t>(std::stoul(authority.substr(authority.rfind(':') + 1)));
  }

  // The resolver is never asked: every relay here has an IP literal host.
  std::shared_ptr<DnsResolver> resolver_;
};

// Each row binds the client to its own loopback form and starts a fresh relay, so the transcript
// lines waited for below can only come from that row's connection.
TEST_F(QadProbeTest, ReportsOwnSourceAndRttAndClosesWithFinished) {
  struct Case {
    const char* name;
    QadFamily family;
    const char* loopback;
    const char* url_host;
    const char* seen;  // the source the relay sees
  };
  const Case cases[] = {
      {"IPv4", QadFamily::V4, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"IPv6", QadFamily::V6, "::1", "[::1]", "::1"},
      // An IPv6 socket, as the socket's own transport is: an IPv4 relay is reached in its IPv4-mapped form.
      {"IPv4 relay from an IPv6 socket", QadFamily::V4, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir certs;
    // The family is the relay's, not the client socket's: the third row binds an IPv6-mapped
    // address yet needs an IPv4 listener.
    const std::string listen = c.family == QadFamily::V4 ? "127.0.0.1:0" : "[::1]:0";
    RelayFixture relay({"--qad-listen", listen}, certs.path());
    ASSERT_TRUE(relay.ready()) << relay.process->transcript();
    const auto qad_addr = relay.process->value("QAD_ADDR");
    ASSERT_TRUE(qad_addr);
    auto& client = make_client(c.loopback);
    QuicQadProber prober(quic_config(client, certs.path() / "ca.pem"));
    const std::string url = std::string("https://") + c.url_host + ":443";
    auto config = relay_config(url, port_of(*qad_addr));

    // The token belongs to the watcher that outlives the probe, so it is kept until the end of the
    // row and fired only after the connection checks.
    quorvel::rt::CancellationToken watcher_token;
    auto result = run(prober.run_probe(c.family, config, resolver_, watcher_token));
    ASSERT_TRUE(result.has_value()) << result.error().single_line() << "\n" << relay.process->transcript();
    EXPECT_EQ(result->report.addr, SocketAddr(asio::ip::make_address(c.seen), client.endpoint->local_addr().port()));
    EXPECT_EQ(result->report.relay, config->url);
    EXPECT_GT(result->report.latency, Nanos{0});
    // A finished probe hands over a connection that is still open; closing it is left to the
    // holder of the result.
    EXPECT_FALSE(result->conn.conn().close_reason());
    EXPECT_FALSE(result->conn.observed()->watch().get()) << "the first address is the probe's, not the watcher's";
    ASSERT_TRUE(relay.process->wait_for_text("EVENT qad_connected"));

    result->conn.conn().close(QAD_CLOSE_CODE, QAD_CLOSE_REASON);
    // The expected text ties the two close constants to what arrives on the wire: application code
    // 1 with the reason "finished".
    EXPECT_TRUE(relay.process->wait_for_text("kind=application code=1 reason=\"finished\""))
        << relay.process->transcript();
    EXPECT_TRUE(result->conn.conn().close_reason());
    // Closed, the kept connection lets go of its handle (which would hold the endpoint) and keeps its reason.
    auto& kept = dynamic_cast<QuicQadConnection&>(result->conn.conn());
    // The handle is released some time after close() returns, so this polls. The next check then
    // proves that the reason no longer depends on the handle.
    EXPECT_TRUE(eventually([&] { return !kept.connection(); }, 10s));
    EXPECT_TRUE(kept.close_reason());
    watcher_token.cancel();
  }
}

// Every row dials the same live listener and varies only the CA file and the name to verify. A
// refusal therefore comes from the certificate check and not from an unreachable address.
TEST_F(QadProbeTest, ServerCertificateIsCheckedAgainstCaAndName) {
  TempDir certs;
  TempDir other_ca;
  // A second, separately generated CA: well formed, but not the signer of the relay's certificate.
  ASSERT_TRUE(quorvel::testing::ensure_test_certs(other_ca.path(), {}).has_value());
  RelayFixture relay({"--qad-listen", "127.0.0.1:0", "--cert-name", "relay.test"}, certs.path());
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  const auto qad_addr = relay.process->value("QAD_ADDR");
  ASSERT_TRUE(qad_addr);
  // The address is given directly, so names such as relay.test are only compared with the
  // certificate and need no lookup.
  const SocketAddr to(asio::ip::make_address("127.0.0.1"), port_of(*qad_addr));
  auto& client = make_client("127.0.0.1");

  struct Case {
    const char* name;
    std::filesystem::path ca;
    const char* server_name;
    bool accepted;
  };
  const Case cases[] = {
      {"our CA, IP name", certs.path() / "ca.pem", "127.0.0.1", true},
      {"our CA, DNS name in the certificate", certs.path() / "ca.pem", "relay.test", true},
      {"our CA, a name not in the certificate", certs.path() / "ca.pem", "other.test", false},
      {"our CA, an IP not in the certificate", certs.path() / "ca.pem", "127.0.0.2", false},
      {"another CA", other_ca.path() / "ca.pem", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = quic_config(client, c.ca);
    auto conn = run(create_conn(config, to, c.server_name));
    // On an unexpected refusal the error text is printed; the conditional keeps error() from being
    // called on a successful result.
    EXPECT_EQ(conn.has_value(), c.accepted) << (conn ? "" : conn.error().single_line());
    if (conn) {
      EXPECT_EQ(conn->alpn(), std::string(QAD_ALPN));
      // The wrapper takes the connection over and is a temporary, so it is closed and dropped
      // before the next row reuses the endpoint.
      QuicQadConnection(std::move(*conn)).close(QAD_CLOSE_CODE, QAD_CLOSE_REASON);
    } else {
      // A wrong name and a wrong CA are reported under the same kind; callers cannot tell them
      // apart by it.
      EXPECT_EQ(conn.error().kind, QadClientError::Kind::Connection);
    }
  }
}

TEST_F(QadProbeTest, RelayWithoutListenerLeavesTheProbeToItsTimeLimit) {
  // Nothing answers on this port: the socket is bound and never read.
  asio::io_context silent_io;
  asio::ip::udp::socket silent(silent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TempDir certs;
  ASSERT_TRUE(quorvel::testing::ensure_test_certs(certs.path(), {}).has_value());
  auto& client = make_client("127.0.0.1");
  QuicQadProber prober(quic_config(client, certs.path() / "ca.pem"));
  auto config = relay_config("https://127.0.0.1:443", silent.local_endpoint().port());

  const auto start = std::chrono::steady_clock::now();
  // The coroutine gets what it needs as parameters, which its frame keeps, instead of captures,
  // which would live in the closure object. The prober is a reference and must outlive the run.
  auto outcome = run([](QuicQadProber& p, std::shared_ptr<relay::RelayConfig> relay,
                        std::shared_ptr<DnsResolver> resolver) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the loser and waits for it to finish before it returns. Index 0 is the
    // probe and index 1 the sleep, so a probe that came back early with an error value would give
    // 0 and fail the test.
    auto raced = co_await (p.run_probe(QadFamily::V4, relay, resolver, quorvel::rt::CancellationToken{}) ||
                           quorvel::rt::sleep_for(QAD_PROBE_TIMEOUT));
    co_return static_cast<int>(raced.index());
  }(prober, config, resolver_));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome, 1) << "the time limit ends the probe";
  EXPECT_GE(took, QAD_PROBE_TIMEOUT);
  // Since the race waits for the cancelled probe, one that ignored cancellation would show up here
  // as a long delay. The five seconds are slack for a slow machine.
  EXPECT_LT(took, QAD_PROBE_TIMEOUT + 5s) << "the cancelled probe must not hold its caller";
  // The abandoned attempt goes with the probe.
  EXPECT_TRUE(eventually([&] { return client.endpoint->connection_count() == 0; }, 10s));
}

// The report run's phase over this probe: the first run keeps the connection and reports our address, a full run
// closes the kept one as finished and probes again.
TEST_F(QadProbeTest, PhaseKeepsTheConnectionAndAFullRunClosesItAsFinished) {
  TempDir certs;
  RelayFixture relay({"--qad-listen", "127.0.0.1:0"}, certs.path());
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  const auto qad_addr = relay.process->value("QAD_ADDR");
  ASSERT_TRUE(qad_addr);
  auto& client = make_client("127.0.0.1");
  // One state serves both runs: the connection kept by the first is what the full run has to find
  // and close.
  NetReportState state;
  state.quic_config = std::make_shared<QuicQadProber>(quic_config(client, certs.path() / "ca.pem"));
  state.relay_map = relay::RelayMap({*relay_config("https://127.0.0.1", port_of(*qad_addr))});
  // Only IPv4 is marked as present, so one relay yields exactly one report and no IPv6 probe is
  // expected.
  const IfStateDetails v4_only{true, false};
  const auto ours = SocketAddr::from_endpoint(client.endpoint->local_addr());

  // The order matters: the plain run fills qad_v4, then the full run replaces it. After both
  // passes the held connection must be open, and in the second pass that is the new one.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full run" : "first run");
    quorvel::rt::CancellationToken token;
    auto reports = run(run_qad_probes(state, 1, v4_only, token, full));
    ASSERT_EQ(reports.size(), 1u) << relay.process->transcript();
    EXPECT_EQ(reports[0].proto, ProbeProto::QadIpv4);
    EXPECT_EQ(std::get<QadProbeReport>(reports[0].data).addr, ours);
    ASSERT_TRUE(state.qad_v4.has_value());
    EXPECT_FALSE(state.qad_v4->conn().close_reason());
  }
  EXPECT_TRUE(relay.process->wait_for_text("kind=application code=1 reason=\"finished\""))
      << relay.process->transcript();
  // The relay may print the second connection after the first one's close.
  const auto connected = [&] {
    const auto lines = relay.process->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("qad_connected") != std::string::npos; });
  };
  // Waiting for the text once would be met by the first connection's line, so the count is polled
  // until it reaches two or ten seconds pass.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       connected() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(connected(), 2) << "the full run probes again";
  state.qad_v4.reset();
}

// A client that trusts nothing would fail every handshake far from its cause: a CA file without certificates is
// refused when the configuration is made.
TEST(X509ClientTlsConfig, CaFileMustHoldCertificates) {
  TempDir dir;
  // This temporary stream and the next one close within their statements, so both files are
  // complete on disk before a row reads them.
  std::ofstream(dir.path() / "empty.pem").close();
  std::ofstream(dir.path() / "junk.pem") << "not a certificate\n";
  ASSERT_TRUE(quorvel::testing::ensure_test_certs(dir.path() / "certs", {}).has_value());
  struct Case {
    const char* name;
    std::filesystem::path file;
    bool accepted;
  };
  const Case cases[] = {
      {"missing file", dir.path() / "absent.pem", false},
      {"empty file", dir.path() / "empty.pem", false},
      {"no PEM certificate", dir.path() / "junk.pem", false},
      {"a CA certificate", dir.path() / "certs" / "ca.pem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = quic::X509ClientTls::create(c.file);
    EXPECT_EQ(tls.has_value(), c.accepted) << (tls ? "" : tls.error().message);
  }
}

// Without a connection: the stream's first address, then the watcher from the stream's position on.
TEST_F(QadProbeTest, WatcherContinuesWhereTheProbeStopped) {
  const auto v4 = [](const char* ip, std::uint16_t port) { return quic::SocketAddr(asio::ip::make_address(ip), port); };
  quorvel::rt::Watchable<std::optional<quic::SocketAddr>> source;
  // Set before the watch is taken, so the stream's first next() has a value to return without
  // waiting.
  source.set(v4("::ffff:203.0.113.7", 4000));
  ObservedAddrStream stream(source.watch());
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SocketAddr(asio::ip::make_address("::ffff:203.0.113.7"), 4000)) << "the stream gives it as sent";
  // The mapped prefix is removed by canonical_addr and not by the stream, so code that reads the
  // stream directly has to canonicalise for itself.
  EXPECT_EQ(canonical_addr(*first), SocketAddr(asio::ip::make_address("203.0.113.7"), 4000));

  // A connection that looks open and has no RTT to offer. The report expected below shows that a
  // missing RTT is published as a latency of zero.
  class FixedRtt final : public QadConnection {
   public:
    std::optional<std::string> close_reason() const override { return std::nullopt; }
    std::optional<Nanos> rtt() const override { return std::nullopt; }
    void close(std::uint64_t, std::string_view) override {}
  };
  auto url = RelayUrl::parse("https://relay.test");
  ASSERT_TRUE(url);
  auto observed = std::make_shared<ObservedReport>(std::nullopt);
  quorvel::rt::CancellationToken token;
  auto watcher = quorvel::rt::spawn(
      io_.get_executor(), watch_qad_addr(token, *url, std::make_shared<FixedRtt>(), observed, std::move(stream)));
  // An absence cannot be waited for, so the watcher gets 50 ms in which it could wrongly publish
  // the old address.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(observed->watch().get()) << "the probe's address does not come again";
  // Only the port differs from the address already read, apart from the mapped form, and that is
  // enough for a new report.
  source.set(v4("203.0.113.7", 4001));
  ASSERT_TRUE(eventually([&] { return observed->watch().get().has_value(); }, 5s));
  EXPECT_EQ(*observed->watch().get(),
            (QadProbeReport{*url, Nanos{0}, SocketAddr(asio::ip::make_address("203.0.113.7"), 4001)}));
  token.cancel();
  EXPECT_TRUE(eventually([&] { return watcher.is_finished(); }, 5s)) << "a fired token ends the watcher";
}

}  // namespace
}  // namespace zevo::net_report
