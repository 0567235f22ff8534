// zevo-echo: a test tool that binds an endpoint under a given key, then accepts and echoes, or dials and checks
// the echo. It talks to no relay, no address-lookup service and no DNS server.
//
//   zevo-echo id --key SEED
//   zevo-echo --key SEED [--bind IP:PORT]... [--alpn P]... listen
//   zevo-echo --key SEED [--bind IP:PORT]... dial --id ID --addr IP:PORT [--alpn P] [--message TEXT] [--datagrams N]
//
// SEED is a secret key's 32-byte seed as 64 hex digits; ID an endpoint id (hex or base32). Lines on standard
// output, one per event:
//   bound id=<hex> addrs=<ip:port>,...
//   accepted remote_id=<hex> alpn=<p> from=<addr>      (listen; each connection)
//   accept-failed: <error chain>                        (listen; the attempt is dropped, listening goes on)
//   connected remote_id=<hex> alpn=<p>                  (dial)
//   stream-echo ok | stream-echo failed: <why>          (dial)
//   datagram-echo ok <n> | datagram-echo failed: <why>  (dial)
//   connect-failed: <error chain>                       (dial)
//   bind-failed: <error chain>
// Exit codes: 0 success (listen: after SIGTERM or SIGINT), 1 a dial or echo failed, 2 bind failed, 64 bad usage.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>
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
using udp = asio::ip::udp;

std::mutex out_mutex;  // guards standard output, written from several tasks
// Writes the text and its newline under one lock, so lines from different tasks do not mix, and
// flushes at once so that a program reading a pipe sees each event as it happens.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Once parse returns this, `command` and `key` are set, and for dial `id` and `addr` as well, so
// run and dial dereference them without a check.
struct Args {
  std::string command;
  std::optional<zevo::SecretKey> key;
  std::vector<udp::endpoint> binds;
  std::vector<std::string> alpns;
  std::optional<zevo::EndpointId> id;
  std::optional<udp::endpoint> addr;
  std::string message = "hello through zevo";
  int datagrams = 3;
};

// Reads "IP:PORT", with IPv6 in brackets: "[::1]:4433" gives host "::1" and port "4433". The host
// must be a literal address; names are not looked up.
std::optional<udp::endpoint> parse_addr(std::string_view text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // One to five characters, then digits only: after these two checks stoul can neither throw nor
  // overflow. 99999 still gets through and is refused by the range check below.
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  return udp::endpoint(ip, static_cast<unsigned short>(p));
}

std::string addr_text(const udp::endpoint& e) {
  const auto ip = e.address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(e.port());
}

// Takes two digits per byte, high digit first, in either case: "a0" becomes 0xA0. Any other length
// or character gives nullopt.
std::optional<zevo::SecretKey> parse_seed(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    seed[i] = static_cast<std::uint8_t>(v);
  }
  return zevo::SecretKey::from_bytes(seed);
}

// Goes through the arguments once, in any order. Repeated --bind and --alpn add up, while for the
// others the last one wins. An unknown word, a missing value or an unreadable key, id or address
// gives nullopt, which main answers with the usage text.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps `i` of the loop forward, so the value is not read as an option afterwards. It is taken
    // whatever it looks like: after --message, "--key" is the text.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "listen" || arg == "dial" || arg == "id") {
      a.command = std::string(arg);
    } else if (arg == "--key") {
      auto v = value();
      if (!v || !(a.key = parse_seed(*v))) return std::nullopt;
    } else if (arg == "--bind") {
      auto v = value();
      auto addr = v ? parse_addr(*v) : std::nullopt;
      if (!addr) return std::nullopt;
      a.binds.push_back(*addr);
    } else if (arg == "--alpn") {
      auto v = value();
      if (!v) return std::nullopt;
      a.alpns.emplace_back(*v);
    } else if (arg == "--id") {
      auto v = value();
      if (!v) return std::nullopt;
      auto id = zevo::PublicKey::from_str(*v);
      if (!id) return std::nullopt;
      a.id = *id;
    } else if (arg == "--addr") {
      auto v = value();
      if (!v || !(a.addr = parse_addr(*v))) return std::nullopt;
    } else if (arg == "--message") {
      auto v = value();
      if (!v) return std::nullopt;
      a.message = std::string(*v);
    } else if (arg == "--datagrams") {
      auto v = value();
      if (!v) return std::nullopt;
      a.datagrams = std::atoi(std::string(*v).c_str());
    } else {
      return std::nullopt;
    }
  }
  if (a.command.empty() || !a.key) return std::nullopt;
  if (a.command == "dial" && (!a.id || !a.addr)) return std::nullopt;
  // Both sides fall back to the same name, so a listener and a dialer started without --alpn can
  // agree.
  if (a.alpns.empty()) a.alpns.push_back("zevo-echo/1");
  return a;
}

