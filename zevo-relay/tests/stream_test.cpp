// The in-band authentication and the message stream over an in-memory WebSocket.

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/use_future.hpp>

#include "rt/log.hpp"
#include "zevo-base/src/blake3.hpp"
#include "zevo-relay/src/client/client.hpp"
#include "zevo-relay/src/client/conn/handshake.hpp"
#include "zevo-relay/src/protos/handshake.hpp"
#include "zevo-relay/tests/fake_websocket.hpp"
#include "zevo-relay/tests/relay_test_keys.hpp"

namespace zevo::relay {
namespace {

using testing::binary;
using testing::close_message;
using testing::FakeWebSocket;
using testing::text;
using Script = std::vector<std::expected<WsMessage, Cause>>;
using Buf = std::vector<std::uint8_t>;

const SecretKey key = testing::secret_key(3);

// The written messages are kept beside the result because a failed handshake may already have sent
// its answer.
struct HandshakeOutcome {
  std::expected<void, HandshakeError> result;
  std::vector<Buf> written;
};

// Runs the client side of the handshake against scripted incoming messages. A script that runs out
// acts as an ended connection, so an empty one yields the premature end error. The shared state is
// held here as well as by the socket, which lets the writes be read afterwards.
HandshakeOutcome handshake(Script script) {
  auto shared = std::make_shared<FakeWebSocket::Shared>();
  for (auto& s : script) shared->script.push_back(std::move(s));
  FakeWebSocket ws(shared);
  auto result = testing::run(server_handshake(ws, key));
  return {std::move(result), shared->written};
}

// Tag byte 0 followed by the challenge, so the frame is one byte longer than length: 16 gives 17
// bytes.
Buf challenge_frame(std::size_t length, std::uint8_t fill = 0x11) {
  Buf frame{0};
  frame.insert(frame.end(), length, fill);
  return frame;
}

TEST(Handshake, Outcomes) {
  struct Case {
    std::string name;
    Script script;
    std::size_t client_auths;           // ClientAuth messages sent
    std::optional<std::string> error;   // chain form; none: authenticated
  };
  // Byte 3 tags a denial. Alone it is a truncated frame; with a 0 after it, it is a complete
  // denial whose reason is empty.
  const Buf denied_empty{3};
  const Buf denied_nothing{3, 0};
  // The challenge sizes probe the limit: 15 bytes are too few, 16 suffice and 20 are accepted. The
  // expected tags in the error texts depend on progress: once a challenge has been answered,
  // ServerChallenge is no longer in the list. Type 9 is a known frame in the wrong place, while
  // type 14 is not known at all, hence their different errors.
  const std::vector<Case> cases = {
      {"confirmed at once", {binary({2})}, 0, std::nullopt},
      {"confirmed at once, payload ignored", {binary({2, 9, 9})}, 0, std::nullopt},
      {"challenge then confirm", {binary(challenge_frame(16)), binary({2})}, 1, std::nullopt},
      {"challenge of 20 bytes", {binary(challenge_frame(20)), binary({2})}, 1, std::nullopt},
      {"text messages skipped", {text("hello"), binary(challenge_frame(16)), text("x"), binary({2})}, 1, std::nullopt},
      {"challenge of 15 bytes", {binary(challenge_frame(15))}, 0,
       "Handshake failed while deserializing ServerChallenge frame: unexpected end of input"},
      {"denied without payload", {binary(denied_empty)}, 0,
       "Handshake failed while deserializing ServerDeniesAuth frame: unexpected end of input"},
      {"denied with empty reason", {binary(denied_nothing)}, 0, "The relay denied our authentication ()"},
      {"denied after the challenge", {binary(challenge_frame(16)), binary(encode_server_denies_auth("bad key"))}, 1,
       "The relay denied our authentication (bad key)"},
      {"second challenge", {binary(challenge_frame(16)), binary(challenge_frame(16))}, 1,
       "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]"},
      {"client frame first", {binary({1})}, 0,
       "Unexpected tag, got ClientAuth, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]"},
      {"data frame first", {binary({9, 1, 2, 3, 4, 5, 6, 7, 8})}, 0,
       "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]"},
      {"type 14", {binary({14})}, 0, "Error::FrameTypeError: frame type unknown"},
      {"empty message", {binary({})}, 0, "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
      {"closed before the verdict", {binary(challenge_frame(16)), close_message()}, 1, "Handshake stream ended prematurely"},
      {"connection ended", {}, 0, "Handshake stream ended prematurely"},
      {"read error", {std::unexpected(Cause{"connection reset", {}, {}})}, 0, "WebSocket error: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = handshake(c.script);
    // Checked for failures too: a second challenge is an error, yet the answer to the first has
    // gone out, so the count is 1.
    EXPECT_EQ(outcome.written.size(), c.client_auths);
    if (c.error) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().to_string(), *c.error);
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(outcome.result) << outcome.result.error().to_string();
    }
  }
}

TEST(Handshake, ClientAuthAnswersTheChallenge) {
  // sodium_init returns 1 when the library is already initialised, which is no failure; only -1
  // is.
  ASSERT_GE(sodium_init(), 0);
  auto outcome = handshake({binary(challenge_frame(20, 0x42)), binary({2})});
  ASSERT_TRUE(outcome.result);
  ASSERT_EQ(outcome.written.size(), 1u);
  const auto& frame = outcome.written[0];
  // 98 = 1 tag byte + 32 bytes of public key + 1 length byte + 64 bytes of signature.
  ASSERT_EQ(frame.size(), 98u);
  EXPECT_EQ(frame[0], 0x01);
  // The signature length, 0x40 = 64, sits behind the tag and the key, at 1 + 32.
  EXPECT_EQ(frame[33], 0x40);
  Challenge challenge;
  challenge.fill(0x42);
  // The signature covers a key derived from the challenge under this context string, not the
  // challenge itself, so both sides must use the identical string. The frame carried 20 challenge
  // bytes, of which those beyond the first 16 play no part.
  const auto derived = blake3::derive_key("zevo-relay handshake v1 challenge signature", challenge);
  EXPECT_EQ(crypto_sign_verify_detached(frame.data() + 34, derived.data(), derived.size(), frame.data() + 1), 0);
  // Deterministic.
  auto again = handshake({binary(challenge_frame(20, 0x42)), binary({2})});
  // Ed25519 signing draws no random numbers, so the same key and challenge give the same bytes.
  EXPECT_EQ(again.written, outcome.written);
}

TEST(Handshake, SendFailureIsWebsocketError) {
  auto shared = std::make_shared<FakeWebSocket::Shared>();
  shared->script.push_back(binary(challenge_frame(16)));
  // Writes fail from index 0 on, so the challenge is still read and the answer to it is what
  // breaks.
  shared->fail_writes_from = 0;
  FakeWebSocket ws(shared);
  auto result = testing::run(server_handshake(ws, key));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "WebSocket error: broken pipe");
}

// --- message stream

const PublicKey peer = testing::endpoint_id(8);

// Type byte 6, the 32-byte id of the sender, a zero byte and one byte of content: 35 bytes in all.
Buf datagram_frame(std::uint8_t content) {
  Buf frame{6};
  frame.insert(frame.end(), peer.as_bytes().begin(), peer.as_bytes().end());
  frame.push_back(0);
  frame.push_back(content);
  return frame;
}

// The members are initialised in the order of declaration, and client is built from ws and cache,
// so it has to stay last.
struct Client {
  std::shared_ptr<FakeWebSocket::Shared> ws = std::make_shared<FakeWebSocket::Shared>();
  std::shared_ptr<KeyCache> cache = KeyCache::make();
  RelayClient client;
  explicit Client(RelayProtocolVersion version = RelayProtocolVersion::V2)
      : client(std::make_unique<FakeWebSocket>(ws), cache, version, {}) {}

