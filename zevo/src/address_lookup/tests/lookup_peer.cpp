// lookup-peer: one endpoint for the namespace test of finding an endpoint by its id alone.
//
//   lookup-peer publish --seed N --bind IP:PORT --relay URL... --records URL --dns IP:PORT
//     publishes its record at the record service and accepts "test/1" until SIGTERM or SIGINT. Lines:
//       ID <endpoint id>
//       HOME <relay url>          each time its home relay changes ("HOME none" when it has none)
//       ACCEPTED <endpoint id>    each accepted connection
//   lookup-peer dial --seed N --bind IP:PORT --relay URL... --records URL --dns IP:PORT --origin NAME --id ID
//     asks the record service and its DNS for ID once, then dials ID by id alone. Lines:
//       FOUND <service> <address>...   each record a service found
//       CONNECTED <path kind>          or FAILED <error>
//   lookup-peer id --seed N
//     prints the endpoint id of that seed.
//
// The DNS resolver is the given server only, port mapping is off. Exit codes: 0 done, 1 the dial failed, 2 bind
// failed, 64 bad usage.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/tests/run_tool.hpp"
#include "rt/log.hpp"
#include "rt/timeout.hpp"
#include "zevo-dns/src/attrs/txt_attrs.hpp"
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_publisher.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_resolver.hpp"
#include "zevo/src/endpoint/address_lookup.hpp"
#include "zevo/src/endpoint/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using UdpAddr = asio::ip::udp::endpoint;

std::mutex out_mutex;  // keeps our lines whole beside the log's
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

struct Args {
  std::string mode;
  int seed = -1;
  std::optional<UdpAddr> bind, dns;
  std::vector<zevo::RelayUrl> relays;
  std::optional<zevo::RelayUrl> records;
  std::string origin = "records.test.";
  std::optional<zevo::EndpointId> id;
};

zevo::SecretKey key_of(int seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(seed_byte));
  return zevo::SecretKey::from_bytes(seed);
}

std::string addr_text(const zevo::TransportAddr& a) {
  if (const auto* r = a.as_relay()) return r->to_string();
  if (const auto* ip = a.as_ip()) return zevo::socket_addr_text(*ip);
  return "custom";
}

zevo::Builder builder(const Args& a) {
  zevo::Builder b;
  b.secret_key(key_of(a.seed))
      .alpns(a.mode == "publish" ? std::vector<std::string>{"test/1"} : std::vector<std::string>{})
      .relay_map(a.relays)
      .clear_address_lookup()
      .dns_resolver(zevo::dns_resolver_new(zevo::DnsConfig{{*a.dns}, {}}))
      .bind_addr(*a.bind)
      .port_mapping(false);
  return b;
}

