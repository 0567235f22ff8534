// link-watch: binds one endpoint (no relay, no address lookup, DNS on loopback, port mapping off) and reports, until
// SIGTERM or SIGINT, what its socket makes of the machine's network. Lines on standard output:
//   bound addrs=<ip:port>,...
//   direct <ip:port>,...            each time the endpoint's direct addresses change
//   received <bytes>                each time more IPv4 bytes reached the socket
//   dns-reset                       each time the endpoint's DNS resolver was reset to a fresh back end
// Socket log lines (QUORVEL_LOG) go to standard output as well. Exit codes: 0 after a signal, 2 bind failed,
// 64 bad usage.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/tests/run_tool.hpp"
#include "rt/log.hpp"
#include "zevo/src/endpoint/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::mutex out_mutex;  // keeps our lines whole beside the log's
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::string addr_text(const boost::asio::ip::udp::endpoint& a) {
  const auto host = a.address().to_string();
  return (a.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(a.port());
}

std::string direct_text(const zevo::SocketHandle& h) {
  std::string s;
  for (const auto& d : zevo::socket_bridge::direct_addrs(h)) s += (s.empty() ? "" : ",") + addr_text(d);
  return s;
}

asio::awaitable<void> report(const zevo::Endpoint& ep) {
  std::string last_direct = "-";
  std::string last_received = "0";
  auto last_dns = ep.dns_resolver()->current();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto& h = *ep.socket();
    const auto direct = direct_text(h);
    if (direct != last_direct) say("direct " + (last_direct = direct));
    const auto counters = zevo::socket_bridge::metrics_debug(*ep.metrics().socket);
    const auto at = counters.find("recv_data_ipv4: ");
    if (at != std::string::npos) {
      const auto from = at + std::string("recv_data_ipv4: ").size();
      const auto received = counters.substr(from, counters.find_first_not_of("0123456789", from) - from);
      if (received != last_received) say("received " + (last_received = received));
    }
    if (auto dns = ep.dns_resolver()->current(); dns != last_dns) {
      last_dns = dns;
      say("dns-reset");
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<int> run(boost::asio::ip::udp::endpoint bind_addr) {
  auto executor = co_await asio::this_coro::executor;
  zevo::Builder b;
  b.relay_map({})
      .clear_address_lookup()
      .dns_resolver(zevo::dns_resolver_new(
          zevo::DnsConfig{{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)}, {}}))
      .bind_addr(bind_addr)
      .port_mapping(false);
  auto ep = co_await std::move(b).bind(executor);
  if (!ep) {
    say("bind-failed: " + ep.error().to_string());
    co_return 2;
  }
  std::string addrs;
  for (const auto& s : ep->bound_sockets())
    addrs += (addrs.empty() ? "" : ",") + addr_text(s);
  say("bound addrs=" + addrs);
  asio::signal_set signals(executor, SIGTERM, SIGINT);
  co_await (report(*ep) || signals.async_wait(asio::use_awaitable));
  co_await ep->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--bind") {
    std::cerr << "usage: link-watch --bind IP:PORT\n";
    return 64;
  }
  const std::string text = argv[2];
  const auto colon = text.rfind(':');
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (colon == std::string::npos || ec) {
    std::cerr << "link-watch: not an IP:PORT: " << text << "\n";
    return 64;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
  quorvel::rt::init_logging();
  return quorvel::testing::run_tool([&] { return run({ip, port}); });
}
