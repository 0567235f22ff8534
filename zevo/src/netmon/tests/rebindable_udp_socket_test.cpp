/*
 * Runs a UDP socket that can replace its inner socket while in use, with real datagrams over
 * loopback. Each test hands bind() a callback that makes the inner sockets; rebind() calls the
 * same callback again, so a test decides which binds succeed by what that callback refuses. The
 * tests then check what a user of the socket sees across a swap: its port, its wakeups, its wait
 * descriptor and the result of its sends.
 */
#include "zevo/src/netmon/rebindable_udp_socket.hpp"

#include "quic/udp_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <poll.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace zevo::netmon {
namespace {

namespace asio = boost::asio;
namespace quic = quorvel::quic;
using Endpoint = asio::ip::udp::endpoint;

// The callback from binder() captures this object and the sockets use its io_context, so a test
// declares the fixture before the socket and thereby destroys it after.
struct Fixture {
  asio::io_context io;
  std::atomic<int> binds{0};
  std::atomic<int> fail_from{1 << 30};  // binds numbered from this one on fail

  RebindableUdpSocket::Binder binder() {
    return [this](const Endpoint& addr) -> std::expected<std::shared_ptr<quic::Socket>, std::string> {
      // Calls are numbered from 0 and refused ones count too. With fail_from at 1 the first bind
      // succeeds and each later one fails until fail_from is raised again.
      if (binds++ >= fail_from) return std::unexpected(std::string("bind refused"));
      auto s = quic::UdpSocket::bind(io.get_executor(), addr);
      if (!s) return std::unexpected(s.error().message);
      return std::shared_ptr<quic::Socket>(*s);
    };
  }
};

// Sends one datagram from a plain socket and waits (polling under a deadline) until `sock` has it.
bool delivers(asio::io_context& io, quic::Socket& sock, const Endpoint& to) {
  asio::ip::udp::socket sender(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  const char payload[] = "ping";
  sender.send_to(asio::buffer(payload, 4), to);
  std::array<std::byte, 2048> storage{};
  std::array<quic::RecvBuffer, 1> bufs{quic::RecvBuffer{std::span<std::byte>(storage), {}}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The waker does nothing because this loop polls. An error or an empty receive is simply tried
    // again until the deadline.
    auto got = sock.try_recv(bufs, [] {});
    if (got && *got == 1) return bufs[0].meta.len == 4;
    // No other thread runs this io_context, so handlers queued on it get their turn here.
    io.run_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RebindableUdpSocket, RebindKeepsThePortAndStillReceives) {
  Fixture f;
  auto sock = RebindableUdpSocket::bind(f.binder(), Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock) << sock.error();
  const auto before = (*sock)->local_addr();
  ASSERT_TRUE(before);
  // The bind asked for port 0, so the system picks one. A real number here gives the equality
  // check after the rebind its meaning.
  ASSERT_NE(before->port(), 0);
  EXPECT_TRUE(delivers(f.io, **sock, *before));

  auto after = (*sock)->rebind();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before) << "a port handed out before stays valid";
  EXPECT_EQ((*sock)->generation(), 1u);
  EXPECT_TRUE(delivers(f.io, **sock, *after));
}

TEST(RebindableUdpSocket, WaitingReceiveIsWokenByTheSwap) {
  Fixture f;
  auto sock = RebindableUdpSocket::bind(f.binder(), Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock);
  std::array<std::byte, 2048> storage{};
  std::array<quic::RecvBuffer, 1> bufs{quic::RecvBuffer{std::span<std::byte>(storage), {}}};
  std::atomic<int> woken{0};
  auto got = (*sock)->try_recv(bufs, [&] { ++woken; });
  ASSERT_TRUE(got);
  // The receive has to come back empty, since only a receiver left waiting has a reason to be
  // woken by the swap.
  ASSERT_EQ(*got, 0u);
  ASSERT_TRUE((*sock)->rebind());
  // Extra wakeups are allowed, a missing one is not: the receiver would go on waiting on a socket
  // that no longer gets datagrams.
  EXPECT_GE(woken.load(), 1);
}

TEST(RebindableUdpSocket, WaitDescriptorFollowsTheSocketInUse) {
  Fixture f;
  auto sock = RebindableUdpSocket::bind(f.binder(), Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock);
  const int fd = (*sock)->wait_descriptor();
  ASSERT_GE(fd, 0);
  auto readable = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    // poll() returns the number of ready descriptors, so with one descriptor 1 means readable and
    // 0 means the time ran out.
    return ::poll(&p, 1, ms) == 1;
  };
  std::array<std::byte, 2048> storage{};
  std::array<quic::RecvBuffer, 1> bufs{quic::RecvBuffer{std::span<std::byte>(storage), {}}};
  asio::ip::udp::socket sender(f.io, Endpoint(asio::ip::address_v4::loopback(), 0));
  // Round 0 covers the first socket, rounds 1 and 2 each cover a fresh one after a rebind.
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_TRUE((*sock)->rebind());
    }
    EXPECT_EQ((*sock)->wait_descriptor(), fd) << "the same descriptor across rebinds";
    // The empty receive comes before the check below, so readiness that the swap itself may have
    // raised is used up first.
    ASSERT_EQ((*sock)->try_recv(bufs, quic::Waker{}).value(), 0u);
    EXPECT_FALSE(readable(0));
    sender.send_to(asio::buffer("ping", 4), *(*sock)->local_addr());
    EXPECT_TRUE(readable(5000)) << "round " << round;
    ASSERT_EQ((*sock)->try_recv(bufs, quic::Waker{}).value(), 1u);
    // Taking the only datagram must clear the readiness, or a caller waiting on the descriptor
    // would spin.
    EXPECT_FALSE(readable(0));
  }
}

