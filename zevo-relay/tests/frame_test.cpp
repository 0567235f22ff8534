/*
 * Pins the relay wire format from both ends: literal byte frames go through the client's decoder,
 * and client messages go through the encoder and back through the relay's decoder. Most tests walk
 * a table, with a new key cache for each row so that no row depends on keys parsed earlier. Exact
 * bytes fix the layout, while round trips show that the two sides agree. The datagram layout used
 * throughout is a type number, a 32-byte id, an ECN byte, a two-byte segment size for batches
 * only, then the contents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zevo-relay/src/protos/relay.hpp"
#include "zevo-relay/tests/relay_test_keys.hpp"

namespace zevo::relay {
namespace {

using testing::cat;
using testing::id_vec;
using V = RelayProtocolVersion;
using Buf = std::vector<std::uint8_t>;

// Namespace-scope constants in one source file are initialised in the order written, so alice must
// stay above alice_id, and bad_id_array above bad_id.
const PublicKey alice = testing::endpoint_id(1);
const Buf alice_id = id_vec(alice);
// Passes the id length check but is no valid key, which separates InvalidPublicKey from
// InvalidFrame in the tables below.
const auto bad_id_array = testing::invalid_id_bytes();
const Buf bad_id(bad_id_array.begin(), bad_id_array.end());

Buf filled(std::size_t n, std::uint8_t value = 0xab) { return Buf(n, value); }

// Every frame the relay may send decodes to the message it stands for.
struct DecodeCase {
  std::string name;
  Buf frame;
  // The version handed to the decoder. It matters for health frames, accepted in V1 but not V2,
  // and for status frames, where it is the other way round.
  V version;
  RelayToClientMsg expected;
};

TEST(RelayFrame, DecodesEveryRelayFrame) {
  // Integers are big-endian: 0x05dc is segment size 1500, and the restart fields 0x03e8 and 0xea60
  // are 1000 ms and 60000 ms. Only the low two bits of the ECN byte count, so 0xfe reads as 2,
  // Ect0. The top two bits of the first type byte give the number's width, so 0x40 0x06 and the
  // eight-byte form both mean 6. A segment size of 0 reads as none. The size limit applies after
  // the type number: 32 + 1 + (MAX_PACKET_SIZE - 33) is exactly the limit.
  const std::vector<DecodeCase> cases = {
      {"datagram", cat({{6}, alice_id, {2}, {1, 2, 3}}), V::V2,
       ReceivedDatagrams{alice, {EcnCodepoint::Ect0, std::nullopt, Bytes::copy_from(Buf{1, 2, 3})}}},
      {"datagram with empty contents", cat({{6}, alice_id, {0}}), V::V2,
       ReceivedDatagrams{alice, {std::nullopt, std::nullopt, Bytes()}}},
      {"ecn upper bits ignored", cat({{6}, alice_id, {0xfe}, {9}}), V::V1,
       ReceivedDatagrams{alice, {EcnCodepoint::Ect0, std::nullopt, Bytes::copy_from(Buf{9})}}},
      {"ecn ce", cat({{6}, alice_id, {3}, {9}}), V::V1,
       ReceivedDatagrams{alice, {EcnCodepoint::Ce, std::nullopt, Bytes::copy_from(Buf{9})}}},
      {"batch", cat({{7}, alice_id, {1}, {0x05, 0xdc}, {7, 7}}), V::V2,
       ReceivedDatagrams{alice, {EcnCodepoint::Ect1, 1500, Bytes::copy_from(Buf{7, 7})}}},
      {"batch with segment size 0", cat({{7}, alice_id, {0}, {0, 0}, {7}}), V::V2,
       ReceivedDatagrams{alice, {std::nullopt, std::nullopt, Bytes::copy_from(Buf{7})}}},
      {"two-byte type number", cat({{0x40, 0x06}, alice_id, {0}, {5}}), V::V2,
       ReceivedDatagrams{alice, {std::nullopt, std::nullopt, Bytes::copy_from(Buf{5})}}},
      {"eight-byte type number", cat({{0xc0, 0, 0, 0, 0, 0, 0, 0x06}, alice_id, {0}, {5}}), V::V2,
       ReceivedDatagrams{alice, {std::nullopt, std::nullopt, Bytes::copy_from(Buf{5})}}},
      {"endpoint gone", cat({{8}, alice_id}), V::V2, EndpointGone{alice}},
      {"ping", Buf{9, 1, 2, 3, 4, 5, 6, 7, 8}, V::V2, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"pong", Buf{10, 8, 7, 6, 5, 4, 3, 2, 1}, V::V1, Pong{{8, 7, 6, 5, 4, 3, 2, 1}}},
      {"health", cat({{11}, {'o', 'v', 'e', 'r', 'l', 'o', 'a', 'd'}}), V::V1, Health{"overload"}},
      {"empty health", Buf{11}, V::V1, Health{""}},
      {"restarting", Buf{12, 0, 0, 0x03, 0xe8, 0, 0, 0xea, 0x60}, V::V2,
       Restarting{std::chrono::seconds(1), std::chrono::seconds(60)}},
      {"status healthy", Buf{13, 0}, V::V2, Status::from_byte(0)},
      {"status same id", Buf{13, 1}, V::V2, Status::from_byte(1)},
      {"status rate limited, rest ignored", Buf{13, 2, 0xff}, V::V2, Status::from_byte(2)},
      {"status unknown", Buf{13, 7}, V::V2, Status::from_byte(7)},
      {"payload of exactly the limit", cat({{6}, alice_id, {0}, filled(MAX_PACKET_SIZE - 33)}), V::V2,
       ReceivedDatagrams{alice, {std::nullopt, std::nullopt, Bytes::copy_from(filled(MAX_PACKET_SIZE - 33))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCache cache;
    auto got = decode_relay_message(Bytes(c.frame), c.version, cache);
    // ASSERT leaves the whole test at the first undecodable row, because dereferencing an expected
    // that holds an error is undefined. The comparison below uses EXPECT, so a mere mismatch lets
    // later rows run.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << debug(*got);
  }
}

// Each malformed frame is refused with the error that names its fault; the first failing check wins.
struct RefuseCase {
  std::string name;
  Buf frame;
  V version;
  // Compared as well as the text because one kind can cover several faults: FrameTypeError stands
  // for both a cut-off type number and an unknown one.
  RelayProtoError::Kind kind;
  std::string text;  // chain form
};

TEST(RelayFrame, RefusesMalformedFrames) {
  // The rows also fix the order of checks. An oversized frame of type 0 reports its size, not its
  // direction. A bare invalid id reports the key, while a bare valid id reports the missing ECN
  // byte as InvalidFrame. The eight-byte type 2^32 must be compared at full width, since its low
  // 32 bits are 0, which is ServerChallenge. UTF-8 error positions count from the start of the
  // payload, so in 'a', 0xc3 the fault is at index 1.
  const std::vector<RefuseCase> cases = {
      {"empty message", {}, V::V2, RelayProtoError::Kind::FrameTypeError,
       "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
      {"type 14", {0x0e}, V::V2, RelayProtoError::Kind::FrameTypeError, "Error::FrameTypeError: frame type unknown"},
      {"type 63", {0x3f}, V::V2, RelayProtoError::Kind::FrameTypeError, "Error::FrameTypeError: frame type unknown"},
      {"truncated two-byte type", {0x40}, V::V2, RelayProtoError::Kind::FrameTypeError,
       "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
      {"truncated eight-byte type", {0xc0, 0, 0, 0, 0, 0, 6}, V::V2, RelayProtoError::Kind::FrameTypeError,
       "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
      {"eight-byte 2^32", {0xc0, 0, 0, 1, 0, 0, 0, 0}, V::V2, RelayProtoError::Kind::FrameTypeError,
       "Error::FrameTypeError: frame type unknown"},
      {"payload one past the limit", cat({{6}, filled(MAX_PACKET_SIZE + 1)}), V::V2,
       RelayProtoError::Kind::FrameTooLarge, "Frame is too large, has 65537 bytes"},
      {"size checked before direction", cat({{0}, filled(MAX_PACKET_SIZE + 1)}), V::V2,
       RelayProtoError::Kind::FrameTooLarge, "Frame is too large, has 65537 bytes"},
      {"server challenge", cat({{0}, filled(16)}), V::V2, RelayProtoError::Kind::InvalidFrameType,
       "Invalid frame type: ServerChallenge"},
      {"client datagram from the relay", cat({{4}, alice_id, {0}, {1}}), V::V2,
       RelayProtoError::Kind::InvalidFrameType, "Invalid frame type: ClientToRelayDatagram"},
      {"client batch from the relay", cat({{5}, alice_id, {0}, {0, 0}}), V::V2,
       RelayProtoError::Kind::InvalidFrameType, "Invalid frame type: ClientToRelayDatagramBatch"},
      {"datagram shorter than an id", cat({{6}, filled(31)}), V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram of only an id", cat({{6}, alice_id}), V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram of only an invalid id", cat({{6}, bad_id}), V::V2, RelayProtoError::Kind::InvalidPublicKey,
       "Invalid public key: data is not a valid public key"},
      {"batch without segment size", cat({{7}, alice_id, {0}, {0}}), V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"endpoint gone with 31 bytes", cat({{8}, filled(31)}), V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"endpoint gone with 33 bytes", cat({{8}, alice_id, {0}}), V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"endpoint gone with an invalid id", cat({{8}, bad_id}), V::V2, RelayProtoError::Kind::InvalidPublicKey,
       "Invalid public key: data is not a valid public key"},
      {"ping of 7 bytes", {9, 1, 2, 3, 4, 5, 6, 7}, V::V2, RelayProtoError::Kind::InvalidFrame, "Invalid frame encoding"},
      {"pong of 9 bytes", {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"health in version 2", {11, 'x'}, V::V2, RelayProtoError::Kind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health not utf-8", {11, 'a', 0xc3}, V::V1, RelayProtoError::Kind::InvalidProtocolMessageEncoding,
       "Invalid protocol message encoding: incomplete utf-8 byte sequence from index 1"},
      {"health with a surrogate", {11, 0xed, 0xa0, 0x80}, V::V1, RelayProtoError::Kind::InvalidProtocolMessageEncoding,
       "Invalid protocol message encoding: invalid utf-8 sequence of 1 bytes from index 0"},
      {"restarting of 7 bytes", {12, 0, 0, 3, 0xe8, 0, 0, 0xea}, V::V2, RelayProtoError::Kind::InvalidFrame,
       "Invalid frame encoding"},
      {"status in version 1", {13, 0}, V::V1, RelayProtoError::Kind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"empty status", {13}, V::V2, RelayProtoError::Kind::InvalidFrame, "Invalid frame encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCache cache;
    auto got = decode_relay_message(Bytes(c.frame), c.version, cache);
    // On an unexpected success the decoded message is printed, since there is no error to show.
    ASSERT_FALSE(got) << debug(*got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    EXPECT_EQ(got.error().to_string(), c.text);
  }
}

// Decoding must not copy the payload: the contents are a view into the frame's own storage, which
// matters for large datagrams.
TEST(RelayFrame, DecodedContentsShareTheReceivedBuffer) {
  KeyCache cache;
  // Kept as a named value so that its buffer can be compared with the decoded contents after the
  // call.
  const Bytes frame(cat({{6}, alice_id, {0}, {1, 2, 3, 4}}));
  auto got = decode_relay_message(frame, V::V2, cache);
  ASSERT_TRUE(got);
  // A reference into the decoded result, valid only while got is alive.
  const auto& datagrams = std::get<ReceivedDatagrams>(*got).datagrams;
  EXPECT_TRUE(datagrams.contents.shares_buffer_with(frame));
  // The contents start after 1 type byte, 32 id bytes and 1 ECN byte, hence offset 34.
  EXPECT_EQ(datagrams.contents.data(), frame.data() + 34);
}

// What the client sends: every message encodes to its frame, and the relay's decoder reads it back.
struct EncodeCase {
  std::string name;
  ClientToRelayMsg msg;
  Buf frame;
};

TEST(RelayFrame, EncodesEveryClientMessage) {
  // Whether a segment size is present picks the frame type: 4 without one, 5 with one. The size
  // follows the ECN byte in big-endian order, so 1200 becomes 0x04 0xb0. A missing ECN codepoint
  // is written as 0.
  const std::vector<EncodeCase> cases = {
      {"datagram", SendDatagrams{alice, {EcnCodepoint::Ce, std::nullopt, Bytes::copy_from(Buf{1, 2})}},
       cat({{4}, alice_id, {3}, {1, 2}})},
      {"datagram not ecn-capable", SendDatagrams{alice, {std::nullopt, std::nullopt, Bytes::copy_from(Buf{1})}},
       cat({{4}, alice_id, {0}, {1}})},
      {"batch", SendDatagrams{alice, {EcnCodepoint::Ect1, 1200, Bytes::copy_from(Buf{5, 6, 7})}},
       cat({{5}, alice_id, {1}, {0x04, 0xb0}, {5, 6, 7}})},
      {"ping", Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, Buf{9, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"pong", Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, Buf{10, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_client_message(c.msg);
    ASSERT_TRUE(frame) << frame.error().to_string();
    // The literal bytes are needed beside the round trip below: if encoder and decoder shared the
    // same mistake, such as swapped byte order, the round trip alone would still pass.
    EXPECT_EQ(*frame, c.frame);
    KeyCache cache;
    auto back = decode_client_message(Bytes(*frame), cache);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.msg);
  }
}

// Probes both ends of the permitted size range, for frames with and without a segment size.
// Contents are filler, as only their length matters here.
struct SizeCase {
  std::string name;
  std::size_t contents;
  std::optional<std::uint16_t> segment_size;
  std::optional<std::string> error;  // none: encodes, to a frame of 34 (+2) + contents bytes
};

TEST(RelayFrame, EncodingLimits) {
  // Here the limit covers the whole frame, type byte included, unlike in the decoder. A single
  // datagram has 34 bytes of overhead, so 65502 bytes of contents give exactly 65536 and 65503
  // give 65537. A batch has 36, so its largest contents are 65500. Empty contents are refused when
  // sending, although the decoder accepts an empty datagram.
  const std::vector<SizeCase> cases = {
      {"largest single", 65502, std::nullopt, std::nullopt},
      {"single one past", 65503, std::nullopt, "Exceeds max packet size (65536): 65537"},
      {"largest batch", 65500, 1000, std::nullopt},
      {"batch one past", 65501, 1000, "Exceeds max packet size (65536): 65537"},
      {"empty", 0, std::nullopt, "Attempted to send empty packet"},
      {"empty batch", 0, 10, "Attempted to send empty packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientToRelayMsg msg = SendDatagrams{alice, {std::nullopt, c.segment_size, Bytes(filled(c.contents))}};
    auto frame = encode_client_message(msg);
    if (c.error) {
      // ASSERT because the next line reads the error, which exists only if encoding failed.
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(frame) << frame.error().to_string();
      EXPECT_EQ(frame->size(), 34 + (c.segment_size ? 2 : 0) + c.contents);
      EXPECT_LE(frame->size(), MAX_PACKET_SIZE);
    }
  }
}

// The relay's own encoder writes what the client's decoder reads, for every relay frame.
TEST(RelayFrame, RelayEncoderRoundTripsThroughClientDecoder) {
  // Each message is paired with a version whose decoder accepts it, because encode_relay_message
  // takes no version and cannot refuse a mismatch. The values probe what could get lost on the
  // wire: a status byte with no known meaning (200), a restart delay that is not a whole second
  // (1500 ms), a two-byte UTF-8 character, and contents of 4 bytes that do not divide evenly by
  // the segment size of 3.
  const std::vector<std::pair<RelayToClientMsg, V>> messages = {
      {ReceivedDatagrams{alice, {EcnCodepoint::Ect0, std::nullopt, Bytes::copy_from(Buf{1, 2, 3})}}, V::V2},
      {ReceivedDatagrams{alice, {std::nullopt, 3, Bytes::copy_from(Buf{1, 2, 3, 4})}}, V::V2},
      {EndpointGone{alice}, V::V2},
      {Status::from_byte(2), V::V2},
      {Status::from_byte(200), V::V2},
      {Restarting{std::chrono::milliseconds(1500), std::chrono::minutes(2)}, V::V2},
      {Ping{{9, 9, 9, 9, 9, 9, 9, 9}}, V::V1},
      {Pong{{1, 1, 1, 1, 1, 1, 1, 1}}, V::V1},
      {Health{"relay overloaded \xc3\xa4"}, V::V1},
  };
  for (const auto& [msg, version] : messages) {
    SCOPED_TRACE(debug(msg));
    auto frame = encode_relay_message(msg);
    ASSERT_TRUE(frame) << frame.error().to_string();
    KeyCache cache;
    auto back = decode_relay_message(Bytes(*frame), version, cache);
    ASSERT_TRUE(back) << back.error().to_string();
    // Durations are compared by length, not unit, so 2 minutes equals the 120000 ms read back.
    EXPECT_EQ(*back, msg);
  }
}

TEST(RelayFrame, RelayRefusesFramesClientsMayNotSend) {
  // Of the types 0 to 13, the ones left out are 4, 5, 9 and 10: datagram, batch, ping and pong,
  // which clients do send. The body is the same for each type and does not fit most of them, so
  // the expected kind also shows that the type is judged before the body.
  for (std::uint8_t type : {0, 1, 2, 3, 6, 7, 8, 11, 12, 13}) {
    SCOPED_TRACE(type);
    KeyCache cache;
    auto got = decode_client_message(Bytes(cat({{type}, alice_id, {0}, {1}})), cache);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), RelayProtoError::Kind::InvalidFrameType);
  }
  KeyCache cache;
  // Type 4 is permitted, so this frame gets past the direction check and fails on the id instead.
  auto bad = decode_client_message(Bytes(cat({{4}, bad_id, {0}, {1}})), cache);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RelayProtoError::Kind::InvalidPublicKey);
}

// These strings end up in error texts and logs, so a changed word here is a visible change. An
// unknown status byte keeps its number in both forms, which lets a reader tell which value the
// relay sent.
TEST(RelayFrame, TextForms) {
  EXPECT_EQ(frame_type_name(FrameType::ServerChallenge), "ServerChallenge");
  EXPECT_EQ(frame_type_name(FrameType::RelayToClientDatagramBatch), "RelayToClientDatagramBatch");
  EXPECT_EQ(frame_type_name(FrameType::Status), "Status");
  EXPECT_EQ(Status::from_byte(0).message(), "The connection is healthy and has recovered from previous problems");
  EXPECT_EQ(Status::from_byte(1).message(),
            "Another endpoint connected with the same endpoint id. No more messages will be received.");
  EXPECT_TRUE(Status::from_byte(2).message().starts_with("The relay is rate-limiting this endpoint;"));
  // Matches only the fixed words around the link, so the target can change without touching this
  // test.
  EXPECT_NE(Status::from_byte(2).message().find(". Read more about rate limiting at "), std::string::npos);
  EXPECT_EQ(Status::from_byte(7).message(), "Unsupported health message (7)");
  EXPECT_EQ(debug(RelayToClientMsg{Status::from_byte(7)}), "Status(Unknown(7))");
  EXPECT_EQ(debug(RelayToClientMsg{Restarting{std::chrono::seconds(1), std::chrono::seconds(60)}}),
            "Restarting { reconnect_in: 1s, try_for: 60s }");
  const auto datagrams = debug(RelayToClientMsg{
      ReceivedDatagrams{alice, {EcnCodepoint::Ect0, 1200, Bytes::copy_from(std::string_view("secret"))}}});
  EXPECT_NE(datagrams.find("Datagrams { ecn: Some(Ect0), segment_size: Some(1200), .. }"), std::string::npos) << datagrams;
  // The payload must stay out of debug output; ".." stands in its place, and only the ECN
  // codepoint and segment size are shown.
  EXPECT_EQ(datagrams.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zevo::relay
