// The DNS lookup against a real DNS server: Debian's dnsmasq, started by each test on a free loopback port with
// a command line of its own (no configuration file, no upstream servers, no hosts file) and ended by it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "quic/tests/io_pool_fixture.hpp"
#include "zevo-base/src/codec/base32.hpp"
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"

// posix_spawn takes the child's environment explicitly, and POSIX leaves declaring this variable
// to the program.
extern char** environ;

namespace zevo::address_lookup {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
// Written without the final dot, as dnsmasq's arguments take it; code that needs a fully qualified
// name adds the dot.
const std::string kOrigin = "records.test";

// Binding to port 0 makes the kernel pick an unused port. The socket closes on return, so the
// number is free again but not reserved.
std::uint16_t free_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Tries to bind the port and reads "address in use" as proof that a process holds it. It cannot
// tell which process that is. When the bind succeeds, the socket closes on return and the port is
// free again.
bool udp_port_taken(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::address_in_use;
}

// One dnsmasq in the foreground; the destructor ends it, also when the test failed.
class Dnsmasq {
 public:
  // A port that was free a moment ago can be taken by the time dnsmasq binds it (its TCP side too, by a test
  // running beside this one), so a dnsmasq that exits at start is started again on another port.
  explicit Dnsmasq(const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      spawn(extra);
      // The program could not be started at all, and another port would not change that, so
      // started() stays false.
      if (pid_ <= 0) return;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        int status = 0;
        // With WNOHANG this returns 0 while the child runs and its pid once it has exited. The
        // child is then reaped, so pid_ must be cleared: the outer loop tries another port, and
        // the destructor does not signal a pid that may belong to another process by then.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (udp_port_taken(port_)) return;
        // After 5 s without a bound port the child is left running and started() is true; the
        // test's own ready() check is what then fails.
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(10ms);
      }
    }
  }

 private:
  // Builds the command line and starts the child without waiting for it. --local makes dnsmasq
  // answer for the origin by itself, so an unknown name below it gives NXDOMAIN. The pid file
  // carries this process's id, so test processes running side by side do not share one.
  void spawn(const std::vector<std::string>& extra) {
    std::vector<std::string> args{kDnsmasq,          "--keep-in-foreground", "--conf-file=/dev/null",
                                  "--no-resolv",     "--no-hosts",           "--bind-interfaces",
                                  "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                  "--pid-file=" + ::testing::TempDir() + "/dnsmasq-" + std::to_string(getpid()) + ".pid",
                                  "--local=/" + kOrigin + "/", "--log-facility=/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string shown;
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete by now: a later insertion
    // could move them and leave the pointers dangling.
    for (auto& a : args) {
      shown += a + " ";
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::cout << "running: " << shown << "\n";
    // posix_spawn returns its error number directly, and the pid is unspecified after a failure,
    // hence the reset to -1.
    if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }

 public:
  // Waits for the exit after SIGTERM, so that no zombie stays behind and the server is really gone
  // when this returns. The cache test relies on that.
  ~Dnsmasq() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  udp::endpoint addr() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

std::shared_ptr<DnsResolver> resolver_for(udp::endpoint server) {
  DnsResolverConfig c;
  c.nameservers.push_back(NameServer::udp(server));
  return dns_resolver_new(c);
}

// dnsmasq's --txt-record: the name, then each character-string.
std::string txt_record_arg(const std::string& name, const std::vector<std::string>& strings) {
  std::string out = "--txt-record=" + name;
  for (const auto& s : strings) out += "," + s;  // taken as they are: quotes would be part of the text
  return out;
}

// The final dot makes the name fully qualified. Tests cut it off again when they pass the name to
// dnsmasq.
std::string query_name(const PublicKey& key) {
  return "_zevo." + codec::zbase32::encode(key.as_bytes()) + "." + kOrigin + ".";
}

// Fills the 32-byte seed with one repeated byte, so a given number gives the same key in each run.
SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}

class DnsServer : public quorvel::quic::testing::IoPoolFixture {
 protected:
  // Waits until the server answers, so a test never races its start.
  bool ready(const std::shared_ptr<DnsResolver>& r) {
    // Asks for a name that no test configures. NXDOMAIN proves that dnsmasq itself has answered; a
    // timeout or another error means it is not up yet, and the question is repeated for up to 10
    // s.
    return eventually([&] { return run(r->lookup_txt("ready." + kOrigin, 500ms)).error().kind() == DnsError::Kind::NxDomain; },
                      10s);
  }
  // Runs one step of the lookup service and turns the outcome into text: "end", the error's long
  // form, or "item", in which case info is filled if given.
  std::string lookup(const std::shared_ptr<DnsResolver>& r, const PublicKey& id, EndpointInfo* info = nullptr) {
    DnsAddressLookup service(kOrigin + ".", r);
    auto stream = std::shared_ptr<LookupStream>(service.resolve(id));
    // The stream goes in as a parameter, not a capture: parameters are kept in the coroutine's
    // frame, while captures would go away with the temporary lambda.
    auto v = run([](std::shared_ptr<LookupStream> s) -> asio::awaitable<std::optional<LookupItem>> { co_return co_await s->next(); }(stream));
    if (!v) return "end";
    if (!*v) return v->error().long_form();
    if (info) *info = (*v)->endpoint_info;
    return "item";
  }
};

// Serves a signed record with a relay, an IP address and 200 bytes of user data, which make the
// answer too long for the plain UDP query below. Each list of strings becomes one TXT record under
// the same name.
TEST_F(DnsServer, APublishedRecordResolvesAndItsTruncatedAnswerIsAskedAgainOverTcp) {
  const auto key = key_of(1);
  const EndpointInfo info{key.public_key(),
                          {{TransportAddr::relay(RelayUrl::parse("https://relay.example/").value()),
                            TransportAddr::ip(UdpAddr(asio::ip::make_address("192.0.2.1"), 4433))},
                           UserData{std::string(200, 'u')}}};
  const auto packet = signed_packet_from_endpoint_info(info, key, 30).value();
  std::vector<std::string> args;
  std::vector<std::string> all;
  for (const auto& strings : dns_txt_strings(packet)) {
    args.push_back(txt_record_arg(query_name(key.public_key()).substr(0, query_name(key.public_key()).size() - 1), strings));
  }
  Dnsmasq server(args);
  ASSERT_TRUE(server.started());
  auto r = resolver_for(server.addr());
  ASSERT_TRUE(ready(r));

  // Over UDP the answer does not fit: the server sets TC.
  {
    // Asks through a bare socket because the resolver's own retry would hide the truncated reply.
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto q = dns::write_message(dns::make_query(77, dns::Name::parse(query_name(key.public_key())).value(), dns::RecordType::TXT)).value();
    s.send_to(asio::buffer(q), server.addr());
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint from;
    const auto n = s.receive_from(asio::buffer(buf), from);
    auto reply = dns::parse_message(std::span(buf.data(), n));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->truncated());
  }
  // The resolver asks again over TCP and gets every record.
  auto txt = run(r->lookup_txt(query_name(key.public_key()), 3s));
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(txt->size(), 4u);

  // Starts with another key and no data, so the comparison can hold only if the lookup filled in
  // both.
  EndpointInfo found{key_of(9).public_key(), {}};
  EXPECT_EQ(lookup(r, key.public_key(), &found), "item");
  EXPECT_EQ(found, info);
}

