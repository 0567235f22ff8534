// Keys, sealing and the replay window of the control packets: what keeps a forged, reflected or replayed packet
// from teaching the path layer anything.
#include "quic/path/sealing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {
namespace {

using Bytes = std::vector<std::uint8_t>;

SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

PathSecret test_secret() {
  PathSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Produced once by quic/tests/path_sealing_vector.py with python3-nacl (an independent binding of the same
// primitives): secret 00 01 .. 1f, CANDIDATES version 7 {192.0.2.7:4000, [2001:db8::1]:443}, sequence 5, sealed
// by the client.
constexpr std::string_view kVectorClientKey = "2491dcd99b3e37b35786f6ee3693d52879d0f48a6c300741266030f40ef0f578";
constexpr std::string_view kVectorServerKey = "321f6d9ea0ea469e065736aa73a382935c72ce6fc555e6ffd647114d82044a6c";
constexpr std::string_view kVectorKeyId = "4ceaac951082f02c";
constexpr std::string_view kVectorPacket =
    "2a51565001054ceaac951082f02c000000000000000571d298c6f61475bf2a5a29e961c2b6c3634b557965a888e983a08261201cb2b75d"
    "2a7b261b8d18b8a6f504839f57e4";

TEST(PathSealing, KnownAnswerVector) {
  const PathKeys keys = derive_path_keys(test_secret());
  EXPECT_EQ(Bytes(keys.client_to_server.begin(), keys.client_to_server.end()), from_hex(kVectorClientKey));
  EXPECT_EQ(Bytes(keys.server_to_client.begin(), keys.server_to_client.end()), from_hex(kVectorServerKey));
  EXPECT_EQ(Bytes(keys.key_id.begin(), keys.key_id.end()), from_hex(kVectorKeyId));
  const Message msg = CandidatesMsg{7, {addr("192.0.2.7", 4000), addr("2001:db8::1", 443)}};
  EXPECT_EQ(seal_packet(keys.client_to_server, keys.key_id, 5, msg), from_hex(kVectorPacket));

  ControlOpener server(keys.client_to_server);
  auto opened = server.open(from_hex(kVectorPacket));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.seq, 5u);
  EXPECT_EQ(opened->msg, msg);
}

TEST(PathSealing, RoundTripAndTampering) {
  const PathKeys keys = derive_path_keys(test_secret());
  ControlSealer client(keys.client_to_server, keys.key_id);
  const Message msg = ProbeReply{42, addr("198.51.100.9", 5000)};
  const Bytes packet = *client.seal(msg, 72);
  ASSERT_EQ(packet.size(), 72u);
  EXPECT_EQ(client.next_seq(), 2u);

  {
    ControlOpener server(keys.client_to_server);
    auto opened = server.open(packet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->msg, msg);
    EXPECT_EQ(opened->size, 72u);
    EXPECT_EQ(server.open(packet).error(), OpenFailure::Replay);
  }
  // Every header byte is authenticated and every body byte sealed. Bytes 0-4 make the packet unrecognised, byte 5
  // may name another type, the sequence bytes another nonce: all of it fails before the body is read.
  for (std::size_t i = 0; i < packet.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = packet;
    bad[i] ^= 0x01;
    ControlOpener server(keys.client_to_server);
    auto opened = server.open(bad);
    ASSERT_FALSE(opened);
    if (i < 5) EXPECT_EQ(opened.error(), OpenFailure::Unrecognised);
    else EXPECT_NE(opened.error(), OpenFailure::Malformed);  // sequence 1 → 0 is a replay refusal
  }
  // A reflected packet (the other direction's key) and a packet of another connection (a key id table hit, but
  // the wrong key) both fail.
  ControlOpener client_side(keys.server_to_client);
  EXPECT_EQ(client_side.open(packet).error(), OpenFailure::Authentication);
  PathSecret other = test_secret();
  other[0] ^= 1;
  const PathKeys other_keys = derive_path_keys(other);
  EXPECT_NE(other_keys.key_id, keys.key_id);
  ControlOpener other_conn(other_keys.client_to_server);
  EXPECT_EQ(other_conn.open(packet).error(), OpenFailure::Authentication);
  // Sequence number 0 is never accepted, even when sealed correctly.
  ControlOpener fresh(keys.client_to_server);
  EXPECT_EQ(fresh.open(seal_packet(keys.client_to_server, keys.key_id, 0, msg)).error(), OpenFailure::Replay);
}

// Seals any body bytes, as a broken peer could.
Bytes seal_raw(const SymmetricKey& key, const KeyId& id, MessageType type, std::uint64_t seq, const Bytes& body) {
  Bytes packet(kHeaderSize + body.size() + kTagSize);
  write_header(Header{type, id, seq}, packet);
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + kHeaderSize, &len, body.data(), body.size(), packet.data(),
                                            kHeaderSize, nullptr, nonce.data(), key.data());
  return packet;
}

TEST(PathSealing, AuthenticatedButMalformedBodyIsRefused) {
  const PathKeys keys = derive_path_keys(test_secret());
  ControlOpener opener(keys.client_to_server);
  // STATUS with one byte too many; then a probe with a non-zero padding byte.
  EXPECT_EQ(opener.open(seal_raw(keys.client_to_server, keys.key_id, MessageType::Status, 3, {1, 0, 0, 0, 1, 0})).error(),
            OpenFailure::Malformed);
  Bytes probe(34, 0);
  probe[20] = 1;
  EXPECT_EQ(opener.open(seal_raw(keys.client_to_server, keys.key_id, MessageType::Probe, 4, probe)).error(),
            OpenFailure::Malformed);
  // The same body with zero padding reads.
  probe[20] = 0;
  EXPECT_TRUE(opener.open(seal_raw(keys.client_to_server, keys.key_id, MessageType::Probe, 5, probe)));
}

TEST(PathReplayWindow, Table) {
  struct Step {
    std::uint64_t seq;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"zero", {{0, false}}},
      {"first", {{1, true}}},
      {"first may be large", {{1'000'000, true}}},
      {"duplicate", {{1, true}, {1, false}}},
      {"highest - 1023 is inside", {{2000, true}, {977, true}, {977, false}}},
      {"highest - 1024 is outside", {{2000, true}, {976, false}}},
      {"highest - 1025 is outside", {{2000, true}, {975, false}}},
      {"jump by 5000 then an old one", {{10, true}, {5010, true}, {11, false}, {5009, true}, {5010, false}}},
      {"reordering inside the window", {{5, true}, {3, true}, {4, true}, {1, true}, {2, true}, {3, false}, {6, true}}},
      {"slots are cleared as the window moves", {{1, true}, {1025, true}, {1, false}, {2049, true}, {1026, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.seq);
      EXPECT_EQ(w.check(s.seq), s.accepted);
      if (w.check(s.seq)) w.mark(s.seq);
    }
  }
}

}  // namespace
}  // namespace quorvel::quic::path
