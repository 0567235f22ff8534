// The HTTPS latency probe, the captive-portal check and the report generator against quorvel-test-relay on
// loopback. The portal check always asks port 80, so each test gives its relay a loopback address of its own
// (127.77.x.y from the pid) to keep clear of other tests on this machine.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "rt/runtime.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/net_report/client.hpp"
#include "zevo/src/net_report/reportgen/probes.hpp"
#include "zevo/src/net_report/reportgen/reportgen.hpp"
#include "zevo/src/net_report/tests/helpers.hpp"

namespace zevo::net_report {
namespace {

using namespace std::chrono_literals;
namespace rt = quorvel::rt;
using quorvel::testing::RelayFixture;
using quorvel::testing::TempDir;
using testing::LogLines;
using testing::url;

// The third octet is bits 8 to 15 of the pid, the fourth its low byte with the lowest bit set,
// which keeps that octet from being 0. Pid 4660 (0x1234) gives 18 and 52 | 1 = 53, so
// 127.77.18.53.
std::string own_loopback() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.77." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default configuration is enough here, as the relay and proxy URLs in these tests name their
// hosts by loopback address.
std::shared_ptr<DnsResolver> literal_resolver() { return dns_resolver_new(DnsResolverConfig{}); }

// The outcome needs more than a valid response: "status-200" logs valid_response=true and is still
// a portal, while "no-header" and "wrong-case" are portals because the response is not valid. Only
// "correct" passes on both counts.
TEST(CaptivePortal, RelayAnswersDecideTheOutcome) {
  rt::Runtime runtime(2);
  const std::string ip = own_loopback();
  struct Case {
    const char* mode;
    bool portal;
    const char* valid;
  };
  const std::vector<Case> cases = {
      {"correct", false, "valid_response=true"},
      {"no-header", true, "valid_response=false"},
      {"status-200", true, "valid_response=true"},
      {"wrong-case", true, "valid_response=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogLines logs("zevo::net_report=trace");
    // Both the log capture and the relay live for one case. The count of matching lines therefore
    // starts at zero each time, and port 80 of the address is free again before the next relay
    // listens on it.
    RelayFixture relay({"--listen", ip + ":0", "--http-listen", ip + ":80", "--portal", c.mode});
    ASSERT_TRUE(relay.ready()) << relay.process->transcript();
    // The relay URL names another port and https: the check still asks plain HTTP on port 80.
    const std::string relay_url = "https://" + ip + ":8443/relay";
    auto r = runtime.block_on(check_captive_portal(literal_resolver(), testing::relay_map({relay_url}),
                                                   std::nullopt, dns::WebTlsConfig{}));
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(*r, c.portal);
    EXPECT_EQ(logs.with(c.valid).size(), 1u);
    // The relay is another process, so its line may arrive after the check has returned; hence a
    // wait and not a plain look at the transcript.
    EXPECT_TRUE(relay.process->wait_for_text("path=/generate_204", 5s));
  }
}

// The task has two kinds of negative answer: false when there is no relay to ask, and nullopt when
// a check was tried but gave no result. One log capture serves all four calls, so each expected
// line has a text that the other calls do not produce.
TEST(CaptivePortal, NoRelaySilentServerRefusedPortAndBadProxy) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=trace");
  Timings quick;
  // Short timings keep the test quick: the silent server below costs about half a second.
  quick.captive_portal_delay = 10ms;
  quick.captive_portal_timeout = 500ms;

  // An empty relay map counts as "no portal", not as a failed check.
  EXPECT_EQ(runtime.block_on(captive_portal_task(literal_resolver(), relay::RelayMap{}, std::nullopt, {}, quick)),
            std::optional<bool>(false));
  EXPECT_EQ(logs.with("No suitable relay for captive portal check").size(), 1u);

  const std::string ip = own_loopback();
  const auto relays = testing::relay_map({"http://" + ip + "/"});
  {
    // Accepts connections (the kernel does) and never answers.
    boost::asio::io_context io;
    // The handshake completes from the listen backlog without an accept, so the connect succeeds
    // and only the 500 ms timeout can end the request. The acceptor closes with this block, which
    // the next call relies on.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address(ip), 80});
    EXPECT_EQ(runtime.block_on(captive_portal_task(literal_resolver(), relays, std::nullopt, {}, quick)), std::nullopt);
    EXPECT_EQ(logs.with("probe timed out").size(), 1u);
  }
  // The same relay map again, but port 80 now has no listener: the connection is refused, and the
  // check ends with an error of its own before the timeout.
  EXPECT_EQ(runtime.block_on(captive_portal_task(literal_resolver(), relays, std::nullopt, {}, quick)), std::nullopt);
  EXPECT_EQ(logs.with("check_captive_portal failed: ").size(), 1u);

  // The proxy URL makes the building of the HTTP client fail, so the relay is never asked. This is
  // logged as "error", where the refused connection above was logged as "failed".
  EXPECT_EQ(runtime.block_on(captive_portal_task(literal_resolver(), relays, std::string("socks5://127.0.0.1:1"), {},
                                                 quick)),
            std::nullopt);
  EXPECT_EQ(logs.with("check_captive_portal error: Creating HTTP client failed: ").size(), 1u);
}

// The values go by position, so they must keep the order of the fields of ReportgenInputs. Each
// test then sets by name the fields it needs; the sender has to be given here.
ReportgenInputs inputs(rt::Sender<ProbeFinished> tx) {
  return ReportgenInputs{{}, std::nullopt, literal_resolver(), std::nullopt, std::move(tx), {}, {}, {}, false, {}};
}

// A TLS relay on a free loopback port, together with a client configuration that trusts its CA. If
// the relay does not get ready, `ca_pem` stays unset, so tests check `ready()` before they
// measure.
struct TlsRelay {
  explicit TlsRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--tls", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay = std::make_unique<RelayFixture>(args, certs.path());
    if (relay->ready()) tls.ca_pem = read_file(relay->ca_file);
  }
  // Declared before the relay, so the certificate directory is removed only after the relay has
  // gone.
  TempDir certs;
  std::unique_ptr<RelayFixture> relay;
  dns::WebTlsConfig tls;
};

// Covers one good measurement, two failures before any response (an unknown CA and an unusable
// proxy), and then how the response status decides between a latency and an error.
TEST(HttpsLatency, PingOverTlsAndItsFailures) {
  rt::Runtime runtime(2);
  auto measure = [&](const std::string& relay_url, const dns::WebTlsConfig& tls,
                     std::optional<std::string> proxy = std::nullopt) {
    return runtime.block_on(measure_https_latency(url(relay_url), tls, std::move(proxy), literal_resolver()));
  };
  {
    TlsRelay ok({"--ping-body", "100000"});  // a large body: drained only up to the limit
    ASSERT_TRUE(ok.relay->ready()) << ok.relay->process->transcript();
    // The path and query of the relay URL are not used for the probe: /relay?x=1 still arrives at
    // the relay as /ping, as the transcript check below shows.
    auto r = measure(ok.relay->relay_url + "/relay?x=1", ok.tls);
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_GT(r->latency, Nanos::zero());
    EXPECT_LT(r->latency, 20s);
    EXPECT_TRUE(ok.relay->process->wait_for_text("method=GET path=/ping status=200", 5s))
        << ok.relay->process->transcript();

    auto untrusted = measure(ok.relay->relay_url, dns::WebTlsConfig{});  // the system roots do not know the test CA
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "HTTP request failed");

    auto bad_proxy = measure(ok.relay->relay_url, ok.tls, "socks5://127.0.0.1:1");
    ASSERT_FALSE(bad_proxy);
    EXPECT_EQ(bad_proxy.error().message(), "Creating HTTP client failed");
  }
  // An empty `text` means that the status counts as success; otherwise it is the whole error
  // message.
  struct Status {
    const char* code;
    std::string text;
  };
  for (const auto& s : std::vector<Status>{{"204", ""},
                                           {"404", "Error response from server 404 Not Found: Some(\"Not Found\")"},
                                           {"503", "Error response from server 503 Service Unavailable: "
                                                   "Some(\"Service Unavailable\")"}}) {
    SCOPED_TRACE(s.code);
    TlsRelay relay({"--ping-status", s.code});
    ASSERT_TRUE(relay.relay->ready());
    auto r = measure(relay.relay->relay_url, relay.tls);
    if (s.text.empty()) {
      EXPECT_TRUE(r) << r.error().alternate();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), s.text);
    }
  }
}

