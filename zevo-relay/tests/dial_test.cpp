// The direct dial against a fake resolver and a loopback listener, and the tunnel's buffered
// prefix.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>

#include "rt/timeout.hpp"
#include "zevo-relay/src/client/tls/dial.hpp"
#include "zevo-relay/src/client/tls/stream.hpp"
#include "zevo-relay/tests/loopback_server.hpp"

namespace zevo::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::tcp;

// Answers each family from a table; a family marked `hang` never answers.
class FakeResolver final : public HostResolver {
 public:
  // Aggregate, so the test table can write answers as nested braces. An answered but empty list is
  // a different outcome from no list: the first ends in "No response", the second counts as a
  // failed lookup.
  struct Answer {
    std::optional<std::vector<asio::ip::address>> addresses;  // none: the lookup fails
    bool hang = false;
  };
  FakeResolver(Answer v4, Answer v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}

  // The waiting timer lives in this coroutine's frame with an expiry at the far end of the clock,
  // so a hanging lookup ends only when it is cancelled or torn down. The caller has to get by
  // without it.
  asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup(std::string, bool ipv6) override {
    // Counted before the answer is chosen, so failing and hanging lookups count too. Atomic
    // because the two families may be looked up concurrently.
    ++calls;
    const auto& answer = ipv6 ? v6_ : v4_;
    if (answer.hang) {
      asio::steady_timer forever(co_await asio::this_coro::executor, quorvel::rt::Instant::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (!answer.addresses) co_return std::unexpected(DnsError::lookup(Cause{ipv6 ? "AAAA refused" : "A refused", {}, {}}));
    co_return *answer.addresses;
  }
  std::atomic<int> calls{0};

 private:
  Answer v4_, v6_;
};

const auto loopback = asio::ip::make_address("127.0.0.1");

TEST(Dial, ResolverOutcomes) {
  quorvel::rt::Runtime runtime(2);
  // The handler returns at once and drops its socket, since the dial only needs the connection to
  // be accepted. The runtime is declared first because the server uses it, and locals are
  // destroyed in reverse order.
  testing::LoopbackServer server(runtime, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  struct Case {
    std::string name;
    std::string url;
    FakeResolver::Answer v4, v6;
    int lookups;
    std::string expected;  // "connected" or the error's chain form (prefix)
  };
  const std::string port = std::to_string(server.port());
  // One usable answer is enough even if the other family fails or hangs, and two failures are
  // reported with both causes. The last row's scheme has no default port, so the dial gives up
  // before asking the resolver.
  const std::vector<Case> cases = {
      {"A answers, AAAA times out", "ws://relay.test:" + port + "/", {{{loopback}}}, {std::nullopt, true}, 2, "connected"},
      {"AAAA fails, A answers", "ws://relay.test:" + port + "/", {{{loopback}}}, {std::nullopt}, 2, "connected"},
      {"both fail", "ws://relay.test:" + port + "/", {std::nullopt}, {std::nullopt}, 2,
       "DialError::Dns: Both IPv4 and IPv6 lookups failed (ipv4: DNS lookup failed: A refused; ipv6: DNS lookup failed: AAAA refused)"},
      {"no addresses", "ws://relay.test:" + port + "/", {{{}}}, {{{}}}, 2, "DialError::Dns: No response from the DNS lookup"},
      {"literal needs no lookup", "ws://127.0.0.1:" + port + "/", {std::nullopt}, {std::nullopt}, 0, "connected"},
      {"no port, no lookup", "foo://relay.test/", {{{loopback}}}, {{{loopback}}}, 0, "Invalid target port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each row starts the lookup count at zero.
    auto resolver = std::make_shared<FakeResolver>(c.v4, c.v6);
    const boost::urls::url url(c.url);
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure is a named local that outlives block_on.
    auto dial = [&]() -> asio::awaitable<std::string> {
      auto socket = co_await dial_url_direct(url, resolver, false);
      if (!socket) co_return socket.error().to_string();
      boost::system::error_code ec;
      asio::ip::tcp::no_delay nodelay;
      socket->get_option(nodelay, ec);
      co_return nodelay.value() ? "connected" : "connected without TCP_NODELAY";
    };
    EXPECT_TRUE(runtime.block_on(dial()).starts_with(c.expected));
    EXPECT_EQ(resolver->calls, c.lookups);
  }
}

TEST(Dial, TunnelReadsTheBufferedBytesFirst) {
  quorvel::rt::Runtime runtime(2);
  testing::LoopbackServer server(runtime, [](tcp::socket socket) -> asio::awaitable<void> {
    const std::string rest = "-from-socket";
    co_await asio::async_write(socket, asio::buffer(rest), asio::use_awaitable);
  });
  auto run = [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(testing::loopback_address(), server.port()), asio::use_awaitable);
    // The 5 prefix bytes plus the 12 the server sends make the 17 bytes of the buffer below.
    auto tunnel = ByteStream::prefixed(Bytes::copy_from(std::string_view("ahead")), ByteStream::tcp(std::move(socket)));
    std::string got(17, '\0');
    boost::system::error_code ec;
    // async_read completes only when the buffer is full or an error occurs, so it crosses from
    // prefix to socket in one call. A short stream returns the error text, which then shows in the
    // failed comparison.
    co_await asio::async_read(tunnel, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? ec.message() : got;
  };
  EXPECT_EQ(runtime.block_on(run()), "ahead-from-socket");
}

}  // namespace
}  // namespace zevo::relay
