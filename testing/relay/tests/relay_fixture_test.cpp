// The relay and proxy fixtures checked with a bare WebSocket client: what the relay client's
// end-to-end tests rely on them to do, byte for byte.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "testing/relay/tests/fixtures.hpp"
#include "testing/relay/tests/raw_relay_client.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo-relay/src/protos/common.hpp"
#include "zevo-relay/src/protos/handshake.hpp"
#include "zevo-relay/src/protos/relay.hpp"

namespace quorvel::testing {
namespace {

namespace relay = zevo::relay;
using Frame = RawRelayClient::Frame;

// An empty frame yields 0xff, so the first byte is not read from a vector that has none, and a
// type check on such a frame fails as a normal mismatch.
std::uint8_t type_of(const Frame& frame) { return frame.empty() ? 0xff : frame[0]; }
std::uint8_t type_byte(relay::FrameType type) { return static_cast<std::uint8_t>(type); }

// Builds a plain datagram frame. The two empty options are the ECN codepoint and the segment size,
// in that order. The encoder's result is dereferenced without a check, so the text must be
// something that encodes.
Frame datagram_to(const zevo::PublicKey& destination, std::string_view text) {
  return *relay::encode_client_message(
      relay::SendDatagrams{destination, {std::nullopt, std::nullopt, relay::Bytes::copy_from(text)}});
}

// Writes `request` and returns what one read then gives (empty on failure): bytes that left
// the other side in one write arrive together on loopback.
std::string send_and_read_once(int fd, const std::string& request) {
  // A short write counts as failure, just like an error. The size is cast to the signed type so
  // that a return of -1 compares correctly.
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return {};
  pollfd readable{fd, POLLIN, 0};
  // Waits up to 15 seconds. A timeout gives 0 and an error gives -1, and both end in the empty
  // string.
  if (::poll(&readable, 1, 15000) != 1) return {};
  std::string got(4096, '\0');
  // Exactly one read and no loop: collecting more would hide whether the bytes came together,
  // which is what the callers want to know. At most 4096 bytes are returned.
  const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
  // Both a closed connection (0) and an error (-1) shrink the buffer to nothing, which callers see
  // as failure.
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return got;
}

// A macro rather than a function, because ASSERT_TRUE returns from the function it is expanded in
// and so has to end the test itself. The process pointer is tested first since it can be null when
// nothing was started; otherwise the transcript explains the failure. The argument is evaluated
// several times, so pass a plain variable.
#define ASSERT_READY(fixture) \
  ASSERT_TRUE((fixture).ready()) << ((fixture).process ? (fixture).process->transcript() : std::string("not started"))

// Starts a fresh relay for each table row, since the flags are fixed at launch, then sends one GET
// and compares status, challenge answer and body length.
TEST(RelayFixtureHttp, PingAndCaptivePortalAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* target;
    bool send_challenge;
    unsigned status;
    const char* response_header;  // nullptr: must be absent
    std::size_t body_size;
  };
  // The number after --ping-body is the body length: 20000 gives 20000 bytes, while the default is
  // 4. The 503 row also carries a query, which must not change the path that is matched. The
  // portal rows each spoil one thing: the login page keeps the right header but has status 200 and
  // a 39-byte body, and the wrong-case row changes nothing but the letter case of the value.
  const std::array<Case, 8> cases{{
      {"ping", {}, "/ping", false, 200, nullptr, 4},
      {"ping status and large body", {"--ping-status", "204", "--ping-body", "0"}, "/ping", false, 204, nullptr, 0},
      {"ping 503", {"--ping-status", "503", "--ping-body", "20000"}, "/ping?x=1", false, 503, nullptr, 20000},
      {"portal correct", {}, "/generate_204", true, 204, "response ts_127.0.0.1", 0},
      {"portal without challenge", {}, "/generate_204", false, 204, nullptr, 0},
      {"portal without header", {"--portal", "no-header"}, "/generate_204", true, 204, nullptr, 0},
      {"portal login page", {"--portal", "status-200"}, "/generate_204", true, 200, "response ts_127.0.0.1", 39},
      {"portal wrong case", {"--portal", "wrong-case"}, "/generate_204", true, 204, "RESPONSE ts_127.0.0.1", 0},
  }};
  for (const Case& c : cases) {
    // Adds the row's name to failure messages. A failed ASSERT leaves the whole test, so later
    // rows do not run after it.
    SCOPED_TRACE(c.name);
    RelayFixture fixture(c.flags);
    ASSERT_READY(fixture);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.send_challenge) headers.emplace_back("X-Zevo-Challenge", "ts_127.0.0.1");
    auto response = http_get(fixture.relay_url, c.target, headers);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->result_int(), c.status);
    // Beast looks up field names without regard to case, but the value below is compared exactly,
    // which is how the wrong-case row can be told from the correct one.
    const auto header = response->find("x-zevo-response");
    if (c.response_header == nullptr) {
      EXPECT_EQ(header, response->end());
    } else {
      // Must stop here on a missing header, since the next line dereferences the iterator.
      ASSERT_NE(header, response->end());
      EXPECT_EQ(header->value(), c.response_header);
    }
    EXPECT_EQ(response->body().size(), c.body_size);
  }
  // The loop's relays are gone by now, so the two requests outside the table get one of their own
  // with default behaviour.
  RelayFixture fixture({});
  ASSERT_READY(fixture);
  auto missing = http_get(fixture.relay_url, "/nothing", {});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->result_int(), 404);
  // The absolute form, as clients send it to a forwarding proxy that passes it on.
  auto absolute = http_get(fixture.relay_url, fixture.relay_url + "/generate_204?x=1", {{"X-Zevo-Challenge", "ts_a"}});
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(absolute->result_int(), 204);
  ASSERT_NE(absolute->find("x-zevo-response"), absolute->end());
  // The answer is built from the challenge that was sent: ts_a comes back as "response ts_a", so
  // it is not a fixed string.
  EXPECT_EQ(absolute->find("x-zevo-response")->value(), "response ts_a");
}

