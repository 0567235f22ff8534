// relay-peer: one endpoint with a single relay, for the namespace test of relay-only connections.
//   relay-peer accept URL     prints "ID=<endpoint id>" once connected to its home relay, accepts one connection,
//                             echoes one bidirectional stream and one datagram, prints "SERVED path=<kind>"
//   relay-peer dial URL ID    dials ID knowing only the relay URL, checks the echoes, prints "OK path=<kind>"
// Failures print "FAIL <why>" and exit 1; bad usage exits 64. Each step is bounded, so nothing waits forever.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rt/tests/run_tool.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/endpoint/endpoint.hpp"

// In a file of its own: the socket's headers and the endpoint's don't mix.
bool home_relay_connected(const zevo::SocketHandle& socket);

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}
std::string text(const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string path_text(const zevo::Connection& c) {
  auto p = c.selected_path_info();
  if (!p) return "none";
  return p->kind == zevo::PathKind::Relay ? "Relay" : p->kind == zevo::PathKind::Ip ? "Ip" : "Custom";
}

bool home_connected(const zevo::Endpoint& ep) { return ep.socket() && home_relay_connected(*ep.socket()); }

asio::awaitable<std::string> serve(zevo::Endpoint ep) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return std::string("FAIL no incoming connection");
  auto conn = co_await incoming->accept();
  if (!conn) co_return "FAIL accept: " + conn.error().to_string();
  auto s = co_await conn->accept_bi();
  if (!s) co_return std::string("FAIL accept_bi");
  std::vector<std::byte> buf(5);
  if (!co_await s->recv.read_exact(buf) || !co_await s->send.write_all(buf) || !s->send.finish())
    co_return std::string("FAIL stream echo");
  auto d = co_await conn->read_datagram();
  if (!d || !conn->send_datagram(*d)) co_return std::string("FAIL datagram echo");
  const std::string path = path_text(*conn);
  // Wait for the dialer to close, so the last echoes are not cut off.
  co_await conn->closed();
  co_return "SERVED path=" + path;
}

asio::awaitable<std::string> ask(zevo::Endpoint ep, zevo::RelayUrl url, zevo::EndpointId id) {
  zevo::EndpointAddr target(id, {zevo::TransportAddr::relay(url)});
  auto conn = co_await ep.connect(std::move(target), "relay-peer/1");
  if (!conn) co_return "FAIL connect: " + conn.error().to_string();
  auto s = co_await conn->open_bi();
  if (!s) co_return std::string("FAIL open_bi");
  auto out = bytes("hello");
  if (!co_await s->send.write_all(out) || !s->send.finish()) co_return std::string("FAIL write");
  std::vector<std::byte> back(5);
  if (!co_await s->recv.read_exact(back) || text(back) != "hello") co_return std::string("FAIL stream echo");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Datagrams may be lost: send until one comes back.
  for (int i = 0; i < 20; ++i) {
    if (!conn->send_datagram(bytes("ping"))) co_return std::string("FAIL send_datagram");
    auto d = co_await quorvel::rt::with_timeout(500ms, conn->read_datagram());
    if (d && *d && text(**d) == "ping") {
      const std::string path = path_text(*conn);
      conn->close(0, "done");
      co_return "OK path=" + path;
    }
  }
  co_return std::string("FAIL no datagram echo");
}

asio::awaitable<int> run(std::string mode, zevo::RelayUrl url, std::string id_text) {
  auto executor = co_await asio::this_coro::executor;
  zevo::Builder b;
  b.alpns({"relay-peer/1"})
      .relay_map({url})
      .clear_address_lookup()
      .dns_resolver(zevo::dns_resolver_new(
          zevo::DnsConfig{{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)}, {}}))
      .bind_addr({boost::asio::ip::make_address("0.0.0.0"), 0})
      .port_mapping(false);
  auto ep = co_await std::move(b).bind(executor);
  if (!ep) {
    std::cout << "FAIL bind: " << ep.error().to_string() << std::endl;
    co_return 1;
  }
  asio::steady_timer timer(executor);
  for (int i = 0; i < 300 && !home_connected(*ep); ++i) {
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!home_connected(*ep)) {
    std::cout << "FAIL home relay not connected" << std::endl;
    co_return 1;
  }
  std::string result;
  if (mode == "accept") {
    std::cout << "ID=" << ep->id().to_string() << std::endl;
    auto r = co_await quorvel::rt::with_timeout(60s, serve(*ep));
    result = r ? *r : "FAIL timed out";
  } else {
    auto id = zevo::EndpointId::from_str(id_text);
    if (!id) {
      std::cout << "FAIL bad id" << std::endl;
      co_return 64;
    }
    auto r = co_await quorvel::rt::with_timeout(60s, ask(*ep, url, *id));
    result = r ? *r : "FAIL timed out";
  }
  std::cout << result << std::endl;
  co_await ep->close();
  co_return result.starts_with("FAIL") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "accept" && argc == 3) || (mode == "dial" && argc == 4))) {
    std::cerr << "usage: relay-peer accept URL | relay-peer dial URL ID\n";
    return 64;
  }
  auto url = zevo::RelayUrl::parse(argv[2]);
  if (!url) {
    std::cerr << "bad relay URL\n";
    return 64;
  }
  return quorvel::testing::run_tool([&] { return run(mode, *url, argc > 3 ? argv[3] : ""); });
}
