// The client against scripted relays and proxies on loopback: the upgrade checks, the
// authentication header over TLS, the proxy tunnel, and a connect given up by its caller.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "rt/log.hpp"
#include "rt/timeout.hpp"
#include "zevo-relay/src/client/client.hpp"
#include "zevo-relay/src/protos/handshake.hpp"
#include "zevo-relay/tests/loopback_server.hpp"
#include "zevo-relay/tests/relay_test_keys.hpp"

namespace zevo::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::tcp;

const SecretKey client_key = testing::secret_key(21);

// QUORVEL_LOG=zevo_relay=trace shows what the client did.
const bool logging_ready = [] {
  quorvel::rt::init_logging();
  return true;
}();

// What a connect came to: "ok V1" / "ok V2", or the error's chain form.
struct Outcome {
  std::string summary;
  std::unique_ptr<RelayClient> client;
};

asio::awaitable<Outcome> connect(const RelayClientBuilder& builder) {
  auto result = co_await connect_relay_client(builder);
  if (!result) co_return Outcome{result.error().to_string(), nullptr};
  auto version = (*result)->protocol_version() == RelayProtocolVersion::V1 ? "ok V1" : "ok V2";
  co_return Outcome{version, std::move(*result)};
}

RelayClientBuilder builder_for(const std::string& url) {
  return RelayClientBuilder(RelayUrl::parse(url).value(), client_key);
}

// --- scripted plain relay

struct UpgradeCase {
  std::string name;
  std::function<std::string(const std::string& accept)> response;
  bool challenge = false;  // the relay sends a challenge right behind its 101 and checks the answer
  std::string expected;
};

std::string head_101(const std::string& accept, std::optional<std::string> version) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept + "\r\n";
  if (version) out += "sec-websocket-protocol: " + *version + "\r\n";
  return out + "\r\n";
}