TEST(RelayFixtureHttp, TlsRelayAlsoServesPlainHttpListener) {
  // Declared before the fixture so that it is destroyed after it: the relay uses this directory
  // while it runs.
  TempDir certs;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real address is
  // then taken from http_url.
  RelayFixture fixture({"--tls", "--http-listen", "127.0.0.1:0"}, certs.path());
  ASSERT_READY(fixture);
  ASSERT_TRUE(fixture.relay_url.starts_with("https://"));
  // Checked before use, so that the TLS request below really runs with the test CA.
  ASSERT_FALSE(fixture.ca_file.empty());
  auto over_tls = http_get(fixture.relay_url, "/ping", {}, fixture.ca_file);
  ASSERT_TRUE(over_tls) << over_tls.error();
  EXPECT_EQ(over_tls->result_int(), 200);
  auto plain = http_get(fixture.http_url, "/generate_204", {{"X-Zevo-Challenge", "ts_127.0.0.1"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->result_int(), 204);
  // Without the test CA the certificate is not trusted.
  EXPECT_FALSE(http_get(fixture.relay_url, "/ping", {}, "/nonexistent-ca.pem"));
}

// Follows two clients through one relay: handshake, delivery, an absent destination, ping, and one
// side leaving. The steps share the connections, and frames are read in the order they arrive, so
// each step has to read what it caused before the next one starts.
TEST(RelayFixtureRelay, ChallengeAuthRelaysByEndpointIdAndReportsGoneEndpoints) {
  RelayFixture fixture({});
  ASSERT_READY(fixture);
  RawRelayClient a(fixture.relay_url, "", zevo::SecretKey::generate());
  // Held by pointer so that the test can drop this connection midway while the other stays open.
  auto b = std::make_unique<RawRelayClient>(fixture.relay_url, "", zevo::SecretKey::generate());
  for (RawRelayClient* client : {&a, b.get()}) {
    const auto upgraded = client->upgrade();
    ASSERT_TRUE(upgraded.error.empty()) << upgraded.error;
    EXPECT_EQ(upgraded.response[boost::beast::http::field::sec_websocket_protocol], "zevo-relay-v2");
    auto verdict = client->authenticate();
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(type_of(*verdict), type_byte(relay::FrameType::ServerConfirmsAuth));
  }
  // The log is waited for rather than looked at once, because it comes from another process and
  // may trail the frame the client has already read.
  ASSERT_TRUE(
      fixture.process->wait_for_text("authenticated id=" + b->key().public_key().fmt_short() + " via=challenge"));

  a.write_frame(datagram_to(b->key().public_key(), "hello b"));
  auto received = b->read_frame();
  ASSERT_TRUE(received) << received.error();
  relay::KeyCache cache;
  auto decoded = relay::decode_relay_message(relay::Bytes(*received), relay::RelayProtocolVersion::V2, cache);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const auto* datagrams = std::get_if<relay::ReceivedDatagrams>(&*decoded);
  ASSERT_NE(datagrams, nullptr);
  // The frame was written with B's key as destination and arrives with A's key as source: the
  // relay swaps the address, so the receiver learns whom to answer.
  EXPECT_EQ(datagrams->remote_endpoint_id, a.key().public_key());
  EXPECT_EQ(datagrams->datagrams.contents, relay::Bytes::copy_from("hello b"));

  // A batch keeps its segment size and ECN codepoint.
  a.write_frame(*relay::encode_client_message(
      relay::SendDatagrams{b->key().public_key(), {relay::EcnCodepoint::Ce, 3, relay::Bytes::copy_from("abcdefg")}}));
  received = b->read_frame();
  ASSERT_TRUE(received) << received.error();
  decoded = relay::decode_relay_message(relay::Bytes(*received), relay::RelayProtocolVersion::V2, cache);
  ASSERT_TRUE(decoded);
  // The pointer has to be fetched again: the earlier one pointed into the value that was just
  // overwritten.
  datagrams = std::get_if<relay::ReceivedDatagrams>(&*decoded);
  ASSERT_NE(datagrams, nullptr);
  // Seven bytes with a segment size of 3 stand for "abc", "def" and a shorter "g". Without the
  // size the receiver could not split them again.
  EXPECT_EQ(datagrams->datagrams.segment_size, 3);
  EXPECT_EQ(datagrams->datagrams.ecn, relay::EcnCodepoint::Ce);

  // A destination that is not connected: EndpointGone for it.
  const zevo::PublicKey nobody = zevo::SecretKey::generate().public_key();
  // The key was generated just now and no client has connected with it, so the relay has nowhere
  // to deliver this.
  a.write_frame(datagram_to(nobody, "anyone?"));
  auto gone = a.read_frame();
  ASSERT_TRUE(gone) << gone.error();
  // Comparing with the encoded message checks the type byte and the key together.
  EXPECT_EQ(*gone, *relay::encode_relay_message(relay::EndpointGone{nobody}));

  // Relay-level ping and pong.
  a.write_frame(*relay::encode_client_message(relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}));
  auto pong = a.read_frame();
  ASSERT_TRUE(pong) << pong.error();
  // The pong must carry the same eight bytes as the ping, which is how a sender matches the two.
  EXPECT_EQ(*pong, *relay::encode_relay_message(relay::Pong{{1, 2, 3, 4, 5, 6, 7, 8}}));

  // B leaves: A, which sent to it, hears that it is gone.
  const zevo::PublicKey b_id = b->key().public_key();
  // The id was copied beforehand because b is null after this. Destroying the client is what ends
  // its connection.
  b.reset();
  // The earlier notice and the pong have been read already, so the next frame can be the notice
  // about B.
  gone = a.read_frame();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, *relay::encode_relay_message(relay::EndpointGone{b_id}));
}