// One relay and one protocol give three regular probes, and the portal check adds one more
// message, so four are expected in all.
TEST(Reportgen, FullRunSendsThreeProbesPerRelayAndThePortalOutcome) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=trace");
  const std::string ip = own_loopback();
  TempDir certs;
  // The certificate has to name this test's own address, since the probes connect to it over TLS
  // and verify against the relay's CA.
  RelayFixture relay({"--tls", "--cert-name", ip, "--listen", ip + ":0", "--http-listen", ip + ":80", "--portal",
                      "correct"},
                     certs.path());
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  // Nothing reads the channel until the actor has returned, so its capacity must hold every
  // message of the run; 32 is well above the four expected.
  auto [tx, rx] = rt::channel<ProbeFinished>(32);
  auto in = inputs(std::move(tx));
  in.tls_config.ca_pem = read_file(relay.ca_file);
  in.dns_resolver = literal_resolver();
  in.relay_map = testing::relay_map({relay.relay_url});
  in.protocols = {ProbeProto::Https};
  in.captive_portal_check = true;
  runtime.block_on(reportgen_actor_run(std::move(in), rt::CancellationToken()));

  std::size_t regular = 0, portal = 0;
  // The run is over, so whatever it sent is already queued and the first empty try_recv ends the
  // count.
  while (auto m = rx.try_recv()) {
    if (auto* r = std::get_if<ProbeFinished::Regular>(&m->value)) {
      ++regular;
      EXPECT_TRUE(std::holds_alternative<ProbeReport>(r->outcome)) << m->debug();
    } else {
      ++portal;
      EXPECT_EQ(std::get<ProbeFinished::CaptivePortal>(m->value).portal, std::optional<bool>(false));
    }
  }
  EXPECT_EQ(regular, 3u);
  EXPECT_EQ(portal, 1u);
  EXPECT_EQ(logs.with("all regular probes done").size(), 1u);
  EXPECT_EQ(logs.with("reportgen actor finished").size(), 1u);
}

