// The relay client against the relay fixture over loopback: directly and through proxies, over
// ws and wss, both protocol versions, both ways of authenticating, and every scripted fault,
// each of which must end in its error within the deadline.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/timeout.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo-relay/src/client/client.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace relay = zevo::relay;
using Client = std::unique_ptr<relay::RelayClient>;
using Received = std::optional<std::expected<relay::RelayToClientMsg, relay::RecvError>>;

// Generous for a loaded machine; a connect or read that takes this long is a hang.
constexpr std::chrono::seconds test_deadline{40};
// Shorter than test_deadline, so a connect that hangs is reported with its URL before the whole
// body is cut off.
constexpr std::chrono::seconds connect_deadline{10};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in, and that
// has to be the test itself.
#define ASSERT_READY(fixture) \
  ASSERT_TRUE((fixture).ready()) << ((fixture).process ? (fixture).process->transcript() : std::string("not started"))

// Runs one test body on an io_context of its own, under the deadline.
void run(const std::function<asio::awaitable<void>()>& body) {
  // A body must use EXPECT and co_return: the ASSERT macros contain a plain return, which a
  // coroutine cannot have.
  asio::io_context io;
  bool finished = false;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await rt::with_timeout(test_deadline, body());
        // The result is empty when the deadline passed first, so `finished` stays false and the
        // check at the end fails the test.
        finished = result.has_value();
      },
      asio::use_future);
  io.run();
  // io.run() has returned by now, so this does not wait for the body; it rethrows an exception
  // that escaped from it.
  done.get();
  EXPECT_TRUE(finished) << "the test body did not finish within " << test_deadline.count() << " s";
}

// The case tables fill this by position. The first two fields have the same type, so swapping them
// would still compile and silently change what each row means.
struct Target {
  std::string relay_url;
  std::string ca_file;
  std::optional<std::string> proxy_url;
  std::optional<std::string> token;
};

relay::RelayClientBuilder builder_for(const Target& target, const zevo::SecretKey& key) {
  // The parsed URL is dereferenced unchecked, so relay_url must be valid. The tests assert that a
  // fixture is ready before they build a Target from its URL.
  relay::RelayClientBuilder builder(*zevo::RelayUrl::parse(target.relay_url), key);
  // An empty ca_file becomes "none given" instead of a path that is empty.
  builder.tls = relay::TlsClientConfig{target.ca_file.empty() ? std::nullopt : std::optional(target.ca_file)};
  if (target.proxy_url) builder.proxy_url = boost::urls::url(*target.proxy_url);
  builder.access_token = target.token;
  return builder;
}

// One connect under the relay transport's own bound; an Elapsed becomes a failed test.
asio::awaitable<std::expected<Client, relay::ConnectError>> connect(const Target& target, const zevo::SecretKey& key) {
  // The builder is a named local, so it lives in the coroutine frame for as long as the connect
  // runs. `target` and `key` are references: a temporary key is fine inside the caller's co_await
  // expression, but not with an awaitable that is stored and awaited later.
  const relay::RelayClientBuilder builder = builder_for(target, key);
  auto bounded = co_await rt::with_timeout(connect_deadline, relay::connect_relay_client(builder));
  if (!bounded) {
    ADD_FAILURE() << "connect to " << target.relay_url << " did not end within " << connect_deadline.count() << " s";
    // This error only fills the return type. The test has already failed above, so its kind says
    // nothing about the hang.
    co_return std::unexpected(relay::ConnectError::no_local_addr());
  }
  co_return std::move(*bounded);
}

// One connected client per key, in order; none (with the failure reported) when any connect fails.
asio::awaitable<std::optional<std::vector<Client>>> connect_all(const Target& target,
                                                                std::vector<zevo::SecretKey> keys) {
  std::vector<Client> clients;
  // The connects run one after another, never side by side, so a later index is also a later
  // connection; SameEndpointIdConnectedTwice depends on that. On a failure the clients connected
  // so far are destroyed with the vector.
  for (const zevo::SecretKey& key : keys) {
    auto client = co_await connect(target, key);
    if (!client) {
      ADD_FAILURE() << "connect failed: " << client.error().to_string();
      co_return std::nullopt;
    }
    clients.push_back(std::move(*client));
  }
  co_return clients;
}

asio::awaitable<Received> next_message(relay::RelayClient& client) {
  // A timeout gives the same empty value as an end of the stream. The failure recorded here is
  // what tells the two apart.
  auto bounded = co_await rt::with_timeout(std::chrono::seconds(15), client.recv());
  if (!bounded) {
    ADD_FAILURE() << "no relay message within 15 s";
    co_return std::nullopt;
  }
  co_return std::move(*bounded);
}

