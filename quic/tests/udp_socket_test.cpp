/*
 * Sends datagrams between real UDP sockets on loopback and checks what arrives, with which
 * metadata, and how errors and closing are reported. Most tests bind two sockets, describe the
 * outgoing data in a Transmit, send it and read the other socket through a shared receive helper.
 * Receiving never blocks: an empty read returns 0 and arms the waker passed to it, so the
 * io_context has to run before that waker can fire. One test polls a descriptor instead and needs
 * no running io_context.
 */
#include "quic/udp_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;

// Port 0 lets the kernel choose a free port, so tests ask local_addr for the real destination
// after binding.
const SocketAddr kLoopback4(asio::ip::make_address("127.0.0.1"), 0);

// Receives until `want` datagrams arrived, splitting receive-offload buffers by their stride.
std::vector<std::vector<std::byte>> receive_datagrams(asio::io_context& io, UdpSocket& sock, std::size_t want,
                                                      std::vector<RecvMeta>* metas = nullptr) {
  // Receive offload can merge many datagrams into one buffer, so each of the eight has room for
  // the largest UDP datagram. The RecvBuffers point into this storage, which must not be resized
  // while they are in use.
  std::vector<std::vector<std::byte>> storage(8, std::vector<std::byte>(65535));
  std::vector<RecvBuffer> bufs;
  for (auto& s : storage) bufs.push_back(RecvBuffer{s, {}});
  std::vector<std::vector<std::byte>> out;
  // On timeout the function returns what it has, so callers must check the size before they index
  // the result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<bool> woken{false};
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    auto n = sock.try_recv(bufs, [&] { woken = true; });
    EXPECT_TRUE(n.has_value());
    if (!n) break;
    if (*n == 0) {
      io.run_for(std::chrono::milliseconds(10));
      // run_for can leave the context stopped, and without restart later calls would return at
      // once and turn this loop into a busy wait.
      io.restart();
      continue;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      const RecvMeta& m = bufs[i].meta;
      // One entry per filled buffer, not per datagram: with offload, metas can be shorter than the
      // returned list.
      if (metas) metas->push_back(m);
      // A buffer of 2900 bytes with stride 1200 yields pieces of 1200, 1200 and 500. The stride
      // must not be 0 when len is positive, or the loop would not advance. An empty datagram adds
      // metadata but no piece.
      for (std::size_t off = 0; off < m.len; off += m.stride) {
        auto len = std::min(m.stride, m.len - off);
        out.emplace_back(bufs[i].data.begin() + off, bufs[i].data.begin() + off + len);
      }
    }
  }
  return out;
}

// Bytes step by 7 modulo 256, so seed 99 starts 99, 106, 113. Two different seeds differ at each
// position, which exposes datagrams that arrive in the wrong order.
std::vector<std::byte> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::byte> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = std::byte(static_cast<std::uint8_t>(seed + i * 7));
  return v;
}

TEST(UdpSocket, SegmentedAndSingleTransmitsArriveWholeAndInOrder) {
  // Both runs must give the same datagrams, so callers need not know whether the kernel does the
  // segmenting.
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "with offload" : "without offload");
    asio::io_context io;
    UdpSocket::Options opts;
    opts.gso = opts.gro = offload;
    auto a = UdpSocket::bind(io.get_executor(), kLoopback4, opts);
    auto b = UdpSocket::bind(io.get_executor(), kLoopback4, opts);
    ASSERT_TRUE(a && b);
    auto b_addr = (*b)->local_addr();
    ASSERT_TRUE(b_addr);

    // Ten 1200-byte datagrams and a 500-byte tail in one segmented transmit, then one 77-byte datagram.
    std::vector<std::byte> batch;
    for (int i = 0; i < 10; ++i) {
      auto p = pattern(1200, static_cast<std::uint8_t>(i));
      batch.insert(batch.end(), p.begin(), p.end());
    }
    auto tail = pattern(500, 99);
    batch.insert(batch.end(), tail.begin(), tail.end());
    auto single = pattern(77, 42);
    // The first entry holds 12500 bytes, cut every 1200 into ten full segments and a last one of
    // 500. Only the last segment may be shorter. The second entry has no segment size and leaves
    // as one datagram, which makes 12 in total.
    std::vector<Transmit> tx{
        Transmit{*b_addr, batch, std::uint16_t{1200}, std::nullopt, 0},
        Transmit{*b_addr, single, std::nullopt, std::nullopt, 0},
    };
    ASSERT_TRUE((*a)->send(tx).has_value());

    std::vector<RecvMeta> metas;
    auto got = receive_datagrams(io, **b, 12, &metas);
    ASSERT_EQ(got.size(), 12u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], pattern(1200, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(got[10], tail);
    EXPECT_EQ(got[11], single);
    auto a_addr = (*a)->local_addr();
    for (const auto& m : metas) {
      EXPECT_EQ(m.source, *a_addr);
      ASSERT_TRUE(m.destination.has_value());
      EXPECT_EQ(*m.destination, asio::ip::make_address("127.0.0.1"));
    }
  }
}

