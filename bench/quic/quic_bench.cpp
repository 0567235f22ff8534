// Loopback benchmark of the QUIC transport: median handshake latency, and datagram throughput of one connection,
// next to plain UDP with the same datagram size on the same machine.
//
// Usage: quorvel_quic_bench [--handshakes N] [--seconds S] [--size BYTES]
#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/udp_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace quorvel::quic;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int handshakes = 300;
  double seconds = 3.0;
  std::size_t size = 1200;
  bool pmtud = false;
  bool udp = true;  // also measure plain UDP  // path MTU discovery up to 1452 instead of the fixed 1350-byte payload
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--handshakes") o.handshakes = std::atoi(argv[i + 1]);
    else if (a == "--seconds") o.seconds = std::atof(argv[i + 1]);
    else if (a == "--size") o.size = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    else if (a == "--pmtud") o.pmtud = std::atoi(argv[i + 1]) != 0;
    else if (a == "--udp") o.udp = std::atoi(argv[i + 1]) != 0;
  }
  return o;
}

// One endpoint with its own io_context thread, as separate processes would have.
struct Peer {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<Endpoint> endpoint;

  Peer(bool server, const TransportConfig& transport) {
    runtime = Runtime::create(io.get_executor(), key.public_key);
    socket = *UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<ServerConfig> sc;
    if (server) {
      sc.emplace();
      sc->tls = *RawKeyTls::create(key);
      sc->transport = transport;
      sc->alpn = {"bench/1"};
    }
    EndpointConfig ec;
    ec.reset_key = HmacSha256Key::random();
    endpoint = *Endpoint::create(ec, std::move(sc), socket, runtime);
    thread = std::thread([this] { io.run(); });
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  ~Peer() {
    if (thread.joinable()) stop();
  }
  void stop() {
    endpoint->close(0, {});
    run([](std::shared_ptr<Endpoint> ep, std::shared_ptr<Runtime> rt) -> asio::awaitable<int> {
      co_await ep->wait_idle();
      co_await rt->shutdown();
      co_return 0;
    }(endpoint, runtime));
    socket->close();
    work.reset();
    thread.join();
  }
};

TransportConfig bench_transport(bool pmtud) {
  TransportConfig t;
  t.max_idle_timeout = std::chrono::seconds(30);
  t.datagram_send_buffer = 4 << 20;
  t.datagram_receive_buffer = 4 << 20;
  // The payload size peer connections use (fixed, no path MTU discovery): room for 1200-byte datagrams from the
  // first packet on.
  t.max_tx_udp_payload_size = pmtud ? 1452 : 1350;
  t.mtu_discovery = pmtud;
  return t;
}

// The server side accepts forever and keeps each connection until it closes; datagrams are counted.
struct Sink {
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> bytes{0};
};

void start_acceptor(Peer& server, Sink& sink) {
  asio::co_spawn(server.io, [&server, &sink]() -> asio::awaitable<void> {
    for (;;) {
      auto in = co_await server.endpoint->accept();
      if (!in) co_return;
      asio::co_spawn(server.io, [in = std::move(*in), &sink]() mutable -> asio::awaitable<void> {
        auto conn = co_await in.accept();
        if (!conn) co_return;
        for (;;) {
          auto d = co_await conn->read_datagram();
          if (!d) co_return;
          sink.datagrams.fetch_add(1, std::memory_order_relaxed);
          sink.bytes.fetch_add(d->size(), std::memory_order_relaxed);
        }
      }, asio::detached);
    }
  }, asio::detached);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Plain UDP: one sender thread with batched segmented sends, one receiver thread; counts what arrives.
double plain_udp_gbps(const Options& o) {
  asio::io_context io;
  auto rx = *UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto tx = *UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  auto dest = *rx->local_addr();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread receiver([&] {
    std::vector<std::vector<std::byte>> storage(32, std::vector<std::byte>(65535));
    std::vector<RecvBuffer> bufs;
    for (auto& s : storage) bufs.push_back(RecvBuffer{s, {}});
    while (!stop.load(std::memory_order_relaxed)) {
      auto n = rx->try_recv(bufs, [] {});
      if (!n || *n == 0) {
        std::this_thread::yield();
        continue;
      }
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < *n; ++i) {
        auto& m = bufs[i].meta;
        count += (m.len + m.stride - 1) / m.stride;
      }
      received.fetch_add(count, std::memory_order_relaxed);
    }
  });
  const std::size_t segs = std::max<std::size_t>(1, tx->max_transmit_segments());
  std::vector<std::byte> payload(o.size * segs, std::byte{0x42});
  std::vector<Transmit> batch(8, Transmit{dest, payload, static_cast<std::uint16_t>(o.size), std::nullopt, 0});
  if (segs == 1) for (auto& t : batch) t.segment_size.reset();
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(o.seconds);
  auto before = received.load();
  while (Clock::now() < end) (void)tx->send(batch);
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  receiver.join();
  auto got = received.load() - before;
  return static_cast<double>(got) * static_cast<double>(o.size) * 8 / elapsed / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto transport = bench_transport(o.pmtud);
  Peer server(true, transport);
  Peer client(false, transport);
  Sink sink;
  start_acceptor(server, sink);
  ClientConfig cfg;
  cfg.tls = *RawKeyTls::create(client.key, server.key.public_key);
  cfg.transport = transport;
  cfg.alpn = {"bench/1"};

  // Handshake latency: connect until the handshake is confirmed (the server accepted our key), one at a time.
  std::vector<double> latencies;
  for (int i = 0; i < o.handshakes; ++i) {
    auto ms = client.run([&]() -> asio::awaitable<double> {
      auto t0 = Clock::now();
      auto c = client.endpoint->connect(server.endpoint->local_addr(), cfg, "bench");
      if (!c) co_return -1.0;
      auto conn = co_await c->wait();
      auto t1 = Clock::now();
      if (!conn) co_return -1.0;
      conn->close(0, {});
      co_return std::chrono::duration<double, std::milli>(t1 - t0).count();
    }());
    if (ms >= 0) latencies.push_back(ms);
  }
  fmt::print("handshake (raw Ed25519 keys, TLS 1.3, loopback): {} of {} done; median {:.3f} ms, p90 {:.3f} ms "
             "(target: median < 3 ms)\n",
             latencies.size(), o.handshakes, median(latencies), percentile(latencies, 0.9));

  // Datagram throughput of one connection.
  auto conn = client.run([&]() -> asio::awaitable<std::optional<Connection>> {
    auto c = client.endpoint->connect(server.endpoint->local_addr(), cfg, "bench");
    if (!c) co_return std::nullopt;
    auto r = co_await c->wait();
    if (!r) co_return std::nullopt;
    co_return *r;
  }());
  if (!conn) {
    fmt::print("datagram connection failed\n");
    std::fflush(stdout);
    return 1;
  }
  // Let path MTU discovery lift the packet size above the datagram size.
  auto wait_until = Clock::now() + std::chrono::seconds(2);
  while ((conn->max_datagram_size().value_or(0) < o.size) && Clock::now() < wait_until) {
    std::vector<std::byte> warm(64);
    (void)conn->send_datagram(warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fmt::print("max datagram size after warm-up: {}\n", conn->max_datagram_size().value_or(0));
  auto max = conn->max_datagram_size().value_or(0);
  if (max < o.size) {
    fmt::print("max datagram size {} is below {} bytes\n", max, o.size);
    std::fflush(stdout);
    return 1;
  }
  std::vector<std::byte> payload(o.size, std::byte{0x17});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Three runs; the median is reported (other load on the machine makes single runs noisy).
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    auto before = sink.datagrams.load();
    std::uint64_t offered = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(o.seconds);
    // The producer offers datagrams while the send buffer has room, as a reader of a bounded source would.
    while (Clock::now() < end) {
      if (conn->datagram_send_buffer_space() < payload.size() * 64) {
        // Full: wait a little, as a reader blocked on its source would, instead of spinning on the lock.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      for (int i = 0; i < 64; ++i) {
        if (conn->send_datagram(payload)) ++offered;
      }
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = sink.datagrams.load() - before;
    double gbps = static_cast<double>(got) * static_cast<double>(o.size) * 8 / elapsed / 1e9;
    runs.push_back(gbps);
    auto rtt = conn->rtt();
    fmt::print("  run {}: {:.0f} datagrams/s received, {:.3f} Gbit/s ({} offered, {} received, srtt {:.0f} us)\n",
               run + 1, static_cast<double>(got) / elapsed, gbps, offered, got,
               std::chrono::duration<double, std::micro>(rtt.smoothed).count());
  }
  double quic_gbps = median(runs);
  fmt::print("QUIC datagrams, one connection, {} B each, {:.1f} s per run: median {:.3f} Gbit/s of payload "
             "(target >= 1.5 Gbit/s)\n",
             o.size, o.seconds, quic_gbps);
  conn->close(0, {});
  conn.reset();

  double udp_gbps = o.udp ? plain_udp_gbps(o) : 0.0;
  fmt::print("plain UDP (same size, batched + GSO, one sender and one receiver thread): {:.3f} Gbit/s\n", udp_gbps);
  fmt::print("ratio QUIC / plain UDP: {:.2f}\n", udp_gbps > 0 ? quic_gbps / udp_gbps : 0.0);

  client.stop();
  server.stop();
  return 0;
}
