// Cancelling a direct dial at every moment of its life, on loopback: before the connect, as it
// completes, as the dial hands its socket back, and after. Every dial must end with its socket
// or a cancellation, close what it opened, and leave nothing running.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "rt/runtime.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo-relay/src/client/client.hpp"
#include "zevo-relay/tests/relay_test_keys.hpp"
#include "rt/timeout.hpp"
#include "zevo-relay/src/client/tls/dial.hpp"
#include "zevo-relay/src/client/tls/happy_eyeballs.hpp"
#include "zevo-relay/tests/loopback_server.hpp"

namespace zevo::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts on 127.0.0.1 and drops every connection, on the io_context it is given.
class DroppingListener {
 public:
  explicit DroppingListener(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket) {
      if (!ec) accept();
    });
  }
  tcp::acceptor acceptor_;
};

// The sockets open once they are down to `expected` (or after a generous while). A connection
// the kernel completed before its dial was stopped may still be accepted and dropped by a
// listener meanwhile, so the count can rise for a moment after it fell.
int settled_socket_count(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int open = testing::open_socket_count();
  while (open > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    open = testing::open_socket_count();
  }
  return open;
}

// Runs start(0) .. start(count - 1), `width` at a time.
void sweep(quorvel::rt::Runtime& runtime, int count, int width, const std::function<asio::awaitable<void>(int)>& start) {
  for (int first = 0; first < count; first += width) {
    quorvel::rt::TaskSet<void> tasks(runtime.executor());
    for (int n = first; n < std::min(count, first + width); ++n) tasks.spawn(start(n));
    runtime.block_on([&]() -> asio::awaitable<void> {
      while (co_await tasks.join_next()) {
      }
    }());
  }
}

// One dial under a cancellation signal that the test emits when it likes.
struct DialRun {
  asio::cancellation_signal signal;
  bool done = false;
  std::string outcome;  // "connected", "aborted" or the dial's error
};

// The caller of the dial carries on with another operation on the same slot afterwards, as the
// relay client does (its TLS handshake follows).
asio::awaitable<void> dial_then_carry_on(boost::urls::url url, DialRun& run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    auto socket = co_await dial_url_direct(url, nullptr, false);
    run.outcome = socket ? "connected" : socket.error().to_string();
  } catch (const boost::system::system_error& e) {
    run.outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
  asio::steady_timer next(co_await asio::this_coro::executor, 0ms);
  boost::system::error_code ignored;
  co_await next.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Emits terminal cancellation after `steps` turns of the io_context, unless the dial ended first.
// The emission runs on the caller's strand, as a cancellation slot must be used.
void emit_after(const asio::strand<asio::io_context::executor_type>& strand, const std::shared_ptr<DialRun>& run, int steps) {
  asio::post(strand, [strand, run, steps] {
    if (run->done) return;
    if (steps == 0) {
      run->signal.emit(asio::cancellation_type::terminal);
      return;
    }
    emit_after(strand, run, steps - 1);
  });
}

TEST(DialCancel, SignalAtEveryTurnOfOneThread) {
  // One thread, so each step lands on a fixed point of the dial; the sweep covers the connect,
  // the dial handing its socket back across its strand, and the caller's next operation.
  asio::io_context io;
  DroppingListener listener(io);
  const boost::urls::url url(fmt::format("ws://127.0.0.1:{}/", listener.port()));
  int connected = 0, aborted = 0;
  for (int round = 0; round < 3; ++round) {
    for (int steps = 0; steps < 120; ++steps) {
      SCOPED_TRACE(steps);
      auto run = std::make_shared<DialRun>();
      // The caller runs on a strand, as the relay transport's actor does.
      auto strand = asio::make_strand(io);
      asio::co_spawn(strand, dial_then_carry_on(url, *run),
                     asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr) { run->done = true; }));
      emit_after(strand, run, steps);
      while (!run->done) io.run_one();
      if (run->outcome == "connected") {
        ++connected;
      } else {
        EXPECT_EQ(run->outcome, "aborted");
        ++aborted;
      }
      io.restart();
    }
  }
  EXPECT_GT(connected, 0);
  EXPECT_GT(aborted, 0);
  listener.close();
  io.run();  // nothing of any dial is left: this returns
}

