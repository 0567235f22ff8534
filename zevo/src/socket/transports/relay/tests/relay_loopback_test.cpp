// The relay transport against the relay fixture on loopback: two transports exchange datagrams through it, and the
// home relay comes back after the relay restarts.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

namespace zevo::relay_transport {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::RelayFixture;

// Polls `cond` until it holds or the (generous) deadline passes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check covers a condition that came true during the final sleep.
  return cond();
}

struct Runtime {
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do. Members are built in order, so io and
  // this guard exist before the thread that uses them starts.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    // Makes run() return even if handlers are still pending. The join must follow before io is
    // destroyed, as the thread is still using it.
    io.stop();
    thread.join();
  }
};

struct Member {
  SecretKey key = SecretKey::generate();
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  quorvel::rt::CancellationToken shutdown;
  std::unique_ptr<RelayTransportImpl> transport;

  Member(Runtime& rt, const RelayUrl& relay) {
    // The map holds a single relay, which leaves just one candidate for the home relay.
    RelayTransportSettings s{key, metrics, std::make_shared<zevo::RelayMap>(std::set<RelayUrl>{relay}),
                             {}, {}, {}, {}, {}, {}};
    transport = std::make_unique<RelayTransportImpl>(rt.io.get_executor(), std::move(s), shutdown);
  }
  ~Member() {
    // The token is cancelled while the transport still exists. A Member posts its work to the
    // Runtime's io_context, so tests declare the Runtime first and it is destroyed last.
    shutdown.cancel();
    transport.reset();
  }
  bool connected() const {
    auto s = transport->my_relay()->get();
    // There may be no home relay yet, and that counts as not connected.
    return s && s->state == RelayStatus::State::Connected;
  }
  // The next received part, polling under a deadline.
  std::optional<std::pair<std::vector<std::byte>, RecvInfo>> receive(std::size_t buffer_len) {
    std::vector<std::byte> storage(buffer_len);
    quorvel::quic::RecvBuffer buf{std::span<std::byte>(storage), {}};
    RecvInfo info{TransportsAddr{}, std::nullopt};
    std::optional<std::pair<std::vector<std::byte>, RecvInfo>> out;
    eventually([&] {
      // The wake callback does nothing, because eventually simply asks again every 10 ms.
      auto r = transport->try_recv(buf, info, [] {});
      if (r.kind != RecvResult::Kind::Ok) return false;
      // Cuts the storage down to the received length before copying it out, so the size of the
      // returned vector is the size of the part.
      storage.resize(buf.meta.len);
      out.emplace(storage, info);
      return true;
    });
    return out;
  }
};

TEST(RelayLoopback, DatagramsTravelThroughTheRelayAndBatchesSplitIntoTheBuffer) {
  RelayFixture relay({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  const RelayUrl url = RelayUrl::parse(relay.relay_url).value();
  Runtime rt;
  Member a(rt, url), b(rt, url);
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); })) << relay.process->transcript();
  EXPECT_EQ(a.transport->home_relay(), std::optional<RelayUrl>(url));

  std::vector<std::byte> payload(3000);
  // The pattern repeats every 251 bytes, which does not divide 1200, so the parts start at
  // different values (0, 196 and 141). Swapped or repeated parts would fail the final comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::byte(i % 251);
  // A batch of 3000 bytes in segments of 1200 gives parts of 1200, 1200 and 600.
  zevo::RelaySendItem item{url, b.key.public_key(), zevo::RelayDatagrams{0, 1200, payload}};
  ASSERT_EQ(a.transport->try_send(item, [] {}).kind, SendResult::Kind::Ok);

  std::vector<std::byte> got;
  for (std::size_t expect : {1200u, 1200u, 600u}) {
    // The buffer has room for one segment but not for two, so the batch has to come out over
    // several reads.
    auto part = b.receive(1500);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->first.size(), expect);
    auto* from = std::get_if<TransportsAddrRelay>(&part->second.remote);
    ASSERT_TRUE(from);
    EXPECT_EQ(from->url, url);
    EXPECT_EQ(from->endpoint_id, a.key.public_key());
    got.insert(got.end(), part->first.begin(), part->first.end());
  }
  EXPECT_EQ(got, payload);
  // The metric counts payload bytes, not datagrams or batches.
  EXPECT_EQ(a.metrics->send_relay.get(), 3000u);
}

TEST(RelayLoopback, HomeRelayIsReconnectedAfterTheRelayRestarts) {
  // The port is chosen up front so that the second relay comes back at the same URL. With port 0
  // it could get another one, and the member would keep dialing the old address.
  const auto port = std::to_string(quorvel::testing::free_loopback_port());
  auto relay = std::make_unique<RelayFixture>(std::vector<std::string>{"--listen", "127.0.0.1:" + port});
  ASSERT_TRUE(relay->ready()) << relay->process->transcript();
  const RelayUrl url = RelayUrl::parse(relay->relay_url).value();
  Runtime rt;
  Member a(rt, url);
  ASSERT_TRUE(eventually([&] { return a.connected(); })) << relay->process->transcript();

  relay.reset();  // ends the process
  // The loss must be seen before the relay restarts. Otherwise the last wait could pass at once on
  // the old Connected state.
  ASSERT_TRUE(eventually([&] {
    auto s = a.transport->my_relay()->get();
    return s && s->state != RelayStatus::State::Connected;
  }));
  relay = std::make_unique<RelayFixture>(std::vector<std::string>{"--listen", "127.0.0.1:" + port});
  ASSERT_TRUE(relay->ready()) << relay->process->transcript();
  ASSERT_TRUE(eventually([&] { return a.connected(); }, 60s));
  // Lower bounds, because extra reconnects may add to the counts: one connection before the
  // restart, one after it, and at least one close between them.
  EXPECT_GE(a.metrics->relay_conns_success.get(), 2u);
  EXPECT_GE(a.metrics->relay_conns_closed.get(), 1u);
}

}  // namespace
}  // namespace zevo::relay_transport