TEST_F(DnsServer, AMissingNameGivesNxdomainsText) {
  // No records are configured, so the origin exists for dnsmasq but the queried name does not.
  Dnsmasq server({});
  ASSERT_TRUE(server.started());
  auto r = resolver_for(server.addr());
  ASSERT_TRUE(ready(r));
  auto txt = run(r->lookup_txt(query_name(key_of(2).public_key()), 3s));
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message(), "Domain name does not exist (NXDOMAIN)");
}

TEST_F(DnsServer, AServerThatNeverAnswersGivesTheTimeoutText) {
  asio::io_context io;
  // Keeping the socket open matters: on a closed port the system could report the port
  // unreachable, and the lookup might fail with another error before the timeout.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // bound, never read
  auto r = resolver_for(silent.local_endpoint());
  auto txt = run(r->lookup_txt(query_name(key_of(3).public_key()), 500ms));
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message(), "Request timed out");
}

// Two answers that must not yield an item. The first has no signature. The second has a genuine
// signature by `key` but sits under the name of `other`, so it fails only because verification
// uses the requested id.
TEST_F(DnsServer, AnswersWithoutAValidSignatureForTheRequestedIdAreRefused) {
  const auto key = key_of(4);
  const auto other = key_of(5);
  const auto relay = TransportAddr::relay(RelayUrl::parse("https://evil.example/").value());
  // `key`'s name carries plain attributes only; `other`'s name carries a record signed by `key`.
  const auto forged = signed_packet_from_endpoint_info(EndpointInfo{key.public_key(), {{relay}, {}}}, key, 30).value();
  auto strip = [](std::string n) { return n.substr(0, n.size() - 1); };
  std::vector<std::string> args{txt_record_arg(strip(query_name(key.public_key())), {"relay=https://evil.example/"})};
  for (const auto& strings : dns_txt_strings(forged)) args.push_back(txt_record_arg(strip(query_name(other.public_key())), strings));
  Dnsmasq server(args);
  ASSERT_TRUE(server.started());
  auto r = resolver_for(server.addr());
  ASSERT_TRUE(ready(r));
  const auto unsigned_text = lookup(r, key.public_key());
  EXPECT_NE(unsigned_text.find("Service 'dns' failed: no calls succeeded: [TXT answer carries no signed record"), std::string::npos)
      << unsigned_text;
  const auto forged_text = lookup(r, other.public_key());
  EXPECT_NE(forged_text.find("Signed record in TXT answer failed to verify"), std::string::npos) << forged_text;
}

