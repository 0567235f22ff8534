// The control-packet classifier and the strict body reader/writer: every datagram the endpoint receives goes
// through the classifier, and every body a peer sends through the reader.
#include "quic/path/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {
namespace {

using Bytes = std::vector<std::uint8_t>;

// make_address throws on malformed text, so a mistyped address in a case fails the test instead of
// quietly comparing something else.
SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

// Fills in the fixed prefix (four magic bytes, version 1, type) and leaves the rest zero. A size
// below 6 has no room for the prefix and gives zeros only. The zero key id and tag do no harm,
// because classify is given no key and so cannot authenticate anything.
Bytes control_packet(std::size_t size, std::uint8_t type = 6) {
  Bytes p(size, 0);
  if (size >= 6) {
    p[0] = 0x2A, p[1] = 0x51, p[2] = 0x56, p[3] = 0x50, p[4] = 1, p[5] = type;
  }
  return p;
}

TEST(PathWire, Classifier) {
  struct Case {
    const char* name;
    Bytes datagram;
    DatagramClass expected;
  };
  // Writes p[0] unconditionally, so size must be at least 1. The empty datagram is therefore
  // spelled {} in the table.
  auto with_first = [](std::uint8_t b0, std::size_t size = 50) {
    Bytes p(size, 0);
    p[0] = b0;
    return p;
  };
  // Damages one byte of a packet that is otherwise accepted, so a refusal can only come from that
  // byte. On the version byte, 1 ^ 0x03 gives version 2 and 1 ^ 0x01 gives version 0.
  auto flipped = [](std::size_t byte, std::uint8_t bit) {
    Bytes p = control_packet(42);
    p[byte] ^= bit;
    return p;
  };
  // The cases pin two boundaries. From 0x40 upwards the first byte alone makes a datagram QUIC,
  // even at a length of one. Below that, 0x2A must be followed by the rest of the magic, version 1
  // and a total of at least 42 bytes: a 22-byte header, the 4-byte body of the smallest message
  // and a 16-byte tag.
  const std::vector<Case> cases{
      {"empty", {}, DatagramClass::Unrecognised},
      {"0x00", with_first(0x00), DatagramClass::Unrecognised},
      {"0x29", with_first(0x29), DatagramClass::Unrecognised},
      {"0x3F", with_first(0x3F), DatagramClass::Unrecognised},
      {"0x40 short header", with_first(0x40), DatagramClass::Quic},
      {"0x7F short header", with_first(0x7F), DatagramClass::Quic},
      {"0x80 long header, fixed bit clear", with_first(0x80), DatagramClass::Quic},
      {"0xC0 long header", with_first(0xC0), DatagramClass::Quic},
      {"0xFF", with_first(0xFF), DatagramClass::Quic},
      {"one-byte QUIC", with_first(0x41, 1), DatagramClass::Quic},
      {"control, 42 bytes", control_packet(42), DatagramClass::Control},
      {"control, 41 bytes", control_packet(41), DatagramClass::Unrecognised},
      {"control, 1350 bytes", control_packet(1350), DatagramClass::Control},
      {"magic byte 0 off by one bit", flipped(0, 0x01), DatagramClass::Unrecognised},
      {"magic byte 3 off by one bit", flipped(3, 0x80), DatagramClass::Unrecognised},
      {"version 2", flipped(4, 0x03), DatagramClass::Unrecognised},
      {"version 0", flipped(4, 0x01), DatagramClass::Unrecognised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.datagram), c.expected);
  }
}

TEST(PathWire, HeaderRoundTripAndUnknownType) {
  // Each byte of the key id and of the sequence number is different, so a swapped or shifted byte
  // shows up in the comparisons below.
  Header h{MessageType::Punch, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ull};
  Bytes p(42, 0);
  write_header(h, p);
  EXPECT_EQ(classify(p), DatagramClass::Control);
  auto back = read_header(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MessageType::Punch);
  EXPECT_EQ(back->key_id, h.key_id);
  EXPECT_EQ(back->seq, h.seq);
  // The sequence number fills bytes 14 to 21, after magic (4), version (1), type (1) and key id
  // (8).
  EXPECT_EQ(p[14], 0x01);  // big-endian sequence
  EXPECT_EQ(p[21], 0x08);
  // The rest of the header is still the valid one written above, so the type byte alone causes the
  // refusal.
  for (std::uint8_t t : {0, 10, 0xff}) {
    p[5] = t;
    EXPECT_FALSE(read_header(p)) << int(t);
  }
}