  // Reads until the stream ends and turns each item into text. An error is recorded and the
  // reading goes on, which lets a test see whether later messages still arrive.
  std::vector<std::string> receive_all() {
    std::vector<std::string> out;
    // The references are passed as parameters, so they live in the coroutine frame and do not
    // depend on the closure object.
    testing::run([](RelayClient& c, std::vector<std::string>& out) -> boost::asio::awaitable<void> {
      for (;;) {
        // Two layers: an empty optional is the end of the stream, and a present one holds either a
        // message or an error.
        auto next = co_await c.recv();
        if (!next) {
          out.push_back("end");
          co_return;
        }
        out.push_back(*next ? debug(**next) : "error: " + next->error().to_string());
      }
    }(client, out));
    return out;
  }
};

TEST(MessageStream, SkipsWhatIsNotARelayFrame) {
  std::vector<std::string> lines;
  quorvel::rt::set_log_filter("zevo_relay=warn");
  quorvel::rt::set_log_output([&](std::string_view line) { lines.emplace_back(line); });
  Client c;
  // Seven inputs give five results: the text message only logs a warning, types 20 and 11 each
  // give an error, the close gives the end, and the datagram behind it is not delivered.
  c.ws->script = {binary(datagram_frame(1)), text("noise"), binary({20}), binary({11, 'x'}), binary(datagram_frame(2)),
                  close_message(), binary(datagram_frame(3))};
  const auto received = c.receive_all();
  // Reset before the first ASSERT, which may return early: the log callback refers to the local
  // lines and must not outlive it.
  quorvel::rt::set_log_output({});
  ASSERT_EQ(received.size(), 5u);
  EXPECT_TRUE(received[0].starts_with("Datagrams { remote_endpoint_id: ")) << received[0];
  EXPECT_EQ(received[1], "error: RecvError::Protocol: Error::FrameTypeError: frame type unknown");
  EXPECT_EQ(received[2], "error: RecvError::Protocol: Received a frame not allowed in this protocol version.");
  EXPECT_TRUE(received[3].starts_with("Datagrams {")) << "read on after the errors";
  EXPECT_EQ(received[4], "end") << "a close ends the stream although more follows";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Got websocket message of unsupported type, skipping."), std::string::npos) << lines[0];
}

TEST(MessageStream, QueuedMessagesGoOutInOrderOnFlush) {
  Client c;
  const ClientToRelayMsg first = Ping{{1, 1, 1, 1, 1, 1, 1, 1}};
  const ClientToRelayMsg second = SendDatagrams{peer, {std::nullopt, std::nullopt, Bytes::copy_from(Buf{7})}};
  ASSERT_TRUE(c.client.send_client_message(first));
  ASSERT_TRUE(c.client.send_client_message(second));
  EXPECT_TRUE(c.ws->written.empty()) << "nothing is written before a flush";
  ASSERT_TRUE(testing::run(c.client.flush()));
  // Each frame travels as a WebSocket message of its own; a flush does not join them.
  ASSERT_EQ(c.ws->written.size(), 2u);
  EXPECT_EQ(c.ws->written[0], encode_client_message(first).value());
  EXPECT_EQ(c.ws->written[1], encode_client_message(second).value());
}

TEST(MessageStream, SendingFaults) {
  Client c;
  const ClientToRelayMsg empty = SendDatagrams{peer, {std::nullopt, std::nullopt, Bytes()}};
  // The empty payload is refused on queueing, without a flush, and the refusal leaves the sending
  // side open.
  auto refused = c.client.send_client_message(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Attempted to send empty packet");
  EXPECT_TRUE(testing::run(c.client.send(Pong{{2, 2, 2, 2, 2, 2, 2, 2}}))) << "still usable";
  ASSERT_TRUE(testing::run(c.client.close()));
  EXPECT_EQ(c.ws->closes, 1);
  // After the close even queueing fails, so the caller learns of it without having to flush.
  auto after = c.client.send_client_message(Ping{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "Stream error: attempted to send message after closing connection");
}

TEST(MessageStream, FailedFlushClosesTheSendingSide) {
  Client c;
  c.ws->fail_writes_from = 0;
  // The write error surfaces through send, which flushes. The plain queueing call below then fails
  // as well, although it writes nothing itself.
  auto sent = testing::run(c.client.send(Ping{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "Stream error: broken pipe");
  auto after = c.client.send_client_message(Ping{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), RelaySendError::Kind::StreamError);
}

// Both connections receive a datagram from the same peer through one cache, so the id is decoded
// for the first and found for the second. A cache for each client would count 2.
TEST(MessageStream, SharedKeyCacheAcrossConnections) {
  int checks = 0;
  auto cache = std::make_shared<KeyCache>(KEY_CACHE_CAPACITY, [&](std::span<const std::uint8_t, 32> b) {
    ++checks;
    return PublicKey::from_bytes(b);
  });
  for (int connection = 0; connection < 2; ++connection) {
    auto ws = std::make_shared<FakeWebSocket::Shared>();
    ws->script = {binary(datagram_frame(1))};
    RelayClient client(std::make_unique<FakeWebSocket>(ws), cache, RelayProtocolVersion::V2, {});
    auto got = testing::run(client.recv());
    // Both layers are tested: something arrived, and it is a message, not an error.
    ASSERT_TRUE(got && *got);
  }
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace zevo::relay
