/*
 * Checks the PCP MAP encoder and decoder byte by byte, without a socket. Requests are built from a
 * struct and compared with written-out bytes. Responses start from one well-formed message, which
 * each case may patch, cut or extend before decode_map_response sees it, and the case's own check
 * then examines the result or the error. The same counting nonce runs through both directions, so
 * a field shifted by even one byte shows up. A last table pins the name and the lifetime class of
 * the result codes.
 */
#include "zevo/src/portmapper/pcp_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zevo::portmapper::pcp {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Takes ints because std::byte has no implicit conversion from them; each value must fit in 0 to
// 255, as the cast keeps only the low eight bits.
std::vector<std::byte> bytes(std::initializer_list<int> list) {
  std::vector<std::byte> out;
  for (int b : list) out.push_back(std::byte(b));
  return out;
}

// Gives 1, 2, 3 and so on. The byte tables below spell the nonce out as 1 to 12, so the two must
// change together.
Nonce counting_nonce() {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i + 1);
  return n;
}

TEST(PcpCodec, MapRequestBytes) {
  MapRequest r;
  r.client = make_address_v4("192.168.77.2");
  r.nonce = counting_nonce();
  r.lifetime = 7200;
  r.internal_port = 40001;
  r.suggested_external_port = 40002;
  const auto expected = bytes({
      0x02, 0x01, 0x00, 0x00,                                                  // version 2, R=0 MAP, reserved
      0x00, 0x00, 0x1c, 0x20,                                                  // lifetime 7200
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 77, 2,               // client, IPv4-mapped
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                                   // nonce
      17, 0, 0, 0,                                                             // UDP, reserved
      0x9c, 0x41, 0x9c, 0x42,                                                  // internal, suggested external
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0,                    // no preference: ::ffff:0:0
  });
  EXPECT_EQ(encode_map_request(r), expected);

  // A deletion is the same message with lifetime 0, so only the two fields changed here are
  // compared, after the size is known to be right.
  r.lifetime = 0;  // the deletion
  r.suggested_external = make_address_v4("6.77.0.1");
  const auto deletion = encode_map_request(r);
  ASSERT_EQ(deletion.size(), map_message_size);
  // The lifetime sits at offsets 4 to 7, right after version, opcode and the reserved bytes.
  EXPECT_EQ(std::vector(deletion.begin() + 4, deletion.begin() + 8), bytes({0, 0, 0, 0}));
  // The suggested external address is the last field, and an IPv4 address fills the last four of
  // its sixteen bytes.
  EXPECT_EQ(std::vector(deletion.end() - 4, deletion.end()), bytes({6, 77, 0, 1}));
}

// A MAP response as a server lays it out; `edit` bends it for one case.
std::vector<std::byte> response(int result, std::function<void(std::vector<std::byte>&)> edit = {}) {
  // The message is 60 bytes: a 24-byte header, then the nonce at 24, the protocol at 36, the ports
  // at 40 and 42, and the external address at 44. The edits below rely on these offsets.
  auto b = bytes({
      0x02, 0x81, 0x00, result,                                                // version 2, R=1 MAP, result
      0x00, 0x00, 0x0e, 0x10,                                                  // lifetime 3600
      0x00, 0x01, 0x00, 0x00,                                                  // epoch 65536
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                      // reserved
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                                   // nonce
      17, 0, 0, 0,                                                             // UDP
      0x9c, 0x41, 0xc3, 0x50,                                                  // internal 40001, external 50000
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 6, 77, 0, 1,                   // external 6.77.0.1
  });
  // Calling an empty std::function throws, so the default argument has to be tested first.
  if (edit) edit(b);
  return b;
}