// Checks which frame the relay sends first. With a valid key export header it confirms without a
// challenge; with a bad or absent one it falls back to the challenge.
TEST(RelayFixtureRelay, KeyExportHeaderConfirmsAtOnceOverTls) {
  TempDir certs;
  RelayFixture fixture({"--tls"}, certs.path());
  ASSERT_READY(fixture);
  struct Case {
    const char* name;
    UpgradeRequest request;
    relay::FrameType first;
    const char* state;
  };
  UpgradeRequest forged;
  // Has the length of a real header, so it is the contents that make it invalid and not its size.
  forged.key_export_override = std::string(relay::CLIENT_AUTH_HEADER_LENGTH, 'A');
  UpgradeRequest none;
  none.key_export_header = false;
  const std::array<Case, 3> cases{{
      {"valid header", UpgradeRequest{}, relay::FrameType::ServerConfirmsAuth, "key_export=valid"},
      {"forged header", forged, relay::FrameType::ServerChallenge, "key_export=invalid"},
      {"no header", none, relay::FrameType::ServerChallenge, "key_export=absent"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One relay serves the three rows, each with a new key and connection. Its output accumulates,
    // but each row waits for a different key_export text, so an earlier row cannot satisfy a later
    // one.
    RawRelayClient client(fixture.relay_url, fixture.ca_file, zevo::SecretKey::generate());
    const auto upgraded = client.upgrade(c.request);
    ASSERT_TRUE(upgraded.error.empty()) << upgraded.error;
    // Reads the frame directly instead of calling authenticate(), which would go on to the end of
    // the handshake and hide whether a challenge came first.
    auto first = client.read_frame();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(type_of(*first), type_byte(c.first));
    EXPECT_TRUE(fixture.process->wait_for_text(c.state));
  }
}

// Compares the protocol header in the upgrade answer with the one expected for each offer and
// relay setting.
TEST(RelayFixtureRelay, VersionAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    // The value of the protocol header the client sends, as one comma-separated string in order of
    // preference.
    std::optional<std::string> offered;
    std::optional<std::string> reply;  // none: no header in the answer
  };
  // The first rows show normal choice: the newest version both sides know, or v1 when it is the
  // one offered or forced. The --version-reply rows show that the given text is sent unchanged,
  // even in the wrong case or as a whole list, so that client tests can see how such answers are
  // handled.
  const std::array<Case, 6> cases{{
      {"newest offered", {}, "zevo-relay-v2, zevo-relay-v1", "zevo-relay-v2"},
      {"only v1 offered", {}, "zevo-relay-v1", "zevo-relay-v1"},
      {"forced v1", {"--version", "v1"}, "zevo-relay-v2, zevo-relay-v1", "zevo-relay-v1"},
      {"reply text", {"--version-reply", "ZEVO-RELAY-V2"}, "zevo-relay-v2, zevo-relay-v1", "ZEVO-RELAY-V2"},
      {"reply list",
       {"--version-reply", "zevo-relay-v2, zevo-relay-v1"},
       "zevo-relay-v2, zevo-relay-v1",
       "zevo-relay-v2, zevo-relay-v1"},
      {"no reply", {"--no-version-reply"}, "zevo-relay-v2, zevo-relay-v1", std::nullopt},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture fixture(c.flags);
    ASSERT_READY(fixture);
    RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
    UpgradeRequest request;
    request.protocols = c.offered;
    // The error is deliberately not asserted on, since several rows give answers that a client may
    // refuse.
    const auto upgraded = client.upgrade(request);
    // Beast's client refuses an answer whose protocol it did not offer; the head is kept all the same.
    const auto header = upgraded.response.find(boost::beast::http::field::sec_websocket_protocol);
    if (c.reply) {
      ASSERT_NE(header, upgraded.response.end());
      EXPECT_EQ(header->value(), *c.reply);
    } else {
      EXPECT_EQ(header, upgraded.response.end());
    }
  }
}

TEST(RelayFixtureRelay, TokenIsRequiredWhenConfigured) {
  RelayFixture fixture({"--require-token", "secret-token"});
  ASSERT_READY(fixture);
  {
    // In its own scope, so the refused connection is closed before the second client connects.
    RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
    const auto refused = client.upgrade();
    EXPECT_FALSE(refused.error.empty());
    // The refusal is an HTTP status in place of the 101, so it shows up in the upgrade and no
    // frame is exchanged.
    EXPECT_EQ(refused.response.result_int(), 401);
  }
  RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
  UpgradeRequest request;
  request.authorization = "Bearer secret-token";
  const auto accepted = client.upgrade(request);
  EXPECT_TRUE(accepted.error.empty()) << accepted.error;
  // The relay logs the comparison, which shows that the token was examined and matched, not merely
  // that the upgrade went through.
  EXPECT_TRUE(fixture.process->wait_for_text("authorization=match"));
}

// Faults seen from a client that does nothing but upgrade and authenticate.
TEST(RelayFixtureFaults, UpgradeAndHandshakeFaults) {
  // Rows end in one of four ways: the upgrade fails, authenticate() fails, it returns a given
  // frame type, or it returns the scripted frame. The last is marked by an empty verdict with both
  // failure flags false.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool upgrade_fails;
    std::optional<relay::FrameType> verdict;  // with a successful upgrade: the frame that ends authenticate()
    std::string verdict_payload_hex;          // its payload, when checked
    bool read_fails = false;                  // authenticate() ends with an error (close)
  };
  // The denial payload starts with a length byte: 0f is 15, the number of characters in "not on
  // the list", and the text follows. The scripted row sends the bytes 0e 01 as they are.
  const std::array<Case, 9> cases{{
      {"wrong accept", {"--fault", "bad-accept"}, true, std::nullopt, ""},
      {"missing accept", {"--fault", "no-accept"}, true, std::nullopt, ""},
      {"status 200", {"--fault", "upgrade-status:200"}, true, std::nullopt, ""},
      {"denied with reason",
       {"--deny", "not on the list"},
       false,
       relay::FrameType::ServerDeniesAuth,
       "0f6e6f74206f6e20746865206c697374"},
      {"confirm at once", {"--auth", "confirm"}, false, relay::FrameType::ServerConfirmsAuth, ""},
      {"closed before confirming", {"--fault", "close-before-confirm"}, false, std::nullopt, "", true},
      {"first frame scripted", {"--fault", "first-frame:0e01"}, false, std::nullopt, "", false},
      {"interleaved text and pings", {"--fault", "interleave"}, false, relay::FrameType::ServerConfirmsAuth, ""},
      {"first frame with the 101", {"--fault", "frame-with-101"}, false, relay::FrameType::ServerConfirmsAuth, ""},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture fixture(c.flags);
    ASSERT_READY(fixture);
    RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
    const auto upgraded = client.upgrade();
    // Compared both ways, so an upgrade that succeeds when it should fail is caught as well as the
    // reverse.
    EXPECT_EQ(!upgraded.error.empty(), c.upgrade_fails) << upgraded.error;
    // Without an upgraded connection there is nothing to authenticate on.
    if (c.upgrade_fails) continue;
    auto verdict = client.authenticate();
    if (c.read_fails) {
      EXPECT_FALSE(verdict);
      continue;
    }
    ASSERT_TRUE(verdict) << verdict.error();
    if (!c.verdict) {
      // The scripted frame takes the place of the challenge, and authenticate() hands it back
      // whole, type byte included.
      EXPECT_EQ(zevo::codec::hex::encode(*verdict), "0e01");
      continue;
    }
    EXPECT_EQ(type_of(*verdict), type_byte(*c.verdict));
    if (!c.verdict_payload_hex.empty()) {
      // Skips the type byte, which the line above has checked, leaving the length and the reason.
      EXPECT_EQ(zevo::codec::hex::encode(std::span<const std::uint8_t>(*verdict).subspan(1)), c.verdict_payload_hex);
    }
    // Goes through string_view to compare the characters; comparing the two pointers would not be
    // reliable.
    if (std::string_view(c.name) == "interleaved text and pings") {
      // Shows that the interleaving took place: the handshake would also succeed on a relay that
      // sent no text messages.
      EXPECT_GE(client.skipped_text(), 2);
    }
  }
}

// The 101 and the challenge leave in one write: a client's first read after the request sees both.
TEST(RelayFixtureFaults, FirstFrameSharesTheWriteOfThe101) {
  // The row with this fault in the table above shows that the handshake still works; only raw
  // socket reads can show where the write ended.
  RelayFixture fixture({"--fault", "frame-with-101"});
  ASSERT_READY(fixture);
  // Used for its open TCP connection alone. Calling upgrade() would let Beast read from the socket
  // and lose the boundary between reads.
  RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
  const BaseUrl url = parse_base_url(fixture.relay_url);
  // Written by hand for the raw socket. A fixed key is enough, because the accept value in the
  // answer is not checked here.
  const std::string request = "GET /relay HTTP/1.1\r\nHost: " + url.host + ":" + url.port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "sec-websocket-protocol: zevo-relay-v2, zevo-relay-v1\r\n\r\n";
  const std::string got = send_and_read_once(client.tcp().native_handle(), request);
  const auto end_of_head = got.find("\r\n\r\n");
  // The offsets below count from this position, so the test cannot go on without it.
  ASSERT_NE(end_of_head, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101"));
  // An unmasked binary frame of 17 bytes: the challenge frame.
  ASSERT_EQ(got.size(), end_of_head + 4 + 2 + 17) << got;
  // 0x80 marks the final fragment and 0x02 is the binary opcode, together 0x82.
  EXPECT_EQ(static_cast<unsigned char>(got[end_of_head + 4]), 0x82);
  // Lengths below 126 fit in this byte directly. Its top bit is the mask flag, which is clear in
  // frames from a server, so the byte equals 17.
  EXPECT_EQ(static_cast<unsigned char>(got[end_of_head + 5]), 17);
  // The payload opens with the frame type, 0 for the challenge; 16 bytes remain after it.
  EXPECT_EQ(got[end_of_head + 6], 0);
}

TEST(RelayFixtureFaults, ScriptedMessagesAfterAuthentication) {
  // The relay sends these in the order given, so the reads below must follow the same order. The
  // restart times are in milliseconds: 1000 and 60000 are expected as 1 and 60 seconds. The raw
  // value is hex.
  RelayFixture fixture({"--after-auth", "health:bad day", "--after-auth", "status:2", "--after-auth",
                        "restarting:1000:60000", "--after-auth", "text:hello", "--after-auth", "ws-ping",
                        "--after-auth", "raw:14", "--after-auth", "ping", "--after-auth", "oversize-frame",
                        "--after-auth", "oversize-message"});
  ASSERT_READY(fixture);
  RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
  ASSERT_TRUE(client.upgrade().error.empty());
  auto verdict = client.authenticate();
  ASSERT_TRUE(verdict) << verdict.error();
  // Four frames and not six: the text message and the WebSocket ping sit between the restart
  // notice and the raw byte, but read_frame() passes over them.
  const std::array<Frame, 4> expected{
      *relay::encode_relay_message(relay::Health{"bad day"}),
      *relay::encode_relay_message(relay::Status::from_byte(2)),
      *relay::encode_relay_message(relay::Restarting{std::chrono::seconds(1), std::chrono::seconds(60)}),
      Frame{0x14},
  };
  for (const Frame& frame : expected) {
    auto got = client.read_frame();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, frame);
  }
  // By now the raw byte that was sent after the text has been read, so the text must have been
  // counted, and exactly once.
  EXPECT_EQ(client.skipped_text(), 1);
  auto ping = client.read_frame();
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(type_of(*ping), type_byte(relay::FrameType::Ping));
  // Answers the relay's own ping, a frame inside the WebSocket stream, unlike the WebSocket-level
  // ping that came before.
  client.write_frame(*relay::encode_client_message(relay::Pong{{'r', 'e', 'l', 'a', 'y', 'p', 'n', 'g'}}));
  EXPECT_TRUE(fixture.process->wait_for_text("pong_received"));
  auto oversize = client.read_frame();
  ASSERT_TRUE(oversize) << oversize.error();
  // One type byte plus a payload one byte over the limit: the smallest excess a client has to
  // reject. The bare client reads it whole.
  EXPECT_EQ(oversize->size(), 1 + relay::MAX_PACKET_SIZE + 1);
  auto huge = client.read_frame();
  ASSERT_TRUE(huge) << huge.error();
  // One byte more than 1 MiB, 1048577 in total.
  EXPECT_EQ(huge->size(), 1024u * 1024u + 1u);
}

// A missing pong cannot be proved by reading, since a read would just wait, so the relay's log is
// asked instead.
TEST(RelayFixtureRelay, UnansweredPingsWithNoPong) {
  RelayFixture fixture({"--fault", "no-pong"});
  ASSERT_READY(fixture);
  RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
  ASSERT_TRUE(client.upgrade().error.empty());
  ASSERT_TRUE(client.authenticate());
  client.write_frame(*relay::encode_client_message(relay::Ping{{9, 9, 9, 9, 9, 9, 9, 9}}));
  EXPECT_TRUE(fixture.process->wait_for_text("answered=false")) << fixture.process->transcript();
  // Order matters: the wait above ensures the ping has been handled, otherwise this would pass
  // simply because nothing had been logged yet.
  EXPECT_FALSE(fixture.process->has_line_with("answered=true"));
}

TEST(ProxyFixture, ScriptedAnswers) {
  // One relay behind all the proxies; only the proxy changes from row to row.
  RelayFixture relay_fixture({});
  ASSERT_READY(relay_fixture);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool tunnels;
  };
  // A 204 opens the tunnel as well as a 200, since any 2xx answer to CONNECT means success.
  const std::array<Case, 5> cases{{
      {"200", {}, true},
      {"204", {"--status", "204"}, true},
      {"407 without credentials", {"--require-auth", "user:pass"}, false},
      {"closes without answer", {"--close-without-answer"}, false},
      {"no HTTP", {"--garbage-answer"}, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyFixture proxy(c.flags);
    ASSERT_READY(proxy);
    if (c.tunnels) {
      RawRelayClient client(relay_fixture.relay_url, "", zevo::SecretKey::generate(), proxy.proxy_url);
      ASSERT_TRUE(client.upgrade().error.empty());
      EXPECT_TRUE(client.authenticate());
      // The text stops at the colon because the relay's port differs from run to run.
      EXPECT_TRUE(proxy.process->wait_for_text("connect method=CONNECT target=127.0.0.1:"));
    } else {
      // The constructor opens the tunnel, so a refusal, a close or an answer that is not HTTP
      // throws there, before any upgrade.
      EXPECT_ANY_THROW(RawRelayClient(relay_fixture.relay_url, "", zevo::SecretKey::generate(), proxy.proxy_url));
    }
  }
}

// Bytes behind the head of the 200 come in the same read as the head.
TEST(ProxyFixture, ExtraBytesFollowTheHeadInOneWrite) {
  ProxyFixture proxy({"--extra-bytes", "414243"});
  ASSERT_READY(proxy);
  RelayFixture relay_fixture({});
  ASSERT_READY(relay_fixture);
  const BaseUrl target = parse_base_url(relay_fixture.relay_url);
  // The proxy's address is passed as if it were the relay's, with no proxy given, so the socket
  // leads straight to the proxy and the CONNECT below is written by hand.
  RawRelayClient probe(proxy.proxy_url, "", zevo::SecretKey::generate());  // only its TCP connection
  const std::string request =
      "CONNECT " + target.host + ":" + target.port + " HTTP/1.1\r\nHost: " + target.host + "\r\n\r\n";
  const std::string got = send_and_read_once(probe.tcp().native_handle(), request);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  // 414243 is hex for "ABC", which must follow the blank line directly and be the last thing in
  // the read.
  EXPECT_TRUE(got.ends_with("\r\n\r\nABC")) << got;
}

TEST(Tinyproxy, TunnelsToTheRelay) {
  TinyproxyFixture tinyproxy;
  // Reports why_not instead of using the macro above, which prints a process transcript.
  ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.why_not;
  RelayFixture relay_fixture({});
  ASSERT_READY(relay_fixture);
  // The same path as with the scripted proxy, run through a real one, up to a confirmed handshake.
  RawRelayClient client(relay_fixture.relay_url, "", zevo::SecretKey::generate(), tinyproxy.proxy_url);
  ASSERT_TRUE(client.upgrade().error.empty());
  auto verdict = client.authenticate();
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(type_of(*verdict), type_byte(relay::FrameType::ServerConfirmsAuth));
}

TEST(RelayFixtureProcess, ExitsCleanlyOnSigterm) {
  RelayFixture fixture({});
  ASSERT_READY(fixture);
  RawRelayClient client(fixture.relay_url, "", zevo::SecretKey::generate());
  // The connection is left open on purpose: the relay has to exit while a client is still
  // attached.
  ASSERT_TRUE(client.upgrade().error.empty());
  const auto status = fixture.process->terminate();
  ASSERT_TRUE(status.has_value());
  // The exit code means something only after a normal exit, hence the order. A relay killed by the
  // signal itself fails the first half.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace quorvel::testing