TEST(RebindableUdpSocket, FailedRebindDropsSendsUntilALaterOneWorks) {
  Fixture f;
  auto sock = RebindableUdpSocket::bind(f.binder(), Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock);
  const auto port = (*sock)->local_addr()->port();
  f.fail_from = f.binds.load();  // both the same-port and the configured-address bind fail
  auto failed = (*sock)->rebind();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bind refused");
  // A failed rebind leaves no socket in use, so there is no address to report.
  EXPECT_FALSE((*sock)->local_addr());
  const std::array<std::byte, 4> bytes{};
  quic::Transmit t{Endpoint(asio::ip::address_v4::loopback(), 9), bytes, std::nullopt, std::nullopt, 0};
  EXPECT_TRUE((*sock)->send(std::span(&t, 1))) << "a send without a socket is a dropped datagram, not an error";

  f.fail_from = 1 << 30;
  auto again = (*sock)->rebind();
  ASSERT_TRUE(again) << again.error();
  // The port survives the failed attempt in between, although the configured address names port 0.
  EXPECT_EQ(again->port(), port);
}

// Right after the close, a send or receive in flight on another thread can still hold the port: a node bound to a
// fixed port must get that port back rather than lose its socket.
TEST(RebindableUdpSocket, PortHeldForAMomentAfterTheCloseIsTakenAgain) {
  asio::io_context io;
  unsigned short fixed = 0;
  {
    // Binding to port 0 finds a free port; leaving the scope closes the probe so that the socket
    // under test can take that port.
    asio::ip::udp::socket probe(io, Endpoint(asio::ip::address_v4::loopback(), 0));
    fixed = probe.local_endpoint().port();
  }
  std::atomic<int> refusals{0};
  auto binder = [&](const Endpoint& addr) -> std::expected<std::shared_ptr<quic::Socket>, std::string> {
    if (refusals > 0) {
      --refusals;
      return std::unexpected(std::string("address in use"));
    }
    auto s = quic::UdpSocket::bind(io.get_executor(), addr);
    if (!s) return std::unexpected(s.error().message);
    return std::shared_ptr<quic::Socket>(*s);
  };
  auto sock = RebindableUdpSocket::bind(binder, Endpoint(asio::ip::address_v4::loopback(), fixed));
  ASSERT_TRUE(sock);
  // The next three binds are refused and the fourth goes through. The configured address has this
  // same port, so falling back to it cannot hide a rebind that gives up early.
  refusals = 3;
  auto again = (*sock)->rebind();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port(), fixed);
  EXPECT_TRUE(delivers(io, **sock, *again));
}

TEST(RebindableUdpSocket, TakenPortFallsBackToTheConfiguredAddress) {
  asio::io_context io;
  std::atomic<unsigned> refused_port{0};
  auto binder = [&](const Endpoint& addr) -> std::expected<std::shared_ptr<quic::Socket>, std::string> {
    // The test for 0 lets the first bind through: it asks for port 0 while refused_port is still
    // 0, and the two would match.
    if (addr.port() != 0 && addr.port() == refused_port) return std::unexpected(std::string("address in use"));
    auto s = quic::UdpSocket::bind(io.get_executor(), addr);
    if (!s) return std::unexpected(s.error().message);
    return std::shared_ptr<quic::Socket>(*s);
  };
  auto sock = RebindableUdpSocket::bind(binder, Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock);
  // From here the port in use is refused, while a bind to the configured port 0 still works and
  // gets another port.
  refused_port = (*sock)->local_addr()->port();
  auto moved = (*sock)->rebind();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->port(), 0);
  EXPECT_NE(moved->port(), refused_port.load());
  EXPECT_EQ(*(*sock)->local_addr(), *moved);
  EXPECT_TRUE(delivers(io, **sock, *moved));
}

TEST(RebindableUdpSocket, SendsFromOtherThreadsDuringRebindsNeverFail) {
  asio::io_context io;
  auto binder = [&](const Endpoint& addr) -> std::expected<std::shared_ptr<quic::Socket>, std::string> {
    auto s = quic::UdpSocket::bind(io.get_executor(), addr);
    if (!s) return std::unexpected(s.error().message);
    return std::shared_ptr<quic::Socket>(*s);
  };
  auto sock = RebindableUdpSocket::bind(binder, Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(sock);
  // Gives the senders a bound destination; nothing reads from it.
  asio::ip::udp::socket sink(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  const auto to = sink.local_endpoint();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      const std::array<std::byte, 32> bytes{};
      quic::Transmit tx{to, bytes, std::nullopt, std::nullopt, 0};
      while (!done) {
        if (!(*sock)->send(std::span(&tx, 1))) ++failures;
        (void)(*sock)->local_addr();
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*sock)->rebind());
  done = true;
  // Joining first makes the failure count final and ends the threads before the locals they hold
  // by reference go away.
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0) << "a send that meets a rebind is a dropped datagram, never an error";
  // The generation starts at 0 and goes up by one for each successful rebind.
  EXPECT_EQ((*sock)->generation(), 50u);
}

}  // namespace
}  // namespace zevo::netmon