std::vector<std::byte> to_bytes(std::string_view s) {
  std::vector<std::byte> v(s.size());
  std::memcpy(v.data(), s.data(), s.size());
  return v;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads a stream to its end.
asio::awaitable<std::optional<std::vector<std::byte>>> read_to_end(quorvel::quic::RecvStream& recv) {
  std::vector<std::byte> all;
  std::vector<std::byte> buf(4096);
  for (;;) {
    // A read of zero bytes marks the end of the stream. On an error the bytes gathered so far are
    // dropped.
    auto n = co_await recv.read_some(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Serves one stream at a time: the next is accepted once this one has been read to its end and
// echoed. A failed read skips the stream, a failed accept ends the loop.
asio::awaitable<void> echo_streams(zevo::Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    auto data = co_await read_to_end(s->recv);
    if (!data) continue;
    if (co_await s->send.write_all(*data)) (void)s->send.finish();
  }
}

// Ends when a read fails. A failed send is ignored, as the dialer sends a datagram again if no
// echo comes.
asio::awaitable<void> echo_datagrams(zevo::Connection conn) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    (void)conn.send_datagram(*d);
  }
}

asio::awaitable<void> serve(zevo::Incoming incoming) {
  const auto from = zevo::transports_addr_debug(incoming.remote_addr());
  auto conn = co_await incoming.accept();
  if (!conn) {
    say("accept-failed: " + conn.error().to_string());
    co_return;
  }
  say("accepted remote_id=" + conn->remote_id().to_string() + " alpn=" + zevo::alpn_text(conn->alpn()) +
      " from=" + from);
  // Both loops run at the same time, and this returns when both have ended.
  co_await (echo_streams(*conn) && echo_datagrams(*conn));
}

asio::awaitable<int> listen(zevo::Endpoint ep) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGTERM, SIGINT);
  // The coroutine uses its captures through this closure, so it has to be a named local that lives
  // until the wait below is over.
  auto accept_loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return;
      // Spawned rather than awaited, so that a slow handshake does not hold up the next one.
      asio::co_spawn(executor, serve(std::move(*incoming)), asio::detached);
    }
  };
  // Whichever ends first cancels the other: a signal stops the accept loop, and an accept that
  // yields nothing stops the wait for signals.
  co_await (accept_loop() || signals.async_wait(asio::use_awaitable));
  co_return 0;
}