TEST(UdpSocket, SegmentedTransmitAboveTheUdpSizeLimitIsSplitNotLost) {
  asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), kLoopback4);
  auto b = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(a && b);
  // 60 datagrams of 1200 bytes: 72000 bytes, more than one UDP send may carry.
  std::vector<std::byte> batch;
  // An IPv4 UDP payload ends at 65507 bytes, which holds 54 whole segments (64800 bytes), so 60
  // cannot leave in one send. The seed is the index, so a segment lost or repeated at the split is
  // noticed.
  for (int i = 0; i < 60; ++i) {
    auto p = pattern(1200, static_cast<std::uint8_t>(i));
    batch.insert(batch.end(), p.begin(), p.end());
  }
  Transmit t{*(*b)->local_addr(), batch, std::uint16_t{1200}, std::nullopt, 0};
  ASSERT_TRUE((*a)->send(std::span(&t, 1)));
  auto got = receive_datagrams(io, **b, 60);
  ASSERT_EQ(got.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(got[i], pattern(1200, static_cast<std::uint8_t>(i))) << i;
  EXPECT_EQ((*a)->send_drops(), 0u);
}

TEST(UdpSocket, WakerFiresWhenADatagramArrivesAfterAnEmptyReceive) {
  asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), kLoopback4);
  auto b = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(a && b);
  std::vector<std::byte> storage(65535);
  RecvBuffer buf{storage, {}};
  std::atomic<int> wakes{0};
  // This empty read is what arms the waker; the datagram must be sent after it for the test to
  // mean anything.
  auto n = (*b)->try_recv(std::span(&buf, 1), [&] { ++wakes; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto payload = pattern(100, 1);
  Transmit t{*(*b)->local_addr(), payload, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE((*a)->send(std::span(&t, 1)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wakes == 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  // Exactly one call: the waker is used up by firing, although the datagram still waits unread.
  EXPECT_EQ(wakes.load(), 1);
  n = (*b)->try_recv(std::span(&buf, 1), [] {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

// Whether `fd` polls readable within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

TEST(UdpSocket, ThreadPollingTheDescriptorWakesForADatagramAndForClose) {
  asio::io_context io;  // never run: a socket read without a waker needs no reactor
  auto a = UdpSocket::bind(io.get_executor(), kLoopback4);
  auto b = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(a && b);
  const int fd = (*b)->wait_descriptor();
  ASSERT_GE(fd, 0);
  std::vector<std::byte> storage(65535);
  RecvBuffer buf{storage, {}};
  // An empty Waker asks for no notification, leaving the descriptor as the only signal.
  ASSERT_EQ((*b)->try_recv(std::span(&buf, 1), Waker{}).value(), 0u);
  EXPECT_FALSE(readable_within(fd, std::chrono::milliseconds(0)));

  // Level-triggered: readable while the datagram waits, whoever looks and however often.
  auto payload = pattern(100, 3);
  Transmit t{*(*b)->local_addr(), payload, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE((*a)->send(std::span(&t, 1)));
  EXPECT_TRUE(readable_within(fd, std::chrono::seconds(5)));
  EXPECT_TRUE(readable_within(fd, std::chrono::milliseconds(0)));
  ASSERT_EQ((*b)->try_recv(std::span(&buf, 1), Waker{}).value(), 1u);
  EXPECT_EQ(buf.meta.len, 100u);
  // Reading the one datagram must clear readiness, otherwise a polling thread would spin.
  EXPECT_FALSE(readable_within(fd, std::chrono::milliseconds(0)));

  // A thread asleep in poll(2) is woken by close, and its next receive says why.
  std::atomic<int> polled{-2};
  std::thread poller([&] {
    pollfd p{fd, POLLIN, 0};
    polled = ::poll(&p, 1, 20000);
  });
  // Gives the thread time to be asleep in poll before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*b)->close();
  poller.join();
  EXPECT_EQ(polled.load(), 1) << "woken by the close, not by the poll's own timeout";
  auto r = (*b)->try_recv(std::span(&buf, 1), Waker{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SocketError::Kind::Closed);
}

TEST(UdpSocket, RefusedSendIsDroppedByItselfAndReportedByTrySend) {
  asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), kLoopback4);
  auto b = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(a && b);
  auto payload = pattern(10, 0);
  // The kernel refuses port 0 before anything leaves.
  Transmit refused{SocketAddr(asio::ip::make_address("127.0.0.1"), 0), payload, std::nullopt, std::nullopt, 0};
  Transmit good{*(*b)->local_addr(), payload, std::nullopt, std::nullopt, 0};

  // send reports success although the datagram was refused; the drop counter is the only trace.
  // try_send hands the same refusal back as an Io error with the kernel's code.
  EXPECT_TRUE((*a)->send(std::span(&refused, 1))) << "send drops it";
  EXPECT_EQ((*a)->send_drops(), 1u);
  auto r = (*a)->try_send(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SocketError::Kind::Io);
  EXPECT_EQ(r.error().code, std::error_code(EINVAL, std::system_category()));
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(r.error().message.rfind("sendmmsg: ", 0), 0u) << r.error().message;
  // One refused destination must not leave the socket unusable for the next.
  EXPECT_TRUE((*a)->try_send(good));
  EXPECT_EQ(receive_datagrams(io, **b, 1).size(), 1u);
}

TEST(UdpSocket, ClosedSocketRefusesAndWakesItsReceiver) {
  asio::io_context io;
  auto a = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(a);
  std::vector<std::byte> storage(65535);
  RecvBuffer buf{storage, {}};
  bool woken = false;
  // The read has to come up empty so that a waker is pending when the socket closes. A plain bool
  // is enough, since the io_context runs on this thread.
  ASSERT_EQ((*a)->try_recv(std::span(&buf, 1), [&] { woken = true; }).value(), 0u);
  (*a)->close();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(woken);
  auto payload = pattern(10, 0);
  Transmit t{SocketAddr(asio::ip::make_address("127.0.0.1"), 9), payload, std::nullopt, std::nullopt, 0};
  auto r = (*a)->send(std::span(&t, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SocketError::Kind::Closed);
  auto rr = (*a)->try_recv(std::span(&buf, 1), [] {});
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().kind, SocketError::Kind::Closed);
}

TEST(UdpSocket, SourceAddressAndEcnMarkTravelWithTheDatagram) {
  struct Case {
    const char* name;
    const char* bind;
    const char* source;
  };
  const std::array<Case, 2> cases{{{"IPv4", "127.0.0.1", "127.0.0.1"}, {"IPv6", "::1", "::1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::make_address(c.bind), 0));
    auto b = UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::make_address(c.bind), 0));
    ASSERT_TRUE(a && b);
    auto payload = pattern(64, 9);
    // The source is given explicitly and must be an address of this host. ECN occupies two bits,
    // and binary 10 is ECT(0); the receiver has to report the same 2.
    Transmit t{*(*b)->local_addr(), payload, std::nullopt, asio::ip::make_address(c.source), 2};  // ECT(0)
    ASSERT_TRUE((*a)->send(std::span(&t, 1)));
    std::vector<RecvMeta> metas;
    auto got = receive_datagrams(io, **b, 1, &metas);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
    EXPECT_EQ(metas[0].ecn, 2);
    EXPECT_EQ(metas[0].source, *(*a)->local_addr());
    EXPECT_EQ((*a)->send_drops(), 0u);
  }
}

TEST(UdpSocket, DualStackSocketTalksToIpv4) {
  asio::io_context io;
  // Binding to the IPv6 wildcard is what lets this socket take IPv4 traffic as well.
  auto v6 = UdpSocket::bind(io.get_executor(), SocketAddr(asio::ip::address_v6::any(), 0));
  auto v4 = UdpSocket::bind(io.get_executor(), kLoopback4);
  ASSERT_TRUE(v6 && v4);
  auto payload = pattern(33, 3);
  // Destination written as ::ffff:127.0.0.1 from the IPv4 side's view: an IPv4 socket must accept the mapped form.
  auto port = (*v6)->local_addr()->port();
  Transmit t{SocketAddr(asio::ip::make_address("::ffff:127.0.0.1"), port), payload, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE((*v4)->send(std::span(&t, 1)));
  std::vector<RecvMeta> metas;
  auto got = receive_datagrams(io, **v6, 1, &metas);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload);
  EXPECT_TRUE(metas[0].source.address().to_v6().is_v4_mapped());
}

}  // namespace
}  // namespace quorvel::quic