relay::SendDatagrams datagram_to(const zevo::PublicKey& destination, std::string_view text) {
  return relay::SendDatagrams{destination, {std::nullopt, std::nullopt, relay::Bytes::copy_from(text)}};
}

// The contents of a received datagram message, or a description of what came instead.
std::string contents_of(const Received& received) {
  if (!received) return "<end of stream>";
  if (!*received) return "<error " + received->error().to_string() + ">";
  // The first star opens the optional, the second the expected, and get_if takes the address of
  // the variant inside. The two checks above must come first.
  const auto* datagrams = std::get_if<relay::ReceivedDatagrams>(&**received);
  if (datagrams == nullptr) return "<" + relay::debug(**received) + ">";
  const auto view = datagrams->datagrams.contents.view();
  return std::string(view.begin(), view.end());
}

// Two clients of one relay exchange datagrams both ways by endpoint id. `target` and the
// process must outlive the coroutine; the text is taken by value.
asio::awaitable<void> exchange(const Target& target, FixtureProcess& relay_process, std::string expected_via,
                               relay::RelayProtocolVersion expected_version) {
  // New keys for each call matter: a relay shared by several cases keeps all its lines, and a
  // reused id could match a line from an earlier case.
  const zevo::SecretKey key_a = zevo::SecretKey::generate();
  const zevo::SecretKey key_b = zevo::SecretKey::generate();
  std::vector<zevo::SecretKey> keys{key_a, key_b};  // named: no braced temporary inside co_await (g++ 12)
  auto clients = co_await connect_all(target, keys);
  if (!clients) co_return;
  Client& a = (*clients)[0];
  Client& b = (*clients)[1];
  EXPECT_EQ(a->protocol_version(), expected_version);
  for (const zevo::SecretKey* key : {&key_a, &key_b}) {
    EXPECT_TRUE(
        relay_process.wait_for_text("authenticated id=" + key->public_key().fmt_short() + " via=" + expected_via))
        << relay_process.transcript();
  }
  EXPECT_TRUE(co_await a->send(datagram_to(key_b.public_key(), "from a")));
  auto at_b = co_await next_message(*b);
  EXPECT_EQ(contents_of(at_b), "from a");
  // EXPECT_EQ does not stop the body, so an empty or failed result has to be ruled out again
  // before it is dereferenced.
  if (at_b && *at_b) {
    const auto* datagrams = std::get_if<relay::ReceivedDatagrams>(&**at_b);
    if (datagrams != nullptr) {
      EXPECT_EQ(datagrams->remote_endpoint_id, key_a.public_key());
    }
  }
  // Two queued messages and one flush arrive as two messages, in order.
  EXPECT_TRUE(b->send_client_message(datagram_to(key_a.public_key(), "first")));
  EXPECT_TRUE(b->send_client_message(datagram_to(key_a.public_key(), "second")));
  EXPECT_TRUE(co_await b->flush());
  EXPECT_EQ(contents_of(co_await next_message(*a)), "first");
  EXPECT_EQ(contents_of(co_await next_message(*a)), "second");
  EXPECT_TRUE(co_await a->close());
  EXPECT_TRUE(co_await b->close());
  // The key-export header goes only over TLS, and no token means no authorization header.
  for (const std::string& line : relay_process.lines()) {
    // This goes over all upgrades the process has seen, not just the two made here. Whoever shares
    // a relay between calls must therefore keep to one URL scheme and send no token.
    if (!line.starts_with("EVENT upgrade ")) continue;
    const bool tls = target.relay_url.starts_with("https://");
    // Over wss the absent mark must be missing, so the comparison is true == true; over ws it must
    // be there, so it is false == false.
    EXPECT_EQ(line.find("key_export=absent") == std::string::npos, tls) << line;
    EXPECT_NE(line.find("authorization=absent"), std::string::npos) << line;
  }
}