TEST(PcpCodec, MapResponses) {
  struct Case {
    const char* name;
    std::vector<std::byte> input;
    std::function<void(const std::expected<MapResponse, DecodeError>&)> check;
  };
  // Builds a check for one expected error. The inner lambda copies e because it outlives this call
  // inside the case table.
  const auto error_is = [](DecodeError e) {
    return [e](const std::expected<MapResponse, DecodeError>& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), e) << decode_error_name(r.error());
    };
  };
  // The cuts separate two errors: less than a whole header is TooShort, while a success with a
  // whole header but an incomplete MAP body is Truncated. Extending with resize appends zero
  // bytes, which are accepted up to max_message_size, and one more byte gives TooLong.
  const std::vector<Case> cases = {
      {"success", response(0),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->result, 0);
         EXPECT_EQ(r->lifetime, 3600u);
         EXPECT_EQ(r->epoch, 65536u);
         EXPECT_EQ(r->nonce, counting_nonce());
         EXPECT_EQ(r->protocol, protocol_udp);
         EXPECT_EQ(r->internal_port, 40001);
         EXPECT_EQ(r->external_port, 50000);
         EXPECT_EQ(r->external, make_address("6.77.0.1")) << "an IPv4-mapped answer reads as IPv4";
       }},
      {"IPv6 external address stays IPv6",
       response(0, [](auto& b) {
         // Overwrites the whole address at offset 44 with 20 01, thirteen zeros and 01, which
         // removes the IPv4-mapped prefix as well.
         for (int i = 0; i < 16; ++i) b[44 + i] = std::byte(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 15 ? 1 : 0);
       }),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->external, make_address("2001::1"));
       }},
      {"error with its payload", response(8),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->result, 8);
         EXPECT_EQ(result_name(r->result), "NO_RESOURCES");
       }},
      {"error cut after the header", [] { auto b = response(2); b.resize(header_size); return b; }(),
       [](const auto& r) {
         // A refusal needs no MAP body, since its result code is in the header. The same cut on a
         // success is an error in the next case.
         ASSERT_TRUE(r);
         EXPECT_EQ(result_name(r->result), "NOT_AUTHORIZED");
       }},
      {"success cut after the header", [] { auto b = response(0); b.resize(header_size); return b; }(),
       error_is(DecodeError::Truncated)},
      {"success one byte short", [] { auto b = response(0); b.pop_back(); return b; }(),
       error_is(DecodeError::Truncated)},
      {"one byte short of a header", [] { auto b = response(0); b.resize(header_size - 1); return b; }(),
       error_is(DecodeError::TooShort)},
      {"empty", {}, error_is(DecodeError::TooShort)},
      {"a request, not a response", response(0, [](auto& b) { b[1] = std::byte(0x01); }),
       error_is(DecodeError::NotResponse)},
      {"a response to ANNOUNCE", response(0, [](auto& b) { b[1] = std::byte(0x80); }),
       error_is(DecodeError::WrongOpcode)},
      {"options up to the limit", [] { auto b = response(0); b.resize(max_message_size); return b; }(),
       [](const auto& r) { EXPECT_TRUE(r); }},
      {"past the limit", [] { auto b = response(0); b.resize(max_message_size + 1); return b; }(),
       error_is(DecodeError::TooLong)},
      {"NAT-PMP server's answer to a version-2 request", bytes({0x00, 0x81, 0x00, 0x01, 0, 0, 0, 5}),
       [](const auto& r) {
         // This answer has only 8 bytes and version 0, yet it must not end as TooShort: it decodes
         // to the unsupported-version result, so a caller sees an ordinary refusal.
         ASSERT_TRUE(r);
         EXPECT_EQ(r->result, static_cast<std::uint8_t>(ResultCode::UnsuppVersion));
       }},
      {"NAT-PMP request echoed back", bytes({0x00, 0x01, 0x00, 0x00}), error_is(DecodeError::NotResponse)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(decode_map_response(c.input));
  }
}

TEST(PcpCodec, ResultCodes) {
  struct Case {
    std::uint8_t code;
    const char* name;
    bool long_lifetime;  // RFC 6887 section 7.4: asking again soon will not help
  };
  // Code 13 is the last one with a name; 14 and 255 check that a value beyond it gives "unknown"
  // and does not count as long-lived.
  const Case cases[] = {
      {0, "SUCCESS", false},          {1, "UNSUPP_VERSION", true},          {2, "NOT_AUTHORIZED", true},
      {3, "MALFORMED_REQUEST", true}, {4, "UNSUPP_OPCODE", true},           {5, "UNSUPP_OPTION", true},
      {6, "MALFORMED_OPTION", true},  {7, "NETWORK_FAILURE", false},        {8, "NO_RESOURCES", false},
      {9, "UNSUPP_PROTOCOL", true},   {10, "USER_EX_QUOTA", false},         {11, "CANNOT_PROVIDE_EXTERNAL", false},
      {12, "ADDRESS_MISMATCH", true}, {13, "EXCESSIVE_REMOTE_PEERS", false}, {14, "unknown", false},
      {255, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(result_name(c.code), c.name);
    EXPECT_EQ(is_long_lifetime_error(c.code), c.long_lifetime);
  }
}

}  // namespace
}  // namespace zevo::portmapper::pcp