// A latency for the only relay in the last report is enough to leave the plan empty, even though
// it was measured by QadIpv4 and this run allows only Https. With no probes planned, the portal
// check is left out too, although it is switched on.
TEST(Reportgen, PreviousLatencyMeansNoProbesAndNoPortalCheck) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=trace");
  auto [tx, rx] = rt::channel<ProbeFinished>(32);
  auto in = inputs(std::move(tx));
  in.dns_resolver = literal_resolver();
  in.relay_map = testing::relay_map({"https://127.0.0.1:1/"});
  in.protocols = {ProbeProto::Https};
  in.captive_portal_check = true;
  in.last_report = Report{};
  in.last_report->relay_latency.update_relay(url("https://127.0.0.1:1/"), 5ms, ProbeProto::QadIpv4);
  runtime.block_on(reportgen_actor_run(std::move(in), rt::CancellationToken()));
  EXPECT_FALSE(rx.try_recv().has_value());
  // The empty plan as it is logged, with no entry between the braces.
  EXPECT_EQ(logs.with("ProbePlan {\n}").size(), 1u);
  EXPECT_EQ(logs.with("reportgen actor finished").size(), 1u);
}

// The first run finds a portal and has no UDP, and that result must turn the second run into a
// full one although the caller does not ask for it.
TEST(ReportRun, PortalWithoutUdpMakesTheNextRunFull) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=debug");
  const std::string ip = own_loopback();
  TempDir certs;
  RelayFixture relay({"--tls", "--cert-name", ip, "--listen", ip + ":0", "--http-listen", ip + ":80", "--portal",
                      "status-200"},
                     certs.path());
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  ClientConfig c;
  // A second relay on the same host that refuses HTTPS: without it the first HTTPS latency would be enough to end
  // the run before the portal check reports. The check asks port 80 of the host, whichever relay it picks.
  c.relay_map = testing::relay_map({relay.relay_url, "https://" + ip + ":1/"});
  c.tls_config.ca_pem = read_file(relay.ca_file);
  c.dns_resolver = literal_resolver();
  // Taken before the configuration is moved into the client, so that the counters can still be
  // read after the runs.
  auto metrics = c.metrics;
  Client client(std::move(c));  // no QUIC address discovery: HTTPS and the portal check only

  auto first = runtime.block_on(client.get_report(ReportReason::Periodic, false, false, rt::CancellationToken()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->preferred_relay);
  // The parsed URL prints with a trailing slash, which the fixture's `relay_url` lacks.
  EXPECT_EQ(first->preferred_relay->to_string(), relay.relay_url + "/");
  auto published = client.published().get().first;
  ASSERT_TRUE(published);
  EXPECT_EQ(published->captive_portal, std::optional<bool>(true));
  // Only the working relay has an entry; the one on port 1 refused and adds none.
  EXPECT_EQ(published->relay_latency.https.size(), 1u);
  EXPECT_FALSE(published->udp_v4);

  // No UDP and a portal: the next run is full again, though its start shows do_full false.
  auto second = runtime.block_on(client.get_report(ReportReason::Periodic, false, false, rt::CancellationToken()));
  ASSERT_TRUE(second);
  // Both runs count as full, while only one of them logs do_full=false at its start: the second is
  // made full after that line is written.
  EXPECT_EQ(metrics->reports_full.load(), 2u);
  EXPECT_EQ(logs.with("net_report starting do_full=false").size(), 1u);
  EXPECT_TRUE(relay.process->wait_for_text("path=/generate_204", 5s));
}

}  // namespace
}  // namespace zevo::net_report