TEST(DialCancel, TimeoutsAcrossTheConnectOnSeveralThreads) {
  // Limits from nothing to well past a loopback connect, sixteen dials at once: some stop
  // before the connect, some as it completes, some never feel the limit.
  quorvel::rt::Runtime runtime(4);
  testing::LoopbackServer server(runtime, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  const int sockets_before = testing::open_socket_count();
  const boost::urls::url url(fmt::format("ws://127.0.0.1:{}/", server.port()));
  std::atomic<int> connected = 0, elapsed = 0;
  auto one = [&](std::chrono::microseconds limit) -> asio::awaitable<void> {
    auto result = co_await quorvel::rt::with_timeout(limit, dial_url_direct(url, nullptr, false));
    if (!result) {
      ++elapsed;
    } else if (*result) {
      ++connected;
    } else {
      ADD_FAILURE() << result->error().to_string();
    }
  };
  sweep(runtime, 640, 16, [&](int n) { return one(std::chrono::microseconds(n * 5)); });
  // How many of each depends on the machine (an optimised build may connect before even a zero
  // limit fires); the one-thread test above pins both outcomes down.
  EXPECT_EQ(connected + elapsed, 640);
  EXPECT_EQ(settled_socket_count(sockets_before), sockets_before) << "a cancelled dial left a socket open";
}

TEST(DialCancel, TimeoutsAcrossTheTlsConnectToTheRelayFixture) {
  // The whole connect (TCP, TLS handshake, upgrade, authentication) against the test relay,
  // eight at once, the limits spread from nothing to twice what a connect takes here.
  quorvel::testing::TempDir certs;
  quorvel::testing::RelayFixture relay({"--tls"}, certs.path());
  ASSERT_TRUE(relay.ready());
  quorvel::rt::Runtime runtime(4);
  const int sockets_before = testing::open_socket_count();
  RelayClientBuilder builder(RelayUrl::parse(relay.relay_url).value(), testing::secret_key(31));
  builder.tls = TlsClientConfig{relay.ca_file};
  std::atomic<int> connected = 0, stopped = 0;
  auto one = [&](std::chrono::microseconds limit) -> asio::awaitable<void> {
    auto result = co_await quorvel::rt::with_timeout(limit, connect_relay_client(builder));
    // The stop surfaces as the limit, or as the step it cut short.
    if (result && *result) {
      ++connected;
      co_await (**result)->close();
    } else {
      ++stopped;
    }
  };
  std::chrono::steady_clock::duration full{};
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    runtime.block_on(one(10s));
    full = std::max(full, std::chrono::steady_clock::now() - started);
  }
  ASSERT_EQ(connected, 3);
  connected = 0;
  sweep(runtime, 320, 8, [&](int n) {
    return one(std::chrono::duration_cast<std::chrono::microseconds>(full * n / 160));
  });
  EXPECT_EQ(connected + stopped, 320);
  EXPECT_GT(connected, 0);
  EXPECT_GT(stopped, 0);
  EXPECT_EQ(settled_socket_count(sockets_before), sockets_before) << "a cancelled connect left a socket open";
}

// A and AAAA as the test wants them; a hanging family answers only when stopped.
class HangingResolver final : public HostResolver {
 public:
  explicit HangingResolver(bool v4_answers) : v4_answers_(v4_answers) {}
  asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup(std::string, bool ipv6) override {
    if (!ipv6 && v4_answers_) co_return std::vector{asio::ip::make_address("127.0.0.1")};
    ++running;
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    asio::steady_timer forever(co_await asio::this_coro::executor, quorvel::rt::Instant::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::vector<asio::ip::address>{};
  }
  std::atomic<int> running{0};

 private:
  bool v4_answers_;
};

TEST(DialCancel, LookupsEndWithTheDial) {
  quorvel::rt::Runtime runtime(2);
  testing::LoopbackServer server(runtime, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  const boost::urls::url url(fmt::format("ws://relay.test:{}/", server.port()));
  struct Case {
    std::string name;
    bool v4_answers;
    std::string expected;
  };
  for (const Case& c : {Case{"won by A while AAAA hangs", true, "connected"}, Case{"stopped while both hang", false, "elapsed"}}) {
    SCOPED_TRACE(c.name);
    auto resolver = std::make_shared<HangingResolver>(c.v4_answers);
    auto dial = [&]() -> asio::awaitable<std::string> {
      auto result = co_await quorvel::rt::with_timeout(100ms, dial_url_direct(url, resolver, false));
      if (!result) co_return "elapsed";
      co_return *result ? "connected" : result->error().to_string();
    };
    EXPECT_EQ(runtime.block_on(dial()), c.expected);
    // Well inside the lookups' own limit: the end of the dial stopped them.
    const auto deadline = std::chrono::steady_clock::now() + DNS_LOOKUP_TIMEOUT - 1s;
    while (resolver->running > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(resolver->running, 0) << "a lookup outlived its dial";
  }
}

}  // namespace
}  // namespace zevo::relay