asio::awaitable<void> report_home(const zevo::Endpoint& ep) {
  std::optional<std::string> last;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto home = zevo::socket_bridge::home_relay(*ep.socket());
    const std::string now = home ? home->to_string() : "none";
    if (now != last) say("HOME " + *(last = now));
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> accept_all(const zevo::Endpoint& ep) {
  std::vector<zevo::Connection> kept;  // the dialer closes; we keep ours until then
  while (auto incoming = co_await ep.accept()) {
    auto c = co_await incoming->accept();
    if (!c) {
      say("ACCEPT-FAILED " + c.error().to_string());
      continue;
    }
    say("ACCEPTED " + c->remote_id().to_string());
    kept.push_back(std::move(*c));
  }
}

asio::awaitable<int> publish(const Args& a) {
  auto b = builder(a);
  b.address_lookup(zevo::lookup_builder(std::make_shared<zevo::address_lookup::KeyrecPublisherBuilder>(*a.records)));
  auto ep = co_await std::move(b).bind(co_await asio::this_coro::executor);
  if (!ep) {
    say("BIND-FAILED " + ep.error().to_string());
    co_return 2;
  }
  say("ID " + ep->id().to_string());
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  co_await (report_home(*ep) || accept_all(*ep) || signals.async_wait(asio::use_awaitable));
  co_await ep->close();
  co_return 0;
}

// One resolve through a services object of our own, so the lines show what the services hold right now.
asio::awaitable<void> show_records(const zevo::Endpoint& ep, const Args& a) {
  zevo::address_lookup::AddressLookupServices services;
  const auto view = zevo::lookup_bind_view(ep);
  zevo::address_lookup::KeyrecResolverBuilder keyrec(*a.records);
  zevo::address_lookup::DnsAddressLookupBuilder dns(a.origin);
  for (zevo::address_lookup::AddressLookupBuilder* builder :
       std::initializer_list<zevo::address_lookup::AddressLookupBuilder*>{&keyrec, &dns})
    if (auto s = builder->build(view)) services.add_service(std::move(*s));
  auto stream = services.resolve(*a.id);
  for (;;) {
    auto next = co_await quorvel::rt::with_timeout(20s, stream.next());
    if (!next || !*next) co_return;
    const auto& item = **next;
    if (!item) {
      say("NOT-FOUND " + item.error().message());
      co_return;
    }
    std::string line = std::string("FOUND ") + item->provenance;
    for (const auto& addr : item->endpoint_info.data.addrs) line += " " + addr_text(addr);
    say(line);
  }
}

asio::awaitable<int> dial(const Args& a) {
  auto b = builder(a);
  b.address_lookup(zevo::lookup_builder(std::make_shared<zevo::address_lookup::KeyrecResolverBuilder>(*a.records)))
      .address_lookup(zevo::lookup_builder(std::make_shared<zevo::address_lookup::DnsAddressLookupBuilder>(a.origin)));
  auto ep = co_await std::move(b).bind(co_await asio::this_coro::executor);
  if (!ep) {
    say("BIND-FAILED " + ep.error().to_string());
    co_return 2;
  }
  co_await show_records(*ep, a);
  auto conn = co_await quorvel::rt::with_timeout(30s, ep->connect(zevo::EndpointAddr(*a.id), "test/1"));
  int rc = 1;
  if (!conn) {
    say("FAILED dial did not end within 30 s");
  } else if (!*conn) {
    say("FAILED " + conn->error().to_string());
  } else {
    const auto info = (*conn)->selected_path_info();
    const char* kind = !info ? "none" : info->kind == zevo::PathKind::Relay ? "relay" : "ip";
    say(std::string("CONNECTED ") + kind);
    (*conn)->close(0, "done");
    rc = 0;
  }
  co_await ep->close();
  co_return rc;
}

std::optional<Args> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seed") a.seed = std::stoi(value);
    else if (flag == "--bind") a.bind = zevo::parse_socket_addr(value);
    else if (flag == "--dns") a.dns = zevo::parse_socket_addr(value);
    else if (flag == "--origin") a.origin = value;
    else if (flag == "--relay" || flag == "--records") {
      auto url = zevo::RelayUrl::parse(value);
      if (!url) return std::nullopt;
      if (flag == "--relay") a.relays.push_back(*url);
      else a.records = *url;
    } else if (flag == "--id") {
      auto id = zevo::PublicKey::from_str(value);
      if (!id) return std::nullopt;
      a.id = *id;
    } else {
      return std::nullopt;
    }
  }
  if (a.mode == "id") return a.seed >= 0 && a.seed < 256 ? std::optional<Args>(a) : std::nullopt;
  const bool ok = (a.mode == "publish" || (a.mode == "dial" && a.id)) && a.seed >= 0 && a.seed < 256 && a.bind &&
                  a.dns && a.records;
  if (!ok) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: lookup-peer publish|dial|id --seed N --bind IP:PORT --relay URL... --records URL "
                 "--dns IP:PORT [--origin NAME] [--id ID]\n";
    return 64;
  }
  if (args->mode == "id") {
    say(key_of(args->seed).public_key().to_string());
    return 0;
  }
  quorvel::rt::init_logging();
  return quorvel::testing::run_tool([&] { return args->mode == "publish" ? publish(*args) : dial(*args); });
}