TEST_F(DnsServer, FallbackModesDecideWhenTheFallbackListIsAsked) {
  Dnsmasq server({"--txt-record=probe." + kOrigin + ",found"});
  ASSERT_TRUE(server.started());
  // Uses a resolver of its own for the wait, so the resolvers under test start without earlier
  // queries.
  ASSERT_TRUE(ready(resolver_for(server.addr())));
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // bound, never read
  struct Case {
    const char* name;
    bool primary;
    FallbackMode mode;
    bool found;
  };
  // The record exists only on the fallback server, so found tells whether that server was asked.
  // With IfSystemEmpty a configured primary is enough to rule the fallback out, even though it
  // stays silent.
  const Case cases[] = {
      {"deferred, primary silent", true, FallbackMode::Deferred, true},
      {"eager, primary silent", true, FallbackMode::Eager, true},
      {"if system empty, a primary present", true, FallbackMode::IfSystemEmpty, false},
      {"if system empty, no primary", false, FallbackMode::IfSystemEmpty, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResolverConfig config;
    if (c.primary) config.nameservers.push_back(NameServer::udp(silent.local_endpoint()));
    // The case without a primary reads the system configuration, but from paths meant not to
    // exist, so the list comes out empty and the machine's real name servers do not take part.
    config.use_system_config = !c.primary;
    config.resolv_conf_path = "/nonexistent/resolv.conf";
    config.hosts_path = "/nonexistent/hosts";
    config.fallback_nameservers.push_back(NameServer::udp(server.addr()));
    config.fallback = c.mode;
    // Much shorter than the 2 s for the whole lookup, so the deferred case can give up on the
    // silent primary and still have time for the fallback.
    config.per_server_timeout = 300ms;
    auto r = run(dns_resolver_new(config)->lookup_txt("probe." + kOrigin, 2s));
    EXPECT_EQ(bool(r), c.found) << (r ? "" : r.error().message());
  }
}

TEST_F(DnsServer, CachedAnswersOutliveAResetAndTheServer) {
  // dnsmasq gives its own records a TTL of 0 by default, which would leave nothing to cache; 300 s
  // outlasts the test. The optional allows the server to be ended halfway through.
  std::optional<Dnsmasq> server(std::in_place, std::vector<std::string>{"--local-ttl=300", "--txt-record=cached." + kOrigin + ",kept"});
  ASSERT_TRUE(server->started());
  auto r = resolver_for(server->addr());
  ASSERT_TRUE(ready(r));
  auto first = run(r->lookup_txt("cached." + kOrigin, 3s));
  ASSERT_TRUE(first) << first.error().message();
  server.reset();  // ends dnsmasq
  r->reset();
  // The server is gone and the resolver has been reset, so this answer can come only from the
  // cache.
  auto second = run(r->lookup_txt("cached." + kOrigin, 1s));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->front().join(), "kept");
}

}  // namespace
}  // namespace zevo::address_lookup