asio::awaitable<int> dial(zevo::Endpoint ep, const Args& a) {
  // Built outside the co_await: g++ 12 cannot keep an initializer list across a suspension.
  zevo::EndpointAddr target(*a.id);
  target.addrs.insert(zevo::TransportAddr::ip(*a.addr));
  auto conn = co_await ep.connect(target, a.alpns.front());
  if (!conn) {
    say("connect-failed: " + conn.error().to_string());
    co_return 1;
  }
  say("connected remote_id=" + conn->remote_id().to_string() + " alpn=" + zevo::alpn_text(conn->alpn()));
  // A failed stream echo is kept here and does not end the run, so the datagram check still
  // reports its own line.
  int rc = 0;

  auto s = co_await conn->open_bi();
  if (!s) {
    say("stream-echo failed: " + s.error().message());
    rc = 1;
  } else {
    const auto out = to_bytes(a.message);
    // The end must be sent before reading back: echo_streams answers only after it has read the
    // whole stream, so without finish both sides would wait.
    if (!co_await s->send.write_all(out) || !s->send.finish()) {
      say("stream-echo failed: write");
      rc = 1;
    } else {
      auto back = co_await read_to_end(s->recv);
      if (back && *back == out) {
        say("stream-echo ok");
      } else {
        const std::string why = back ? "different bytes" : "read";
        say("stream-echo failed: " + why);
        rc = 1;
      }
    }
  }

  // Datagrams may be lost: each is sent again until its echo comes, a few times at most.
  int echoed = 0;
  for (int i = 0; i < a.datagrams; ++i) {
    const auto out = to_bytes("datagram " + std::to_string(i));
    bool ok = false;
    // Five tries of 500 ms give a silent peer 2.5 seconds. Repeats carry the same bytes, so a late
    // echo of an earlier try still counts; a late echo of the previous datagram differs and uses
    // up a try.
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
      if (auto sent = conn->send_datagram(out); !sent) {
        say("datagram-echo failed: " + sent.error().message());
        co_return 1;
      }
      auto got = co_await (conn->read_datagram() || sleep_for(std::chrono::milliseconds(500)));
      if (got.index() == 0) {
        auto& d = std::get<0>(got);
        if (!d) break;
        ok = *d == out;
      }
    }
    // The first datagram without an echo ends the check, so `echoed` counts an unbroken run from
    // 0.
    if (!ok) break;
    ++echoed;
  }
  if (echoed == a.datagrams) {
    say("datagram-echo ok " + std::to_string(echoed));
  } else {
    say("datagram-echo failed: " + std::to_string(echoed) + " of " + std::to_string(a.datagrams) + " echoed");
    rc = 1;
  }
  const std::string bye = "bye";
  conn->close(0, bye);
  co_return rc;
}

// Binds the endpoint, reports it, runs one command on it, and closes it whether that command
// succeeded or not; a failed bind returns 2 with nothing to close.
asio::awaitable<int> run(const Args& a) {
  auto executor = co_await asio::this_coro::executor;
  zevo::Builder b;
  // A dialer registers no protocols, since it names its own in connect.
  b.secret_key(*a.key)
      .alpns(a.command == "listen" ? a.alpns : std::vector<std::string>{})
      .relay_map({})
      .clear_address_lookup()
      .dns_resolver(zevo::dns_resolver_new(zevo::DnsConfig{}));
  for (const auto& addr : a.binds) b.bind_addr(addr);
  auto ep = co_await std::move(b).bind(executor);
  if (!ep) {
    say("bind-failed: " + ep.error().to_string());
    co_return 2;
  }
  std::string addrs;
  for (const auto& s : ep->bound_sockets()) addrs += (addrs.empty() ? "" : ",") + addr_text(s);
  // Printed before listening or dialing starts, so a caller can wait for this line and take the
  // actual ports from it.
  say("bound id=" + ep->id().to_string() + " addrs=" + addrs);
  const int rc = a.command == "listen" ? co_await listen(*ep) : co_await dial(*ep, a);
  co_await ep->close();
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: zevo-echo id --key SEED\n"
                 "       zevo-echo --key SEED [--bind IP:PORT]... [--alpn P]... listen\n"
                 "       zevo-echo --key SEED [--bind IP:PORT]... dial --id ID --addr IP:PORT [--alpn P] "
                 "[--message TEXT] [--datagrams N]\n";
    return 64;
  }
  if (args->command == "id") {
    say(args->key->public_key().to_string());
    return 0;
  }
  quorvel::rt::init_logging();
  // `args` is passed down by reference and stays alive in main until run_tool returns.
  return quorvel::testing::run_tool([&] { return run(*args); });
}