TEST(RelayClientE2E, TwoClientsExchangeDatagramsOverEveryPath) {
  // Declared first and so destroyed last, after the processes that were given this folder have
  // ended.
  TempDir certs;
  RelayFixture plain({});
  // Each fixture constructor waits for READY, so this relay is up and has its certificates before
  // the next TLS fixture opens the same folder.
  RelayFixture tls({"--tls"}, certs.path());
  ProxyFixture proxy({});
  ProxyFixture tls_proxy({"--tls", "--cert-dir", certs.path().string()});
  TinyproxyFixture tinyproxy;
  ASSERT_READY(plain);
  ASSERT_READY(tls);
  ASSERT_READY(proxy);
  ASSERT_READY(tls_proxy);
  ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.why_not;
  struct Case {
    const char* name;
    RelayFixture* relay_fixture;
    std::optional<std::string> proxy_url;
    const char* via;
  };
  RelayFixture ipv6({"--tls", "--listen", "[::1]:0"}, certs.path());
  ASSERT_READY(ipv6);
  // The size must equal the number of rows: a spare element would have a null name and a null
  // relay_fixture, which the loop dereferences. The last column follows from the transport: wss
  // rows can prove the key by the key-export header, ws rows have no TLS session to export from
  // and get a challenge.
  const std::array<Case, 8> cases{{
      {"ws direct", &plain, std::nullopt, "challenge"},
      {"wss to an IPv6 literal", &ipv6, std::nullopt, "header"},
      {"wss direct", &tls, std::nullopt, "header"},
      {"ws through the proxy fixture", &plain, proxy.proxy_url, "challenge"},
      {"wss through the proxy fixture", &tls, proxy.proxy_url, "header"},
      {"wss through a TLS proxy (TLS inside TLS)", &tls, tls_proxy.proxy_url, "header"},
      {"ws through tinyproxy", &plain, tinyproxy.proxy_url, "challenge"},
      {"wss through tinyproxy", &tls, tinyproxy.proxy_url, "header"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One CA file does for all rows, because both TLS relays and the TLS proxy were started with
    // the same certificate folder.
    const Target target{c.relay_fixture->relay_url, tls.ca_file, c.proxy_url, std::nullopt};
    // run blocks until the coroutine has ended, so the references to `target` and `c` stay valid
    // throughout.
    run([&]() { return exchange(target, *c.relay_fixture->process, c.via, relay::RelayProtocolVersion::V2); });
  }
  // The relays can also be reached directly, so a successful exchange does not show that a proxy
  // was used. The lines these two proxies print do.
  EXPECT_TRUE(proxy.process->wait_for_text("host=127.0.0.1 proxy_connection=Keep-Alive proxy_authorization=absent"))
      << proxy.process->transcript();
  EXPECT_TRUE(tls_proxy.process->wait_for_text("connect method=CONNECT"));
}

// Starts a relay of its own for each way of authenticating and checks both the version agreed on
// and the way the relay reports. The row "challenge although the header was sent" shows that a
// client which has already sent the header must still answer a challenge.
TEST(RelayClientE2E, VersionsAndWaysOfAuthenticating) {
  TempDir certs;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool tls;
    const char* via;
    relay::RelayProtocolVersion version;
  };
  const std::array<Case, 5> cases{{
      {"v1 over ws", {"--version", "v1"}, false, "challenge", relay::RelayProtocolVersion::V1},
      {"v1 over wss", {"--version", "v1"}, true, "header", relay::RelayProtocolVersion::V1},
      {"challenge although the header was sent",
       {"--auth", "challenge"},
       true,
       "challenge",
       relay::RelayProtocolVersion::V2},
      {"relay confirms at once over ws", {"--auth", "confirm"}, false, "none", relay::RelayProtocolVersion::V2},
      {"text and pings between the frames",
       {"--fault", "interleave"},
       false,
       "challenge",
       relay::RelayProtocolVersion::V2},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.flags;
    if (c.tls) flags.push_back("--tls");
    // An empty path makes RelayFixture leave out --cert-dir, so the ws rows start without
    // certificates.
    RelayFixture fixture(flags, c.tls ? certs.path() : std::filesystem::path{});
    ASSERT_READY(fixture);
    const Target target{fixture.relay_url, fixture.ca_file, std::nullopt, std::nullopt};
    // The string_view makes this compare text, not pointers. Such a row never reaches exchange, so
    // its version column is not checked.
    if (std::string_view(c.via) == "none") {
      // The relay does not know who this is and relays nothing to it; the connect must still succeed.
      run([&]() -> asio::awaitable<void> {
        auto client = co_await connect(target, zevo::SecretKey::generate());
        EXPECT_TRUE(client) << (client ? "" : client.error().to_string());
        EXPECT_TRUE(fixture.process->wait_for_text("authenticated id=unknown via=none"));
      });
      continue;
    }
    run([&]() { return exchange(target, *fixture.process, c.via, c.version); });
  }
}

// Faults that a client must survive: it connects all the same.
TEST(RelayClientE2E, OddButValidAnswersAreAccepted) {
  TempDir certs;
  // When the first frame comes in the same write as the 101 answer, the client may read both at
  // once. It has to keep the bytes behind the HTTP head, or it would wait for a frame it has
  // already thrown away.
  RelayFixture first_frame({"--fault", "frame-with-101"});
  // Over TLS the header alone could settle the authentication, so --auth challenge makes the relay
  // open with a challenge here as well.
  RelayFixture first_frame_tls({"--fault", "frame-with-101", "--auth", "challenge", "--tls"}, certs.path());
  RelayFixture token({"--tls", "--require-token", "token-1\x80\xff"}, certs.path());
  RelayFixture plain({});
  ProxyFixture proxy_204({"--status", "204"});
  ProxyFixture proxy_auth({"--require-auth", "user:p@ss"});
  ProxyFixture proxy_user_only({"--require-auth", "user:"});
  ProxyFixture proxy_password_only({});
  ASSERT_READY(first_frame);
  ASSERT_READY(first_frame_tls);
  ASSERT_READY(token);
  ASSERT_READY(plain);
  ASSERT_READY(proxy_204);
  ASSERT_READY(proxy_auth);
  ASSERT_READY(proxy_user_only);
  ASSERT_READY(proxy_password_only);
  const auto with_userinfo = [](const std::string& proxy_url, const std::string& userinfo) {
    return "http://" + userinfo + "@" + proxy_url.substr(std::string_view("http://").size());
  };
  struct Case {
    const char* name;
    Target target;
  };
  const std::array<Case, 7> cases{{
      {"first frame in the 101's write", {first_frame.relay_url, "", std::nullopt, std::nullopt}},
      {"first frame in the 101's write over TLS",
       {first_frame_tls.relay_url, first_frame_tls.ca_file, std::nullopt, std::nullopt}},
      {"access token with high bytes", {token.relay_url, token.ca_file, std::nullopt, std::string("token-1\x80\xff")}},
      {"proxy answers 204", {plain.relay_url, "", proxy_204.proxy_url, std::nullopt}},
      {"proxy with Basic credentials, escaped",
       {plain.relay_url, "", with_userinfo(proxy_auth.proxy_url, "user:p%40ss"), std::nullopt}},
      {"proxy user without password",
       {plain.relay_url, "", with_userinfo(proxy_user_only.proxy_url, "user"), std::nullopt}},
      {"proxy password without user",
       {plain.relay_url, "", with_userinfo(proxy_password_only.proxy_url, ":secret"), std::nullopt}},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      const zevo::SecretKey key = zevo::SecretKey::generate();
      auto client = co_await connect(c.target, key);
      EXPECT_TRUE(client) << (client ? "" : client.error().to_string());
      // The check above records a failure but goes on, and an error must not be used as a client
      // below.
      if (!client) co_return;
      // The relay knows the client: a datagram to itself comes back.
      EXPECT_TRUE(co_await (*client)->send(datagram_to(key.public_key(), "echo")));
      EXPECT_EQ(contents_of(co_await next_message(**client)), "echo");
    });
  }
  // The lines stay in each process's list, so they can be checked after all the cases have run.
  // These show that the token and the credentials arrived unchanged, which the connect alone would
  // not say for a fixture that asks for none.
  EXPECT_TRUE(token.process->wait_for_text("authorization=match"));
  EXPECT_TRUE(proxy_auth.process->wait_for_text("proxy_authorization=match"));
  EXPECT_TRUE(proxy_user_only.process->wait_for_text("proxy_authorization=match"));
  // An empty user name sends no credentials at all.
  EXPECT_TRUE(proxy_password_only.process->wait_for_text("proxy_authorization=absent"));
}

// Drives one scripted fault per row and compares the error's full text, so a change in the wording
// or nesting of the client's errors shows up here. Faults in the proxy dial, the WebSocket
// upgrade, the version reply and the relay handshake each have their own rows.
TEST(RelayClientE2E, FailedConnectsEndInTheirErrors) {
  TempDir certs;
  struct Case {
    const char* name;
    std::vector<std::string> relay_flags;  // empty with `tls` false and no proxy: a plain relay
    bool tls;
    std::vector<std::string> proxy_flags;  // non-empty: dial through the proxy fixture
    std::optional<std::string> token;
    const char* error;  // the whole chain form, or its start when it ends in "..."
  };
  // A first-frame fault gives the whole frame in hex, with the type byte in front. So 0300 is a
  // denial whose reason is empty and is reported as a denial, while 03 alone has no payload and
  // fails to deserialize.
  const std::array<Case, 19> cases{{
      {"denied with reason",
       {"--deny", "not on the list"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: The relay denied our authentication (not on the list)"},
      {"denied after the header",
       {"--deny", "banned"},
       true,
       {},
       std::nullopt,
       "ConnectError::Handshake: The relay denied our authentication (banned)"},
      {"denied with an empty reason",
       {"--fault", "first-frame:0300"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: The relay denied our authentication ()"},
      {"wrong Sec-WebSocket-Accept", {"--fault", "bad-accept"}, false, {}, std::nullopt, "ConnectError::Websocket..."},
      {"missing Sec-WebSocket-Accept", {"--fault", "no-accept"}, false, {}, std::nullopt, "ConnectError::Websocket..."},
      {"status 200 for the upgrade",
       {"--fault", "upgrade-status:200"},
       false,
       {},
       std::nullopt,
       "ConnectError::Websocket..."},
      {"version in capitals",
       {"--version-reply", "ZEVO-RELAY-V2"},
       false,
       {},
       std::nullopt,
       "Server replied with invalid zevo-relay version header: ZEVO-RELAY-V2"},
      {"offered list sent back",
       {"--version-reply", "zevo-relay-v2, zevo-relay-v1"},
       false,
       {},
       std::nullopt,
       "Server replied with invalid zevo-relay version header: zevo-relay-v2, zevo-relay-v1"},
      {"no version header",
       {"--no-version-reply"},
       false,
       {},
       std::nullopt,
       "Server replied with invalid zevo-relay version header: <empty>"},
      {"closed before confirming",
       {"--fault", "close-before-confirm"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: Handshake stream ended prematurely"},
      {"ClientAuth as the first frame",
       {"--fault", "first-frame:01"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: Unexpected tag, got ClientAuth, but expected one of [ServerChallenge, "
       "ServerConfirmsAuth, ServerDeniesAuth]"},
      {"unknown frame type first",
       {"--fault", "first-frame:0e"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: Error::FrameTypeError..."},
      {"short challenge",
       {"--fault", "first-frame:00000102030405060708090a0b0c0d0e"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: Handshake failed while deserializing ServerChallenge frame..."},
      {"empty denial",
       {"--fault", "first-frame:03"},
       false,
       {},
       std::nullopt,
       "ConnectError::Handshake: Handshake failed while deserializing ServerDeniesAuth frame..."},
      {"wrong access token",
       {"--require-token", "right"},
       true,
       {},
       std::string("wrong"),
       "ConnectError::Websocket..."},
      {"proxy wants credentials",
       {},
       false,
       {"--require-auth", "user:pass"},
       std::nullopt,
       "ConnectError::Dial: Failed proxy connection: 407 Proxy Authentication Required"},
      {"proxy closes without answer",
       {},
       false,
       {"--close-without-answer"},
       std::nullopt,
       "ConnectError::Dial: failed to establish proxy connection..."},
      {"proxy answers no HTTP",
       {},
       false,
       {"--garbage-answer"},
       std::nullopt,
       "ConnectError::Dial: failed to establish proxy connection..."},
      // The bytes behind the proxy's head reach the upgrade, which then cannot parse the answer.
      {"proxy bytes after its head are not dropped",
       {},
       false,
       {"--extra-bytes", "78797a0d0a"},
       std::nullopt,
       "ConnectError::Websocket..."},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.relay_flags;
    if (c.tls) flags.push_back("--tls");
    // The flags hold for the life of the process, so every row needs a relay of its own. Rows
    // about the proxy get a plain relay without faults.
    RelayFixture fixture(flags, c.tls ? certs.path() : std::filesystem::path{});
    ASSERT_READY(fixture);
    // Optional, because constructing a ProxyFixture starts a process. It is declared after the
    // relay and so ends before it in each round.
    std::optional<ProxyFixture> proxy;
    if (!c.proxy_flags.empty()) {
      proxy.emplace(c.proxy_flags);
      ASSERT_READY(*proxy);
    }
    const Target target{fixture.relay_url, fixture.ca_file, proxy ? std::optional(proxy->proxy_url) : std::nullopt,
                        c.token};
    run([&]() -> asio::awaitable<void> {
      auto client = co_await connect(target, zevo::SecretKey::generate());
      if (client) {
        ADD_FAILURE() << "connected, expected: " << c.error;
        // Without an error there is no text to compare, and calling error() on a connected result
        // would be undefined.
        co_return;
      }
      const std::string text = client.error().to_string();
      std::string_view expected = c.error;
      // "ConnectError::Websocket..." loses its three dots and must then be the start of the text.
      // An entry without dots, such as the 407 one, has to match to the last character.
      if (expected.ends_with("...")) {
        expected.remove_suffix(3);
        EXPECT_TRUE(text.starts_with(expected)) << text;
      } else {
        EXPECT_EQ(text, expected);
      }
    });
  }
}

// Covers a relay whose certificate the client has no reason to trust and a port where nothing
// listens. Both have to come back as errors from connect, without waiting for the deadline.
TEST(RelayClientE2E, UntrustedOrUnreachableRelays) {
  TempDir certs;
  RelayFixture tls({"--tls"}, certs.path());
  ASSERT_READY(tls);
  // The probe has closed its acceptor by the time this returns, so a connect to the port is
  // refused as long as no other process takes it in between.
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  struct Case {
    const char* name;
    Target target;
    const char* error_start;
  };
  // The first row leaves out the CA file although the relay has one, so the client is not told of
  // the test authority and must reject the certificate.
  const std::array<Case, 2> cases{{
      {"certificate of an unknown CA", {tls.relay_url, "", std::nullopt, std::nullopt}, "tls connection failed: "},
      {"nobody listening", {closed_port, "", std::nullopt, std::nullopt}, "ConnectError::Dial: DialError::Io"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await connect(c.target, zevo::SecretKey::generate());
      // Recorded as a failure without leaving the body, so the error is read only after the check
      // that follows.
      EXPECT_FALSE(client);
      if (!client) {
        EXPECT_TRUE(client.error().to_string().starts_with(c.error_start)) << client.error().to_string();
      }
    });
  }
}

// What the relay sends after the confirmation reaches the client's receiving side as the
// version allows; a bad frame is one error and the stream reads on.
TEST(RelayClientE2E, RelayMessagesAfterTheHandshake) {
  struct Expected {
    const char* what;  // "msg:<debug form>", "protocol:<error chain>", "stream_error", "end"
  };
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> expected;
  };
  // Each --after-auth flag is one action of the relay, in order, but not each gives an entry on
  // the right. In the version 2 row ten actions give eight entries, because the text message and
  // the WebSocket ping must not surface at all. The two versions mirror each other: health is a
  // message in version 1 and a protocol error in version 2, and status the other way round.
  const std::array<Case, 4> cases{{
      {"version 1",
       {"--version", "v1", "--after-auth", "health:bad day", "--after-auth", "status:0", "--after-auth", "ping",
        "--after-auth", "close"},
       {"msg:Health { problem: \"bad day\" }",
        "protocol:RecvError::Protocol: Received a frame not allowed in this protocol version.", "msg:Ping(...", "end"}},
      // Closed rather than dropped at the end: a drop with the client's bytes still unread resets the connection,
      // and on a loaded machine the reset can overtake the frames sent before it.
      {"version 2",
       {"--after-auth", "health:bad day", "--after-auth",          "status:2",     "--after-auth",
        "status:7",     "--after-auth",   "restarting:1000:60000", "--after-auth", "text:skip me",
        "--after-auth", "ws-ping",        "--after-auth",          "raw:14",       "--after-auth",
        "raw:04",       "--after-auth",   "oversize-frame",        "--after-auth", "close"},
       {"protocol:RecvError::Protocol: Received a frame not allowed in this protocol version.",
        "msg:Status(RateLimited)", "msg:Status(Unknown(7))", "msg:Restarting {...",
        "protocol:RecvError::Protocol: Error::FrameTypeError...",
        "protocol:RecvError::Protocol: Invalid frame type: ClientToRelayDatagram",
        "protocol:RecvError::Protocol: Frame is too large, has 65537 bytes", "end_or_error"}},
      {"oversize WebSocket message", {"--after-auth", "oversize-message"}, {"stream_error"}},
      {"text and pings between frames",
       {"--fault", "interleave", "--after-auth", "status:0", "--after-auth", "close"},
       {"msg:Status(Healthy)", "end"}},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture fixture(c.flags);
    ASSERT_READY(fixture);
    const Target target{fixture.relay_url, "", std::nullopt, std::nullopt};
    run([&]() -> asio::awaitable<void> {
      auto client = co_await connect(target, zevo::SecretKey::generate());
      if (!client) {
        ADD_FAILURE() << client.error().to_string();
        co_return;
      }
      for (const std::string& expected : c.expected) {
        SCOPED_TRACE(expected);
        // One receive per expected entry. If the client let a skipped message through, all later
        // entries would be compared with the wrong one and fail.
        const Received got = co_await next_message(**client);
        std::string seen;
        if (!got) {
          // A timeout ends up here too, but next_message has then already failed the test.
          seen = "end";
        } else if (!*got) {
          // Protocol errors keep their text, because the stream goes on after them and each has to
          // be told from the next. Any other kind means that the connection is finished, so one
          // word is enough.
          seen = got->error().kind() == relay::RecvError::Kind::Protocol ? "protocol:" + got->error().to_string()
                                                                         : "stream_error";
        } else {
          seen = "msg:" + relay::debug(**got);
        }
        // The connection may close cleanly or be reset at this point, depending on timing, so both
        // count.
        if (expected == "end_or_error") {
          EXPECT_TRUE(seen == "end" || seen == "stream_error") << seen;
          break;
        }
        if (expected.ends_with("...")) {
          EXPECT_TRUE(seen.starts_with(expected.substr(0, expected.size() - 3))) << seen;
        } else {
          EXPECT_EQ(seen, expected);
        }
        // Nothing more can be read after either of these. If it came too early, the comparison
        // above has already failed, and the remaining entries are dropped.
        if (seen == "end" || seen == "stream_error") break;
      }
    });
  }
}

// A second connection with the same endpoint id takes over: the first hears so, in the form its
// version allows, and the datagrams go to the newer one.
TEST(RelayClientE2E, SameEndpointIdConnectedTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* first_hears;
  };
  // RelayMessagesAfterTheHandshake shows that a status frame is not allowed in version 1, which is
  // why that row expects the news as a health text.
  const std::array<Case, 2> cases{{
      {"version 2", {}, "Status(SameEndpointIdConnected)"},
      {"version 1",
       {"--version", "v1"},
       "Health { problem: \"Another endpoint connected with the same endpoint id\" }"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture fixture(c.flags);
    ASSERT_READY(fixture);
    const Target target{fixture.relay_url, "", std::nullopt, std::nullopt};
    run([&]() -> asio::awaitable<void> {
      const zevo::SecretKey key = zevo::SecretKey::generate();
      const zevo::SecretKey sender_key = zevo::SecretKey::generate();
      // The same key twice makes the second connect take over from the first. The sender has a key
      // of its own, so it does not disturb the pair.
      std::vector<zevo::SecretKey> keys{key, key, sender_key};  // named: no braced temporary inside co_await (g++ 12)
      auto clients = co_await connect_all(target, keys);
      if (!clients) co_return;
      Client& older = (*clients)[0];
      Client& newer = (*clients)[1];
      Client& sender = (*clients)[2];
      // Reading on the older client first shows that the takeover has happened before the datagram
      // is sent.
      const Received told = co_await next_message(*older);
      // The checks run from left to right, so nothing empty is dereferenced, and contents_of
      // describes whatever came instead.
      EXPECT_TRUE(told && *told && relay::debug(**told) == c.first_hears) << contents_of(told);
      EXPECT_TRUE(co_await sender->send(datagram_to(key.public_key(), "to the newer")));
      EXPECT_EQ(contents_of(co_await next_message(*newer)), "to the newer");
    });
  }
}

// A connect that its caller abandons closes what it opened: the relay sees the connection end.
TEST(RelayClientE2E, AbandonedConnectLeavesNoSocket) {
  TempDir certs;
  // These relays never answer, so the connects below can end only by being abandoned.
  RelayFixture plain({"--fault", "silent"});
  RelayFixture tls({"--fault", "silent", "--tls"}, certs.path());
  ProxyFixture proxy({});
  ASSERT_READY(plain);
  ASSERT_READY(tls);
  ASSERT_READY(proxy);
  struct Case {
    const char* name;
    RelayFixture* relay_fixture;
    std::optional<std::string> proxy_url;
  };
  const std::array<Case, 3> cases{{
      {"ws", &plain, std::nullopt},
      {"wss", &tls, std::nullopt},
      {"ws through the proxy", &plain, proxy.proxy_url},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of lines before this case. `plain` serves two of the rows, so without it the line
    // from the first ws case would also satisfy the proxy case.
    const std::size_t closed_before = c.relay_fixture->process->lines().size();
    const Target target{c.relay_fixture->relay_url, tls.ca_file, c.proxy_url, std::nullopt};
    run([&]() -> asio::awaitable<void> {
      const relay::RelayClientBuilder builder = builder_for(target, zevo::SecretKey::generate());
      // Half a second is enough to get as far as waiting for the silent relay over loopback, and
      // far below the 40 seconds that run allows.
      auto bounded = co_await rt::with_timeout(std::chrono::milliseconds(500), relay::connect_relay_client(builder));
      // The stop either ends the connect at once or makes it return its error; never a client.
      EXPECT_FALSE(bounded && *bounded) << "a relay that never answers cannot be connected";
    });
    EXPECT_TRUE(c.relay_fixture->process->wait_for([&, seen = std::size_t{0}](const std::string& line) mutable {
      return ++seen > closed_before && line.find("silent_peer_closed") != std::string::npos;
    })) << c.relay_fixture->process->transcript();
  }
}

// Every connect makes a full TLS handshake, even to the same relay from the same builder.
TEST(RelayClientE2E, TlsSessionsAreNotResumedAcrossConnects) {
  TempDir certs;
  RelayFixture tls({"--tls"}, certs.path());
  ASSERT_READY(tls);
  const Target target{tls.relay_url, tls.ca_file, std::nullopt, std::nullopt};
  run([&]() -> asio::awaitable<void> {
    // One builder for both rounds, so anything it kept from the first connect could be used by the
    // second.
    const relay::RelayClientBuilder builder = builder_for(target, zevo::SecretKey::generate());
    for (int round = 0; round < 2; ++round) {
      auto bounded = co_await rt::with_timeout(connect_deadline, relay::connect_relay_client(builder));
      EXPECT_TRUE(bounded && *bounded);
      if (bounded && *bounded) {
        // Closed before the next round, so the two connections follow each other, the order in
        // which a session could be resumed.
        EXPECT_TRUE(co_await (**bounded)->close());
      }
    }
  });
  // The lines are read on another thread: wait for both before looking at them.
  EXPECT_TRUE(tls.process->wait_for(
      [seen = 0](const std::string& line) mutable { return line.starts_with("EVENT upgrade ") && ++seen == 2; }));
  // The wait above proves only that there were two upgrades. Counting again also fails the test if
  // a third has been read by now, and checks the TLS mark of each.
  int upgrades = 0;
  for (const std::string& line : tls.process->lines()) {
    if (!line.starts_with("EVENT upgrade ")) continue;
    ++upgrades;
    EXPECT_NE(line.find("tls=new"), std::string::npos) << line;
  }
  EXPECT_EQ(upgrades, 2);
}

TEST(RelayClientE2E, GoneEndpointsAndUnansweredPings) {
  // The fault concerns pings alone, so the datagrams and notices in the first two parts work as
  // usual.
  RelayFixture fixture({"--fault", "no-pong"});
  ASSERT_READY(fixture);
  const Target target{fixture.relay_url, "", std::nullopt, std::nullopt};
  run([&]() -> asio::awaitable<void> {
    const zevo::SecretKey key_a = zevo::SecretKey::generate();
    const zevo::SecretKey key_b = zevo::SecretKey::generate();
    std::vector<zevo::SecretKey> keys{key_a, key_b};  // named: no braced temporary inside co_await (g++ 12)
    auto clients = co_await connect_all(target, keys);
    if (!clients) co_return;
    Client& a = (*clients)[0];
    Client& b = (*clients)[1];
    // To an endpoint that is not there.
    const zevo::PublicKey nobody = zevo::SecretKey::generate().public_key();
    EXPECT_TRUE(co_await a->send(datagram_to(nobody, "anyone?")));
    Received got = co_await next_message(*a);
    // Comparing the whole message checks both its type and that it names the endpoint that was
    // written to.
    EXPECT_TRUE(got && *got && **got == relay::RelayToClientMsg(relay::EndpointGone{nobody})) << contents_of(got);
    // To B, which then leaves.
    EXPECT_TRUE(co_await a->send(datagram_to(key_b.public_key(), "hi")));
    // Waits until B has the datagram before closing it; otherwise B could be gone before the relay
    // delivers, which is the case already tested above.
    EXPECT_EQ(contents_of(co_await next_message(*b)), "hi");
    EXPECT_TRUE(co_await b->close());
    // A sends nothing between B's close and this read, so the notice has to come from the relay
    // unprompted.
    got = co_await next_message(*a);
    EXPECT_TRUE(got && *got && **got == relay::RelayToClientMsg(relay::EndpointGone{key_b.public_key()}))
        << contents_of(got);
    // A ping the relay leaves unanswered: the datagram sent after it is the next message.
    EXPECT_TRUE(co_await a->send(relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_TRUE(co_await a->send(datagram_to(key_a.public_key(), "after the ping")));
    // A pong would have been sent before the datagram and would show up here as its debug text, so
    // getting "after the ping" means that none came.
    EXPECT_EQ(contents_of(co_await next_message(*a)), "after the ping");
    // The relay's own line proves that the ping reached it and was left unanswered, not lost on
    // the way.
    EXPECT_TRUE(fixture.process->wait_for_text("answered=false"));
  });
}

}  // namespace
}  // namespace quorvel::testing
