/*
 * Tests signed endpoint records in both directions: endpoint info becomes a DNS message that is
 * signed and packed, and a relay payload is verified and read back into the same info. A relay
 * payload is a 64-byte signature, an 8-byte big-endian timestamp and the DNS message; the public
 * key is not in it and is passed alongside. The vector test pins those bytes, and the later tests
 * cover refused payloads, size limits, timestamp order and the text attributes. The helpers build
 * keys and info from plain text so that cases stay short.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-dns/src/attrs/txt_attrs.hpp"
#include "zevo-dns/src/keyrec/signed_packet.hpp"
#include "zevo-dns/tests/vectors.hpp"

namespace zevo {
namespace {

using testing::read_vectors;
using testing::unhex;

// The span takes 32 bytes without checking, so the text must hold at least 64 hex digits. The
// tests repeat one digit: 64 times '3' gives 32 bytes of 0x33.
SecretKey key_from_hex(const std::string& hex) {
  auto b = unhex(hex);
  return SecretKey::from_bytes(std::span<const std::uint8_t, 32>(b.data(), 32));
}

// Builds the expected info through the library's own attribute parser. An attribute that does not
// parse fails the test but is skipped, so the remaining ones are still compared.
EndpointInfo info_of(const PublicKey& id, const std::vector<std::string>& attrs) {
  TxtAttrs t{id, {}};
  for (const auto& a : attrs) {
    auto p = parse_txt_attr(a);
    EXPECT_TRUE(p) << a;
    if (p) t.add(p->first, p->second);
  }
  return txt_attrs_to_endpoint_info(t);
}

// Splits at the 0x1f byte, so "a", 0x1f, "b" gives two attributes. An empty text means no
// attributes, not one empty attribute, hence the early return.
std::vector<std::string> split_attrs(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto sep = s.find('\x1f', start);
    out.push_back(s.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) return out;
    start = sep + 1;
  }
}

// Records made by an independent implementation: our message bytes, signing input and signature agree with
// them, and each verifies and reads back to the attributes it was made from.
TEST(SignedRecord, AgreesWithAnIndependentImplementation) {
  const auto rows = read_vectors("records.txt");
  // A vector file that cannot be opened reads as zero rows, and the loop would then pass without
  // checking anything.
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    // The fields of a row are the case name, secret key in hex, TTL, timestamp, attributes, DNS
    // message in hex and relay payload in hex.
    SCOPED_TRACE(row[0]);
    const auto key = key_from_hex(row[1]);
    const auto ttl = static_cast<std::uint32_t>(std::stoul(row[2]));
    const auto ts = std::stoull(row[3]);
    const auto attrs = split_attrs(row[4]);
    const auto message = unhex(row[5]);
    const auto payload = unhex(row[6]);
    const auto info = info_of(key.public_key(), attrs);

    auto ours = record_message(info, key.public_key(), ttl);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(*ours, message);
    // Signs the vector's message at the vector's timestamp. The comparison relies on signing being
    // deterministic: the same key and input must give the same 64 bytes that open the payload.
    const auto sig = key.sign(signed_message(ts, message));
    EXPECT_EQ(std::vector<std::uint8_t>(sig.bytes.begin(), sig.bytes.end()),
              std::vector<std::uint8_t>(payload.begin(), payload.begin() + 64));

    auto packet = signed_packet_from_relay_payload(key.public_key(), payload);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_EQ(packet->timestamp(), ts);
    EXPECT_EQ(signed_packet_txt_strings(*packet), attrs);
    auto back = signed_packet_to_endpoint_info(*packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);

    // Our own build of the same info verifies and reads back the same way.
    auto built = signed_packet_from_endpoint_info(info, key, ttl);
    ASSERT_TRUE(built);
    // The build takes no timestamp from the row, so its bytes cannot be compared with the vector.
    // It goes through verification instead.
    auto rechecked = signed_packet_from_relay_payload(key.public_key(), built->relay_payload());
    ASSERT_TRUE(rechecked);
    EXPECT_EQ(*signed_packet_to_endpoint_info(*rechecked), info);
  }
}

TEST(SignedRecord, MalformedRecordsAreRefusedWithTheirError) {
  const auto key = key_from_hex(std::string(64, '3'));
  const auto other = key_from_hex(std::string(64, '4'));
  auto url = RelayUrl::parse("https://relay.example/").value();
  const EndpointInfo info{key.public_key(), {{TransportAddr::relay(url)}, {}}};
  const auto good = signed_packet_from_endpoint_info(info, key, 30).value();
  const auto payload = std::vector<std::uint8_t>(good.relay_payload().begin(), good.relay_payload().end());
  // Returns a copy of the good payload with the lowest bit of one byte inverted. Offset 3 falls in
  // the signature (0 to 63), 70 in the timestamp (64 to 71), and the last byte in the DNS message.
  auto flipped = [&](std::size_t at) {
    auto p = payload;
    p[at] ^= 0x01;
    return p;
  };
  struct Case {
    const char* name;
    PublicKey key;
    std::vector<std::uint8_t> payload;
    DecodingError::Kind kind;
    std::string message;
  };
  // Sizes in the messages include the 32-byte key: 71 bytes count as 103, one below the minimum,
  // and 1073 count as 1105, one above the maximum. Payloads of 72 and 1072 bytes sit exactly on
  // the limits (104 and 1104), so they pass the length check and fail at the signature.
  const Case cases[] = {
      {"empty body", key.public_key(), {}, DecodingError::Kind::TooShort, "Signed packet too short: 32 bytes (min 104)"},
      {"71 bytes", key.public_key(), std::vector<std::uint8_t>(71), DecodingError::Kind::TooShort,
       "Signed packet too short: 103 bytes (min 104)"},
      {"1073 bytes", key.public_key(), std::vector<std::uint8_t>(1073), DecodingError::Kind::TooLarge,
       "Signed packet too large: 1105 bytes (max 1104)"},
      {"72 zero bytes", key.public_key(), std::vector<std::uint8_t>(72), DecodingError::Kind::SignatureError, "Invalid signature"},
      {"1072 zero bytes", key.public_key(), std::vector<std::uint8_t>(1072), DecodingError::Kind::SignatureError,
       "Invalid signature"},
      {"signature bit", key.public_key(), flipped(3), DecodingError::Kind::SignatureError, "Invalid signature"},
      {"timestamp bit", key.public_key(), flipped(70), DecodingError::Kind::SignatureError, "Invalid signature"},
      {"message bit", key.public_key(), flipped(payload.size() - 1), DecodingError::Kind::SignatureError, "Invalid signature"},
      {"signed by another key", other.public_key(), payload, DecodingError::Kind::SignatureError, "Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = signed_packet_from_relay_payload(c.key, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A correctly signed message of exactly 72 bytes whose DNS part does not parse.
  std::vector<std::uint8_t> bad_dns(3, 0xFF);
  // The signature has to be valid here, otherwise the result would be SignatureError and the DNS
  // parser would not be reached.
  const auto s = key.sign(signed_message(9, bad_dns));
  std::vector<std::uint8_t> p(s.bytes.begin(), s.bytes.end());
  // Appends the timestamp with its highest byte first: seven zero bytes, then 9. It must equal the
  // 9 that was signed above.
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(std::uint64_t{9} >> (8 * i)));
  p.insert(p.end(), bad_dns.begin(), bad_dns.end());
  auto r = signed_packet_from_relay_payload(key.public_key(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodingError::Kind::DnsError);
  EXPECT_EQ(r.error().message(), "DNS decoding error");
}

TEST(SignedRecord, BuildLimitsSitAtTheirEdges) {
  const auto key = key_from_hex(std::string(64, '5'));
  auto with_user = [&](std::size_t n) {
    return EndpointInfo{key.public_key(), {{}, UserData{std::string(n, 'u')}}};
  };
  // "user-data=" is 10 bytes: 245 gives a 255-byte string, 246 one of 256.
  EXPECT_TRUE(signed_packet_from_endpoint_info(with_user(245), key, 30));
  auto too_long = signed_packet_from_endpoint_info(with_user(246), key, 30);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "EncodingError::FailedBuildingPacket");
  // The outer message is general; the source shows that the DNS layer refused the string.
  EXPECT_EQ(too_long.error().source().kind(), SignedPacketBuildError::Kind::DnsError);

  // Message size: 12 header + first record (71 + string) + later records (12 + string).
  auto with_addrs = [&](std::size_t target) {
    std::vector<TransportAddr> addrs;
    std::size_t size = 12;
    std::uint16_t port = 1;
    while (true) {
      // The rising port keeps the addresses distinct; a repeated one could not count as a further
      // record.
      auto a = TransportAddr::ip(UdpAddr(boost::asio::ip::make_address("10.0.0.1"), port++));
      const std::size_t len = 5 + socket_addr_text(*a.as_ip()).size() + 1;
      const std::size_t rec = (addrs.empty() ? 60 : 2) + 10 + len;
      if (size + rec > target) break;
      size += rec;
      addrs.push_back(a);
    }
    return std::pair{EndpointInfo{key.public_key(), {addrs, {}}}, size};
  };
  auto [info, size] = with_addrs(1000);
  auto m = record_message(info, key.public_key(), 30);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), size);
  EXPECT_LE(m->size(), 1000u);

  auto empty = signed_packet_from_endpoint_info(EndpointInfo{key.public_key(), {}}, key, 30);
  ASSERT_TRUE(empty);
  // With no records just the fixed parts remain: 32 key + 64 signature + 8 timestamp + 12 DNS
  // header = 116.
  EXPECT_EQ(empty->bytes().size(), 116u);
}

TEST(SignedRecord, TimestampsStrictlyIncreaseAcrossThreads) {
  // One vector per thread, so the threads share nothing but the timestamp source and need no lock.
  // They are read after the joins.
  std::vector<std::uint64_t> seen[4];
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] {
      for (int i = 0; i < 2000; ++i) s.push_back(next_record_timestamp());
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : seen) {
    // Within one thread the order of calls is known, so the values must rise strictly.
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]);
    all.insert(all.end(), s.begin(), s.end());
  }
  // Between threads the call order is unknown, so just uniqueness is checked: sorting puts equal
  // values side by side, where adjacent_find would see them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(TxtAttrs, AttributeStringsAndNames) {
  struct Case {
    const char* text;
    bool ok;
    std::string value_or_message;
  };
  // The text splits at the first '=', so "addr=a=b" keeps "a=b" as its value. Keys are
  // case-sensitive, and an empty value is accepted.
  const Case attrs[] = {
      {"relay", false, "Expected format `key=value`, received `relay`"},
      {"Relay=https://x/", false, "Could not convert key to Attr"},
      {"addr=a=b", true, "a=b"},
      {"user-data=", true, ""},
      {"relay=https://relay.example/", true, "https://relay.example/"},
  };
  for (const auto& c : attrs) {
    SCOPED_TRACE(c.text);
    auto r = parse_txt_attr(c.text);
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(r ? r->second : r.error().message(), c.value_or_message);
  }
  const auto key = key_from_hex(std::string(64, '6')).public_key();
  const std::string z = codec::zbase32::encode(key.as_bytes());
  // The name needs the prefix label and the key label; labels after these two are ignored.
  EXPECT_EQ(endpoint_id_from_txt_name("_zevo." + z + ".records.test.").value(), key);
  EXPECT_EQ(endpoint_id_from_txt_name("_other." + z).error().message(),
            "Record is not an `zevo` record, expected `_zevo`, got `_other`");
  EXPECT_EQ(endpoint_id_from_txt_name("nodots").error().message(), "Expected 2 labels, received 1");
  EXPECT_EQ(endpoint_id_from_txt_name("_zevo.notakey").error().kind(), ParseError::Kind::DecodingError);
}

// Adding an attribute keeps its raw text; unreadable values fall away in the conversion to
// endpoint info. Of the five addresses and relays added, the bad URL, "a=b" and the repeated
// address go, which leaves two.
TEST(TxtAttrs, ValuesThatCannotBeReadAreDropped) {
  const auto key = key_from_hex(std::string(64, '7')).public_key();
  TxtAttrs t{key, {}};
  t.add(TxtAttr::Relay, "not a url");
  t.add(TxtAttr::Addr, "a=b");
  t.add(TxtAttr::Addr, "192.0.2.1:80");
  t.add(TxtAttr::Addr, "192.0.2.1:80");
  t.add(TxtAttr::Addr, "[fe80::1%2]:9");
  t.add(TxtAttr::UserData, std::string(246, 'x'));
  // A valid second value does not take the place of the refused 246-byte first one, so the user
  // data stays unset.
  t.add(TxtAttr::UserData, "later");
  const auto info = txt_attrs_to_endpoint_info(t);
  ASSERT_EQ(info.data.addrs.size(), 2u);
  EXPECT_EQ(socket_addr_text(*info.data.addrs[0].as_ip()), "192.0.2.1:80");
  EXPECT_EQ(socket_addr_text(*info.data.addrs[1].as_ip()), "[fe80::1%2]:9");
  EXPECT_FALSE(info.data.user_data);
  TxtAttrs u{key, {}};
  // 245 bytes is the longest user data accepted, the same edge as when building a packet.
  u.add(TxtAttr::UserData, std::string(245, 'y'));
  EXPECT_EQ(txt_attrs_to_endpoint_info(u).data.user_data->text.size(), 245u);
}

}  // namespace
}  // namespace zevo