// Addresses must be distinct, since the reader refuses duplicates; both the host part and the port
// change with i. The decimal suffix is parsed as hex in the IPv6 form, so entry 10 is ::10 (0x10),
// which is still unique. For IPv4, n must stay at or below 255 or the text no longer parses.
std::vector<SocketAddr> many(std::size_t n, bool v6) {
  std::vector<SocketAddr> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string ip = v6 ? "2001:db8::" + std::to_string(i + 1) : "192.0.2." + std::to_string(i + 1);
    out.push_back(addr(ip.c_str(), static_cast<std::uint16_t>(4000 + i)));
  }
  return out;
}

// Every message type survives the writer and the reader, at the sizes its edges allow.
TEST(PathWire, RoundTripEveryType) {
  struct Case {
    const char* name;
    Message msg;
    std::size_t pad_to;
    std::size_t wire_size;
  };
  // Each expected size is the body plus 38 bytes of header and tag. An address takes 7 bytes for
  // IPv4 (family, 4, port) and 19 for IPv6 (family, 16, port). Candidates and punch bodies start
  // with a 4-byte number and a 1-byte count, so 32 IPv6 entries give 5 + 32 * 19 = 613, and 651 on
  // the wire.
  const std::vector<Case> cases{
      {"probe, minimum", Probe{1, 2, 3}, 0, 72},
      {"probe, padded", Probe{~0ull, ~0u, ~0u}, 1350, 1350},
      {"probe reply, no address", ProbeReply{7, std::nullopt}, 0, 47},
      {"probe reply, v4", ProbeReply{7, addr("192.0.2.7", 4000)}, 0, 53},
      {"probe reply, v6", ProbeReply{7, addr("2001:db8::7", 65535)}, 0, 65},
      {"probe reply, padded", ProbeReply{7, addr("192.0.2.7", 1)}, 1350, 1350},
      {"status available", StatusMsg{1, 0}, 0, 43},
      {"status backup", StatusMsg{2, ~0u}, 0, 43},
      {"abandon", AbandonMsg{0x3e}, 0, 46},
      {"candidates, 0", CandidatesMsg{0, {}}, 0, 43},
      {"candidates, 1 v4", CandidatesMsg{1, many(1, false)}, 0, 50},
      {"candidates, 32 v6 (largest control packet)", CandidatesMsg{9, many(32, true)}, 0, 651},
      {"candidates ack", CandidatesAck{5}, 0, 42},
      {"punch, 32 v4", PunchMsg{3, many(32, false)}, 0, 267},
      {"punch ack", PunchAck{3}, 0, 42},
      {"observed v4", ObservedMsg{addr("198.51.100.1", 9)}, 0, 45},
      {"observed v6", ObservedMsg{addr("2001:db8::1", 9)}, 0, 57},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pad_to of 0 asks for no padding, yet the smallest probe still comes to 72 bytes: the
    // minimum is built into the size calculation.
    EXPECT_EQ(packet_size(c.msg, c.pad_to), c.wire_size);
    // The body is asked to fill what header and tag leave over. For a padded probe that is 1350 -
    // 38 = 1312 bytes, which the reader must then accept as fields followed by zeros.
    const Bytes body = encode_body(c.msg, c.wire_size - kHeaderSize - kTagSize);
    EXPECT_EQ(body.size() + kHeaderSize + kTagSize, c.wire_size);
    auto back = decode_body(message_type(c.msg), body);
    ASSERT_TRUE(back) << decode_error_name(back.error());
    EXPECT_EQ(*back, c.msg);
  }
}

// Senders write canonical forms: IPv4-mapped becomes 04, the scope id is not carried.
TEST(PathWire, AddressesGoOutCanonical) {
  const Bytes body = encode_body(ObservedMsg{addr("::ffff:192.0.2.7", 4000)});
  EXPECT_EQ(body, (Bytes{4, 192, 0, 2, 7, 0x0f, 0xa0}));
  // The scope id 3 means something on the sending host only, so the address that comes back equals
  // the one without it.
  auto back = decode_body(MessageType::Observed, encode_body(ObservedMsg{addr("fe80::1%3", 5)}));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ObservedMsg>(*back).addr, addr("fe80::1", 5));
}

