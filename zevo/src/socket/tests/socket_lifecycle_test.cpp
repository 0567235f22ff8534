/*
 * Starts sockets on loopback, fake or relay-only transports, ends them by close or by drop, and
 * checks the error texts, log lines, shutdown flags and live tasks that result. The usual path is
 * to build options, spawn, start a log capture and then run the close on the fixture's IO context.
 * Starting the capture after the spawn keeps startup lines out of the exact comparisons. Tests of
 * a slow or failing actor swap the handle's actor task for one of their own before closing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "rt/log.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/tests/fake_udp_socket.hpp"
#include "zevo/src/socket/tests/io_fixture.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/service_fakes.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Port 0 lets the system choose a free port, so tests do not collide. The entry is required by
// default, which turns a failed bind into a failed spawn.
TransportSetting loopback_v4(std::uint16_t port = 0, bool required = true) {
  return TransportSettingIp{IpConfigV4{Ipv4Net{ip::make_address_v4("127.0.0.1"), 8}, required, true, port}, true};
}

// The same byte gives the same key each time, built from the same seed as testing::test_id, so
// key(1) belongs to test_id(1).
SecretKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}

class SocketLifecycle : public testing::IoFixture {
 protected:
  // One required loopback entry and a monitor with a fixed, empty interface state, so the host's
  // network changes do not reach the test. Tests replace `transports` or append to it before
  // spawning.
  SocketOptions loopback_options() {
    SocketOptions o(key(1));
    o.transports = {loopback_v4()};
    o.netmon = std::make_shared<StaticNetworkMonitor>(InterfaceState{});
    return o;
  }
  // A failed spawn is recorded with its error text and returned as null. The fatal ASSERT macros
  // need a function returning void, so each caller asserts on the handle itself before using it.
  std::shared_ptr<SocketHandle> spawn(SocketOptions o) {
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
    return h ? *h : nullptr;
  }
};

TEST_F(SocketLifecycle, ConstructionFailuresAndTheirTexts) {
  int binds = 0;
  // Stands in for the real bind and counts its calls, so the first case can show that the options
  // were refused before a socket was asked for.
  auto counting_binder = [&binds](const IpConfig&, const SocketAddr& a)
      -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
    ++binds;
    return std::make_shared<testing::FakeUdpSocket>(a.to_endpoint());
  };
  {
    SocketOptions o = loopback_options();
    o.udp_binder = counting_binder;
    o.transports.push_back(TransportSettingRelay{});
    o.transports.push_back(TransportSettingRelay{});
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "Invalid transport configuration");
    EXPECT_EQ(binds, 0) << "refused before any socket is opened";
  }
  {
    SocketOptions o = loopback_options();
    // With no transports the spawn gets as far as asking for a local address. The end of the
    // expected text is the message of Transport::local_addr when it has neither an address nor a
    // relay or custom transport.
    o.transports = {};
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "Failed to create internal QUIC endpoint: no valid address available");
  }
  {
    // A required entry whose port is taken: no other port is tried.
    asio::ip::udp::socket taken(io_, asio::ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    SocketOptions o = loopback_options();
    // `taken` holds a port chosen by the system until the end of this block, so a bind to that
    // same port must fail. Only the start of the text is compared.
    o.transports = {loopback_v4(taken.local_endpoint().port())};
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, SocketBindError::Kind::Sockets);
    EXPECT_TRUE(h.error().to_string().starts_with("Failed to bind sockets: Address already in use")) << h.error().to_string();
  }
}

TEST_F(SocketLifecycle, RelayOnlySocketComesUpOnThePlaceholder) {
  SocketOptions o = loopback_options();
  o.transports = {TransportSettingRelay{}};
  auto h = spawn(std::move(o));
  ASSERT_TRUE(h);
  // No IP socket exists, so the address is placeholder_local_addr(): six prefix bytes
  // fd15:70a:510b, two zero bytes, then eight bytes of ff.
  EXPECT_EQ(SocketAddr::from_endpoint(*h->transport()->local_addr()).to_string(),
            "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345");
  run_void(h->close());
}

TEST_F(SocketLifecycle, PortMapperHearsTheFirstIpv4Port) {
  auto fake_binder = [](const IpConfig&, const SocketAddr& a)
      -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
    return std::make_shared<testing::FakeUdpSocket>(a.to_endpoint());  // reports the port it was given
  };
  // The skip line depends on the port alone and is expected for port 0 even with mapping off. The
  // mapper is told a port in just one case: a non-zero port with mapping on.
  struct Case {
    const char* name;
    std::uint16_t port;
    bool mapping_off;
    bool skip_logged;
    std::vector<std::uint16_t> told;
  } cases[] = {
      {"port 0, mapping on", 0, false, true, {}},
      {"port 0, mapping off", 0, true, true, {}},
      {"port 7777, mapping on", 7777, false, false, {7777}},
      {"port 7777, mapping off", 7777, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapper = std::make_shared<testing::FakePortMapper>();
    SocketOptions o = loopback_options();
    o.udp_binder = fake_binder;
    o.transports = {loopback_v4(c.port)};
    o.port_mapper = mapper;
    o.port_mapping_off = c.mapping_off;
    // Started before the spawn, unlike in the close tests, because the line it looks for is
    // written during startup.
    testing::LogCapture logs;
    auto h = spawn(std::move(o));
    ASSERT_TRUE(h);
    EXPECT_EQ(logs.with("Skipping port mapping with zero local port").size(), c.skip_logged ? 1u : 0u);
    EXPECT_EQ(mapper->ports, c.told);
    run_void(h->close());
  }
}

TEST_F(SocketLifecycle, CloseRunsItsStepsOnceAndLeavesNoTask) {
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  // The actor has handled its first periodic tick and waits: the close meets it idle.
  ASSERT_TRUE(eventually([&] { return h->socket()->metrics->actor_tick_main.get() >= 2; }));
  testing::LogCapture logs;
  run_void(h->close());
  std::vector<std::string> socket_lines;
  // Other targets may log during the close, so only this one is kept. Comparing the whole list
  // then proves the order of the steps and that none ran twice.
  for (const auto& e : logs.events())
    if (e.target == "zevo::socket") socket_lines.push_back(e.message);
  EXPECT_EQ(socket_lines, (std::vector<std::string>{"socket closing...", "wait_all_draining start",
                                                    "wait_all_draining done", "tick: shutting down",
                                                    "tasks finished in time, shutdown complete", "socket closed"}));
  EXPECT_TRUE(h->socket()->shutdown.closed);
  EXPECT_TRUE(h->socket()->shutdown.at_endpoint_closed.is_cancelled());
  // Checked without waiting: once close has returned, the runtime's tasks must already have ended.
  EXPECT_EQ(h->runtime()->live_tasks(), 0u);
  // Sends on a closed socket fail; receives stay pending.
  std::vector<std::byte> payload(10);
  quorvel::quic::Transmit t{asio::ip::udp::endpoint(ip::make_address("127.0.0.1"), 9), payload, std::nullopt,
                            std::nullopt, 0};
  EXPECT_EQ(h->transport()->send(std::span(&t, 1)).error().message, "connection closed");

  logs.clear();
  run_void(h->close());
  EXPECT_TRUE(logs.events().empty()) << "a second close returns at once, silently";
  h.reset();
  // The capture was not cleared after the second close, so this covers both that close and the
  // drop.
  EXPECT_TRUE(logs.events().empty()) << "dropping a closed socket logs nothing";
}

TEST_F(SocketLifecycle, CloseAndActorLinesCarryTheirSpans) {
  // The filter is set before the socket starts: a span the filter rejects when its task enters it is never made.
  quorvel::rt::set_log_filter("zevo::socket=trace");
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  // The sink can be called from the pool's threads, as the actor logs from its own task, so each
  // append takes the lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  quorvel::rt::set_log_colour(false);
  quorvel::rt::set_log_output([&](std::string_view line) {
    std::lock_guard lock(mutex);
    // The search for the space starts at offset 28. If none is found, npos + 1 wraps to 0 and the
    // whole line is kept.
    lines.emplace_back(line.substr(line.find(' ', 28) + 1));  // without time and level
  });
  run_void(h->close());
  // The sink refers to `lines` and `mutex` on this stack frame, so it is removed before they go
  // away. The filter and the output are global and would otherwise carry over into later tests.
  quorvel::rt::set_log_output({});
  quorvel::rt::set_log_filter("");
  auto has = [&](std::string_view want) { return std::find(lines.begin(), lines.end(), want) != lines.end(); };
  EXPECT_TRUE(has("close: zevo::socket: socket closing...")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("close: zevo::socket: socket closed")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("actor: zevo::socket: tick: shutting down"))
      << "the actor's task keeps its own span: " << ::testing::PrintToString(lines);
}

TEST_F(SocketLifecycle, TwoConcurrentClosesRunTheStepsOnce) {
  // The interleaving of the two closes differs from run to run, so the race is repeated with a
  // fresh socket each round.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto h = spawn(loopback_options());
    ASSERT_TRUE(h);
    testing::LogCapture logs;
    // Both start on the pool's two threads at once; each returns once its part is done.
    run_void([](std::shared_ptr<SocketHandle> h) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The && operator runs both closes in parallel and resumes when both have returned. The
      // handle is a parameter, so the coroutine frame owns its own copy; a capture would live in
      // the lambda object instead.
      co_await (h->close() && h->close());
    }(h));
    int closing = 0;
    for (const auto& e : logs.events()) closing += e.message == "socket closing...";
    EXPECT_EQ(closing, 1);
    // The second may return before the first finished; the first always finishes.
    for (int i = 0; i < 1000 && !h->socket()->shutdown.closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above gives up after 1000 waits of 5 ms, about 5 s, and this check then reports the
    // failure.
    EXPECT_TRUE(h->socket()->shutdown.closed);
  }
}

TEST_F(SocketLifecycle, ActorThatOverstaysIsAbortedAfterTheBound) {
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  // A task that does not watch the shutdown token: only an abort ends it.
  auto stubborn = spawn_actor_task(asio::make_strand(io_.get_executor()), sleep(std::chrono::seconds(30)));
  // Taken before the task is moved away below. `keep` owns the state, so the raw pointer stays
  // valid while the test waits for the aborted task to end.
  auto* stubborn_state = stubborn->state().get();
  auto keep = stubborn->state();
  // The displaced actor task is held in `real` until the test ends, so it is not destroyed before
  // the close runs.
  auto real = h->exchange_actor_task(std::move(stubborn));
  testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  run_void(h->close());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(logs.with("tasks didn't finish in time, aborting").size(), 1u);
  EXPECT_TRUE(logs.with("tasks finished in time, shutdown complete").empty());
  // At least 100 ms shows that the close gave the task time to finish. Staying under 5 s, far
  // below the task's 30 s sleep, shows that it did not wait the task out.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return stubborn_state->finished.load(); })) << "the aborted task ended";
  EXPECT_TRUE(h->socket()->shutdown.closed);
}

TEST_F(SocketLifecycle, ActorThatFailsIsReported) {
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  auto failing = spawn_actor_task(asio::make_strand(io_.get_executor()), []() -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of ending the task.
    throw std::runtime_error("boom");
    co_return;
  }());
  // The task must have failed before it is swapped in, so that the close meets a finished task and
  // has its stored error to report.
  ASSERT_TRUE(eventually([&] { return failing->finished(); }));
  auto real = h->exchange_actor_task(std::move(failing));
  testing::LogCapture logs;
  run_void(h->close());
  EXPECT_EQ(logs.with("unexpected error in task shutdown: boom").size(), 1u);
  EXPECT_TRUE(h->socket()->shutdown.closed);
}

TEST_F(SocketLifecycle, DropWithoutCloseAbortsAtOnce) {
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  // Socket and runtime are taken out first, because the checks below look at them after the handle
  // is gone.
  auto sock = h->socket();
  auto runtime = h->runtime();
  testing::LogCapture logs;
  h.reset();
  // The actor notices the cancellation on its own thread and may say so at any point.
  auto messages = logs.messages();
  std::erase(messages, std::string("tick: shutting down"));
  EXPECT_EQ(messages, (std::vector<std::string>{
                                 "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.",
                                 "socket aborting...", "socket closed"}));
  // The level is read from the unfiltered events, so this relies on the drop message being the
  // first line written.
  EXPECT_EQ(logs.events()[0].level, socket_log::Level::Error);
  EXPECT_TRUE(sock->shutdown.closed);
  EXPECT_TRUE(sock->shutdown.at_close_start.is_cancelled());
  EXPECT_TRUE(sock->shutdown.at_endpoint_closed.is_cancelled());
  EXPECT_TRUE(runtime->cancelled());
  EXPECT_TRUE(eventually([&] { return runtime->live_tasks() == 0; })) << "the endpoint's tasks end without a wait";
}

TEST_F(SocketLifecycle, DropAfterAnInterruptedCloseOnlyLogs) {
  auto h = spawn(loopback_options());
  ASSERT_TRUE(h);
  // The sleeping task ignores the shutdown and so holds the close at its wait for the actor;
  // `keep` holds the real one meanwhile.
  auto keep = h->exchange_actor_task(spawn_actor_task(asio::make_strand(io_.get_executor()), sleep(std::chrono::seconds(30))));
  // The caller's bound ends the close while it waits for the actor.
  auto r = run(quorvel::rt::with_timeout(std::chrono::milliseconds(30), h->close()));
  EXPECT_FALSE(r);
  EXPECT_FALSE(h->socket()->shutdown.closed);
  auto sock = h->socket();
  auto runtime = h->runtime();
  testing::LogCapture logs;
  h.reset();
  // The actor notices the cancellation on its own thread and may say so at any point.
  auto messages = logs.messages();
  std::erase(messages, std::string("tick: shutting down"));
  // Unlike a drop with no close at all, no "socket aborting..." or "socket closed" follows: the
  // close had already begun, and `closed` stays false.
  EXPECT_EQ(messages, (std::vector<std::string>{
                                 "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."}));
  EXPECT_FALSE(sock->shutdown.closed);
  // Nobody will finish that close: its tasks still end, so nothing keeps the socket alive.
  EXPECT_TRUE(eventually([&] { return runtime->live_tasks() == 0; }));
}

}  // namespace
}  // namespace zevo