TEST(Connect, UpgradeChecks) {
  const std::string confirm = testing::server_frame({2});
  const std::vector<UpgradeCase> cases = {
      {"v2, confirmed in the same segment", [&](auto& a) { return head_101(a, "zevo-relay-v2") + confirm; }, false, "ok V2"},
      {"v1", [&](auto& a) { return head_101(a, "zevo-relay-v1") + confirm; }, false, "ok V1"},
      {"challenge right behind the 101", [&](auto& a) { return head_101(a, "zevo-relay-v2"); }, true, "ok V2"},
      {"status 200", [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }, false,
       "ConnectError::Websocket: "},
      {"wrong accept", [&](auto&) { return head_101("AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "zevo-relay-v2") + confirm; }, false,
       "ConnectError::Websocket: "},
      {"capital token", [&](auto& a) { return head_101(a, "ZEVO-RELAY-V2") + confirm; }, false,
       "Server replied with invalid zevo-relay version header: ZEVO-RELAY-V2"},
      {"offered list echoed", [&](auto& a) { return head_101(a, "zevo-relay-v2, zevo-relay-v1") + confirm; }, false,
       "Server replied with invalid zevo-relay version header: zevo-relay-v2, zevo-relay-v1"},
      {"unknown version", [&](auto& a) { return head_101(a, "zevo-relay-v3") + confirm; }, false,
       "Server replied with invalid zevo-relay version header: zevo-relay-v3"},
      {"no version header", [&](auto& a) { return head_101(a, std::nullopt) + confirm; }, false,
       "Server replied with invalid zevo-relay version header: <empty>"},
      {"byte above 0x7e", [&](auto& a) { return head_101(a, "zevo-relay-v2\xc3\xa4") + confirm; }, false,
       "Server replied with invalid zevo-relay version header: <empty>"},
      {"ping and text before the verdict are skipped",
       [&](auto& a) { return head_101(a, "zevo-relay-v2") + std::string("\x89\x00\x81\x02hi", 6) + confirm; }, false,
       "ok V2"},
      {"frame over 1 MiB", [&](auto& a) { return head_101(a, "zevo-relay-v2") + std::string("\x82\x7f\0\0\0\0\0\x20\0\0", 10); },
       false, "ConnectError::Handshake: WebSocket error: "},
      {"closed after the 101", [&](auto& a) { return head_101(a, "zevo-relay-v2"); }, false,
       "ConnectError::Handshake: Handshake stream ended prematurely"},
  };
  quorvel::rt::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::mutex mutex;
      std::string head;
      bool auth_verified = false;
    };
    auto seen = std::make_shared<Seen>();
    LoopbackServer relay(runtime, [&c, seen](tcp::socket socket) -> asio::awaitable<void> {
      std::string extra;
      auto head = co_await testing::read_head(socket, extra);
      const auto key = testing::header_value(head, "Sec-WebSocket-Key").value_or("");
      {
        std::lock_guard lock(seen->mutex);
        seen->head = head;
      }
      auto response = c.response(testing::websocket_accept(key));
      if (c.challenge) {
        Challenge challenge;
        challenge.fill(0x33);
        const auto frame = encode_server_challenge(challenge);
        response += testing::server_frame(frame);
      }
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
      if (c.challenge) {
        auto answer = co_await testing::read_client_frame(socket, extra);
        Challenge challenge;
        challenge.fill(0x33);
        auto auth = answer.size() == 98 ? decode_client_auth(std::span<const std::uint8_t>(answer).subspan(1))
                                        : std::expected<ClientAuth, DeserializeError>(std::unexpected(DeserializeError{}));
        const bool ok = auth && verify_client_auth(*auth, challenge) && auth->public_key == client_key.public_key();
        {
          std::lock_guard lock(seen->mutex);
          seen->auth_verified = ok;
        }
        const auto confirm_frame = testing::server_frame(ok ? encode_server_confirms_auth() : encode_server_denies_auth("no"));
        co_await asio::async_write(socket, asio::buffer(confirm_frame), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c.name == "closed after the 101") co_return;
      char sink[512];
      while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    });
    auto builder = builder_for(fmt::format("ws://127.0.0.1:{}/some/path?x=1", relay.port()));
    auto outcome = runtime.block_on(connect(builder));
    EXPECT_TRUE(outcome.summary.starts_with(c.expected)) << outcome.summary;
    outcome.client.reset();  // this relay never answers a close
    std::lock_guard lock(seen->mutex);
    if (c.challenge) {
      EXPECT_TRUE(seen->auth_verified);
    }
    // The request, whatever the answer.
    const auto& head = seen->head;
    EXPECT_TRUE(head.starts_with("GET /relay?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_EQ(testing::header_value(head, "Host"), fmt::format("127.0.0.1:{}", relay.port()));
    EXPECT_EQ(testing::header_value(head, "sec-websocket-protocol"), "zevo-relay-v2, zevo-relay-v1");
    EXPECT_NE(head.find("\r\nsec-websocket-protocol: "), std::string::npos) << "added headers in lower case";
    EXPECT_EQ(testing::header_value(head, "Sec-WebSocket-Key").value_or("").size(), 24u);
    EXPECT_EQ(testing::header_value(head, "Sec-WebSocket-Version"), "13");
    EXPECT_FALSE(testing::header_value(head, "authorization"));
    EXPECT_FALSE(testing::header_value(head, "x-zevo-relay-client-auth-v1")) << "no key export without TLS";
    EXPECT_FALSE(testing::header_value(head, "User-Agent"));
  }
}

TEST(Connect, AccessTokenNeverTravelsWithoutTls) {
  quorvel::rt::Runtime runtime(2);
  LoopbackServer relay(runtime, [](tcp::socket) -> asio::awaitable<void> { co_return; });
  for (const auto* scheme : {"ws", "http"}) {
    auto builder = builder_for(fmt::format("{}://127.0.0.1:{}/", scheme, relay.port()));
    builder.access_token = "secret";
    auto outcome = runtime.block_on(connect(builder));
    EXPECT_EQ(outcome.summary,
              "Refusing to send the relay access token over a connection without TLS (use a https or wss relay URL)");
  }
  EXPECT_EQ(relay.accepted(), 0) << "refused before dialing";
}

// --- TLS relay

// A relay over TLS that checks the key-export header, confirms at once when it verifies (and
// challenges otherwise), then echoes datagrams back to their sender and answers pings.
struct TlsRelay {
  struct Seen {
    std::mutex mutex;
    int requests = 0;
    std::string authorization;
    std::string client_auth;
    bool header_verified = false;
    int resumed = 0;
    std::optional<tcp::endpoint> peer;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<asio::ssl::context> context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::unique_ptr<LoopbackServer> server;

  TlsRelay(quorvel::rt::Runtime& runtime, const testing::TestCertificate& cert) {
    context->use_certificate_chain_file(cert.cert.string());
    context->use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    server = std::make_unique<LoopbackServer>(runtime, [seen = seen, context = context](tcp::socket socket) {
      return serve(std::move(socket), seen, context);
    });
  }

  static asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Seen> seen, std::shared_ptr<asio::ssl::context> context) {
    using TlsStream = asio::ssl::stream<tcp::socket>;
    websocket::stream<TlsStream> ws(std::move(socket), *context);
    boost::system::error_code ec;
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    SSL* ssl = ws.next_layer().native_handle();
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bool verified = false;
    const std::string header(request["x-zevo-relay-client-auth-v1"]);
    if (auto decoded = decode_client_auth_header(header)) {
      std::array<std::uint8_t, 32> exported;
      const auto& context_bytes = decoded->public_key.as_bytes();
      if (SSL_export_keying_material(ssl, exported.data(), exported.size(), KEY_EXPORT_LABEL.data(), KEY_EXPORT_LABEL.size(),
                                     context_bytes.data(), context_bytes.size(), 1) == 1) {
        verified = verify_key_material(*decoded, exported);
      }
    }
    {
      std::lock_guard lock(seen->mutex);
      ++seen->requests;
      seen->authorization = std::string(request["authorization"]);
      seen->client_auth = header;
      seen->header_verified = verified;
      if (SSL_session_reused(ssl)) ++seen->resumed;
      seen->peer = ws.next_layer().next_layer().remote_endpoint(ec);
    }
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set("sec-websocket-protocol", "zevo-relay-v2"); }));
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.binary(true);
    const auto confirm = encode_server_confirms_auth();
    if (!verified) co_return;  // this relay insists on the header
    co_await ws.async_write(asio::buffer(confirm), asio::redirect_error(asio::use_awaitable, ec));
    KeyCache cache;
    for (;;) {
      boost::beast::flat_buffer incoming;
      co_await ws.async_read(incoming, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto data = incoming.cdata();
      auto msg = decode_client_message(
          Bytes::copy_from(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size())), cache);
      if (!msg) continue;
      std::optional<RelayToClientMsg> reply;
      if (auto* d = std::get_if<SendDatagrams>(&*msg)) reply = ReceivedDatagrams{client_key.public_key(), d->datagrams};
      if (auto* p = std::get_if<Ping>(&*msg)) reply = Pong{p->data};
      if (!reply) continue;
      auto frame = encode_relay_message(*reply).value();
      co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  std::uint16_t port() const { return server->port(); }
};

asio::awaitable<std::string> echo_round_trip(RelayClient& client) {
  const Bytes payload = Bytes::copy_from(std::string_view("hello relay"));
  // Messages are named before co_await: g++ 12 destroys braced temporaries there twice.
  ClientToRelayMsg datagram = SendDatagrams{client_key.public_key(), {EcnCodepoint::Ect0, std::nullopt, payload}};
  auto sent = co_await client.send(std::move(datagram));
  if (!sent) co_return "send: " + sent.error().to_string();
  auto back = co_await client.recv();
  if (!back || !*back) co_return "no datagram back";
  auto* datagrams = std::get_if<ReceivedDatagrams>(&**back);
  if (!datagrams || !(datagrams->datagrams.contents == payload)) co_return "wrong message: " + debug(**back);
  ClientToRelayMsg ping = Ping{{1, 2, 3, 4, 5, 6, 7, 8}};
  sent = co_await client.send(std::move(ping));
  back = co_await client.recv();
  const RelayToClientMsg pong = Pong{{1, 2, 3, 4, 5, 6, 7, 8}};
  if (!back || !*back || !(**back == pong)) co_return "no pong";
  co_await client.close();
  co_return "echoed";
}

TEST(Connect, TlsRelayVerifiesTheKeyExportHeader) {
  testing::TestCertificate cert("tls");
  quorvel::rt::Runtime runtime(2);
  TlsRelay relay(runtime, cert);
  for (const auto* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto builder = builder_for(fmt::format("https://{}:{}/", host, relay.port()));
    builder.tls = TlsClientConfig{cert.cert.string()};
    builder.access_token = "tok\x80";
    auto outcome = runtime.block_on(connect(builder));
    ASSERT_EQ(outcome.summary, "ok V2");
    EXPECT_EQ(runtime.block_on(echo_round_trip(*outcome.client)), "echoed");
    std::lock_guard lock(relay.seen->mutex);
    EXPECT_TRUE(relay.seen->header_verified);
    EXPECT_EQ(relay.seen->client_auth.size(), 151u);
    EXPECT_EQ(relay.seen->authorization, "Bearer tok\x80");
    EXPECT_EQ(relay.seen->peer, outcome.client->local_addr());
  }
  std::lock_guard lock(relay.seen->mutex);
  EXPECT_EQ(relay.seen->requests, 2);
  EXPECT_EQ(relay.seen->resumed, 0) << "each dial makes a full TLS handshake";
}

TEST(Connect, TlsFailures) {
  testing::TestCertificate cert("tlsf");
  testing::TestCertificate other("other");
  quorvel::rt::Runtime runtime(2);
  TlsRelay relay(runtime, cert);
  struct Case {
    std::string name;
    std::optional<TlsClientConfig> tls;
    std::optional<std::string> token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"untrusted certificate", TlsClientConfig{other.cert.string()}, std::nullopt, "tls connection failed: "},
      {"token with a line feed", TlsClientConfig{cert.cert.string()}, "a\nb",
       "Authorization token set to a string that is not a valid HTTP header value"},
      {"no TLS configuration", std::nullopt, std::nullopt, "No cryptographic provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = builder_for(fmt::format("wss://127.0.0.1:{}/", relay.port()));
    builder.tls = c.tls;
    builder.access_token = c.token;
    auto outcome = runtime.block_on(connect(builder));
    EXPECT_TRUE(outcome.summary.starts_with(c.expected)) << outcome.summary;
  }
  std::lock_guard lock(relay.seen->mutex);
  EXPECT_EQ(relay.seen->requests, 0) << "nothing was sent in any case";
}

// --- proxy

// A CONNECT proxy (plain, or TLS with `context`) that answers with `status` and, for 2xx,
// joins the client to the target.
struct Proxy {
  struct Seen {
    std::mutex mutex;
    std::string head;
    std::optional<tcp::endpoint> peer;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<LoopbackServer> server;

  Proxy(quorvel::rt::Runtime& runtime, unsigned status, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    server = std::make_unique<LoopbackServer>(runtime, [seen = seen, status, tls](tcp::socket socket) -> asio::awaitable<void> {
      boost::system::error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await serve(stream, seen, status, peer);
      } else {
        co_await serve(socket, seen, status, peer);
      }
    });
  }

  // Copies one direction until it ends; towards the relay, the end is passed on.
  template <class From, class To>
  static asio::awaitable<void> pipe(From& from, To& to) {
    char buffer[8192];
    boost::system::error_code ec;
    for (;;) {
      auto n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if constexpr (std::is_same_v<To, tcp::socket>) to.shutdown(tcp::socket::shutdown_send, ec);
  }

  template <class Stream>
  static asio::awaitable<void> serve(Stream& client, std::shared_ptr<Seen> seen, unsigned status, tcp::endpoint peer) {
    std::string extra;
    auto head = co_await testing::read_head(client, extra);
    {
      std::lock_guard lock(seen->mutex);
      seen->head = head;
      seen->peer = peer;
    }
    boost::system::error_code ec;
    if (status != 200) {
      const auto answer = fmt::format("HTTP/1.1 {} Nope\r\nContent-Length: 0\r\n\r\n", status);
      co_await asio::async_write(client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    const auto line_end = head.find(' ', 8);
    const auto target = head.substr(8, line_end - 8);
    const auto colon = target.rfind(':');
    tcp::socket upstream(co_await asio::this_coro::executor);
    co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address(target.substr(0, colon)), static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (pipe(client, upstream) && pipe(upstream, client));
  }
  std::uint16_t port() const { return server->port(); }
};

TEST(Connect, ThroughPlainProxyToTlsRelay) {
  testing::TestCertificate cert("proxy");
  quorvel::rt::Runtime runtime(2);
  TlsRelay relay(runtime, cert);
  Proxy proxy(runtime, 200);
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  quorvel::rt::set_log_filter("zevo_relay=debug");
  quorvel::rt::set_log_output([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto builder = builder_for(fmt::format("https://127.0.0.1:{}/", relay.port()));
  builder.tls = TlsClientConfig{cert.cert.string()};
  builder.proxy_url = boost::urls::url(fmt::format("http://user:p%40ss@127.0.0.1:{}", proxy.port()));
  auto outcome = runtime.block_on(connect(builder));
  ASSERT_EQ(outcome.summary, "ok V2");
  EXPECT_EQ(runtime.block_on(echo_round_trip(*outcome.client)), "echoed");
  quorvel::rt::set_log_output({});
  quorvel::rt::set_log_filter("off");

  std::lock_guard lock(proxy.seen->mutex);
  const auto& head = proxy.seen->head;
  EXPECT_TRUE(head.starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", relay.port()))) << head;
  EXPECT_EQ(testing::header_value(head, "host"), "127.0.0.1");
  EXPECT_EQ(testing::header_value(head, "proxy-connection"), "Keep-Alive");
  EXPECT_EQ(testing::header_value(head, "proxy-authorization"), "Basic dXNlcjpwQHNz");  // "user:p@ss"
  EXPECT_EQ(proxy.seen->peer, outcome.client->local_addr()) << "the local address is that of the connection to the proxy";
  std::lock_guard log_lock(lines_mutex);
  bool logged_request = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("dXNlcjpwQHNz"), std::string::npos) << "credentials in a log line: " << line;
    if (line.find("Sending proxy request: ") != std::string::npos) {
      logged_request = true;
      EXPECT_NE(line.find("Sensitive"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged_request);
}

TEST(Connect, ThroughTlsProxyNestsTheRelaysTls) {
  testing::TestCertificate cert("tlsproxy");
  quorvel::rt::Runtime runtime(2);
  TlsRelay relay(runtime, cert);
  auto proxy_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  proxy_tls->use_certificate_chain_file(cert.cert.string());
  proxy_tls->use_private_key_file(cert.key.string(), asio::ssl::context::pem);
  Proxy proxy(runtime, 200, proxy_tls);
  auto builder = builder_for(fmt::format("wss://127.0.0.1:{}/", relay.port()));
  builder.tls = TlsClientConfig{cert.cert.string()};
  builder.proxy_url = boost::urls::url(fmt::format("https://127.0.0.1:{}", proxy.port()));
  auto outcome = runtime.block_on(connect(builder));
  ASSERT_EQ(outcome.summary, "ok V2");
  EXPECT_EQ(runtime.block_on(echo_round_trip(*outcome.client)), "echoed");
  std::lock_guard lock(relay.seen->mutex);
  EXPECT_TRUE(relay.seen->header_verified) << "the header is made from the relay's session, not the proxy's";
}

TEST(Connect, ProxyRefusals) {
  quorvel::rt::Runtime runtime(2);
  Proxy proxy(runtime, 407);
  struct Case {
    std::string proxy_url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}", proxy.port()),
       "ConnectError::Dial: Failed proxy connection: 407 Proxy Authentication Required"},
      {"socks5://127.0.0.1", "ConnectError::Dial: Invalid proxy target port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    auto builder = builder_for("wss://127.0.0.1:9/");
    builder.proxy_url = boost::urls::url(c.proxy_url);
    auto outcome = runtime.block_on(connect(builder));
    EXPECT_EQ(outcome.summary, c.expected);
  }
  EXPECT_EQ(proxy.server->accepted(), 1);
}

// --- giving up

TEST(Connect, AbandonedConnectLeavesNoOpenSocket) {
  quorvel::rt::Runtime runtime(2);
  // Accepts and reads, never answers.
  LoopbackServer relay(runtime, [](tcp::socket socket) -> asio::awaitable<void> {
    char sink[256];
    boost::system::error_code ec;
    while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  });
  const int before = testing::open_socket_count();
  auto builder = builder_for(fmt::format("ws://127.0.0.1:{}/", relay.port()));
  auto attempt = [&]() -> asio::awaitable<bool> {
    auto result = co_await quorvel::rt::with_timeout(10s, connect_relay_client(builder));
    // The stop may surface as the limit or as the upgrade's aborted read.
    co_return !result.has_value() || !result->has_value();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.block_on(attempt())) << "the connect ran into the caller's limit";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(relay.accepted(), 1);
  // The server side closes its end once the client's is gone; both are then released.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing::open_socket_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::open_socket_count(), before);
}

TEST(Connect, RefusedDialNamesItsCause) {
  quorvel::rt::Runtime runtime(2);
  std::uint16_t port;
  {
    LoopbackServer closed(runtime, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    port = closed.port();
  }
  auto builder = builder_for(fmt::format("ws://127.0.0.1:{}/", port));
  auto outcome = runtime.block_on(connect(builder));
  EXPECT_EQ(outcome.summary, "ConnectError::Dial: DialError::Io: Connection refused");
}

}  // namespace
}  // namespace zevo::relay