TEST(PathWire, StrictReaderRefuses) {
  // Encodes one address entry by hand, bypassing the writer, so that ports the reader must refuse,
  // such as 0, can be put on the wire.
  auto v4 = [](std::uint16_t port) { return Bytes{4, 192, 0, 2, 1, static_cast<std::uint8_t>(port >> 8),
                                                  static_cast<std::uint8_t>(port)}; };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The announced count and the number of entries present are separate, which lets a case claim
  // more than it holds: list(2, 1) must end as Truncated. The last octet differs per entry, so the
  // 33-entry list cannot fail as a duplicate.
  auto list = [&](std::uint8_t count, std::size_t real) {
    Bytes b{0, 0, 0, 1, count};
    for (std::size_t i = 0; i < real; ++i) {
      Bytes a{4, 192, 0, 2, static_cast<std::uint8_t>(i + 1), 0x10, 0x00};
      b.insert(b.end(), a.begin(), a.end());
    }
    return b;
  };
  // 34 bytes are 16 bytes of fields and 18 of padding, which makes the 72-byte packet; 33 gives
  // 71.
  Bytes probe_body(34, 0);
  Bytes probe_short(33, 0);
  Bytes probe_padding = probe_body;
  probe_padding.back() = 1;
  // Eight bytes of fixed field, family 0 for no address, then three bytes of padding of which the
  // last is not zero.
  Bytes reply_padding = cat({Bytes(8, 0), Bytes{0}, Bytes{0, 0, 5}});
  struct Case {
    const char* name;
    MessageType type;
    Bytes body;
    DecodeError error;
  };
  // Each body is meant to break one rule, and the expected error also fixes the order of checks. A
  // 15-byte probe is both too small and short of a field byte, and Truncated must win, so fields
  // are read before the size is judged. Family 0 is valid in a probe reply but BadFamily in
  // candidates and observed, where an address is required.
  const std::vector<Case> cases{
      {"probe of 71 bytes", MessageType::Probe, probe_short, DecodeError::ProbeTooSmall},
      {"probe missing a field byte", MessageType::Probe, Bytes(15, 0), DecodeError::Truncated},
      {"probe non-zero padding", MessageType::Probe, probe_padding, DecodeError::NonZeroPadding},
      {"reply non-zero padding", MessageType::ProbeReply, reply_padding, DecodeError::NonZeroPadding},
      {"reply family 5", MessageType::ProbeReply, cat({Bytes(8, 0), Bytes{5}}), DecodeError::BadFamily},
      {"reply port 0", MessageType::ProbeReply, cat({Bytes(8, 0), v4(0)}), DecodeError::ZeroPort},
      {"reply v6 one byte missing", MessageType::ProbeReply, cat({Bytes(8, 0), Bytes{6}, Bytes(17, 1)}),
       DecodeError::Truncated},
      {"status one byte missing", MessageType::Status, Bytes{1, 0, 0, 0}, DecodeError::Truncated},
      {"status one byte extra", MessageType::Status, Bytes{1, 0, 0, 0, 1, 0}, DecodeError::TrailingBytes},
      {"status 0", MessageType::Status, Bytes{0, 0, 0, 0, 1}, DecodeError::BadStatus},
      {"status 3", MessageType::Status, Bytes{3, 0, 0, 0, 1}, DecodeError::BadStatus},
      {"abandon one byte extra", MessageType::Abandon, Bytes(9, 0), DecodeError::TrailingBytes},
      {"ack one byte missing", MessageType::CandidatesAck, Bytes(3, 0), DecodeError::Truncated},
      {"ack one byte extra", MessageType::CandidatesAck, Bytes(5, 0), DecodeError::TrailingBytes},
      {"punch ack one byte extra", MessageType::PunchAck, Bytes(5, 0), DecodeError::TrailingBytes},
      {"candidates 33 addresses", MessageType::Candidates, list(33, 33), DecodeError::TooManyAddresses},
      {"candidates count above contents", MessageType::Candidates, list(2, 1), DecodeError::Truncated},
      {"candidates one byte extra", MessageType::Candidates, cat({list(1, 1), Bytes{0}}), DecodeError::TrailingBytes},
      {"candidates no-address entry", MessageType::Candidates, Bytes{0, 0, 0, 1, 1, 0}, DecodeError::BadFamily},
      {"candidates port 0", MessageType::Candidates, cat({Bytes{0, 0, 0, 1, 1}, v4(0)}), DecodeError::ZeroPort},
      {"candidates duplicate", MessageType::Candidates, cat({Bytes{0, 0, 0, 1, 2}, v4(9), v4(9)}),
       DecodeError::DuplicateAddress},
      {"punch 33 addresses", MessageType::Punch, list(33, 33), DecodeError::TooManyAddresses},
      {"observed no address", MessageType::Observed, Bytes{0}, DecodeError::BadFamily},
      {"observed one byte extra", MessageType::Observed, cat({v4(9), Bytes{0}}), DecodeError::TrailingBytes},
      {"observed empty", MessageType::Observed, Bytes{}, DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_body(c.type, c.body);
    // Has to stop the test here: error() may not be called on a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << decode_error_name(r.error());
  }
}

// A mapped duplicate of an IPv4 address is the same candidate.
TEST(PathWire, MappedAndPlainFormsAreDuplicates) {
  Bytes b{0, 0, 0, 1, 2, 4, 192, 0, 2, 1, 0, 9, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 9};
  auto r = decode_body(MessageType::Candidates, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DecodeError::DuplicateAddress);
}

}  // namespace
}  // namespace quorvel::quic::path
