// The builder's defaults, and the keyed MAC behind stateless-reset tokens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zevo-base/src/blake3.hpp"
#include "zevo/src/endpoint/endpoint.hpp"

namespace zevo {
namespace {

TEST(BuilderSettings, DefaultsAreThePackagesAndTheTransportsWithOurChanges) {
  // The next test shows this variable cutting the default relays from four to two, so it is
  // cleared before the builder is made; otherwise the count of 4 below would depend on the shell
  // that runs the tests.
  unsetenv("ZEVO_FORCE_STAGING_RELAYS");
  const BuilderSettings s = Builder().settings();
  EXPECT_FALSE(s.secret_key);
  EXPECT_TRUE(s.alpn_protocols.empty());
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(s.relays);
  EXPECT_EQ(s.relays->size(), 4u);
  EXPECT_EQ(s.address_lookup.size(), 3u);
  EXPECT_FALSE(s.address_lookup_user_data);
  EXPECT_FALSE(s.dns_resolver);
  EXPECT_EQ(s.ca_roots.kind, CaRoots::Kind::WebRoots);
  EXPECT_TRUE(s.path_selector);
  EXPECT_TRUE(s.crypto_provider);
  EXPECT_EQ(s.max_tls_tickets, 256u);
  EXPECT_FALSE(s.keylog);
  EXPECT_FALSE(s.port_mapping);  // it talks to the gateway: only on when asked for
  EXPECT_TRUE(s.hooks.inner.empty());
  EXPECT_TRUE(s.bind_addrs.empty());

  const TransportConfig& t = s.transport_config;
  EXPECT_EQ(t.quic.max_idle_timeout, std::chrono::seconds(30));
  ASSERT_TRUE(t.quic.keep_alive_interval);
  EXPECT_EQ(*t.quic.keep_alive_interval, std::chrono::seconds(5));
  // The two path values belong together: three keep-alive intervals of 5 s fit into the 15 s after
  // which an idle path is given up, so a single lost keep-alive does not end it. For the
  // connection above, six fit into 30 s.
  EXPECT_EQ(t.default_path_idle_timeout, std::chrono::seconds(15));
  EXPECT_EQ(t.default_path_keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(t.max_concurrent_multipath_paths, 8u);
  EXPECT_EQ(t.max_remote_nat_traversal_addresses, 32u);
  EXPECT_EQ(t.observed_address_role, 1u);
  // Untouched transport defaults.
  const quorvel::quic::TransportConfig plain;
  EXPECT_EQ(t.quic.max_concurrent_bidi_streams, plain.max_concurrent_bidi_streams);
  EXPECT_EQ(t.quic.stream_receive_window, plain.stream_receive_window);
  EXPECT_EQ(t.quic.datagram_receive_buffer, plain.datagram_receive_buffer);
  EXPECT_EQ(t.quic.datagram_send_buffer, plain.datagram_send_buffer);
}

// The defaults are fetched twice within one process, so this also requires that the variable is
// read on each call and not remembered from the first.
TEST(BuilderSettings, TheStagingSwitchTakesTwoRelaysAndTheStagingRecordService) {
  setenv("ZEVO_FORCE_STAGING_RELAYS", "1", 1);
  const auto staging_relays = default_relay_urls();
  const auto staging_records = default_record_service();
  setenv("ZEVO_FORCE_STAGING_RELAYS", "", 1);  // empty counts as unset
  const auto relays = default_relay_urls();
  const auto records = default_record_service();
  // The environment belongs to the whole process, so the variable is removed again before later
  // tests run.
  unsetenv("ZEVO_FORCE_STAGING_RELAYS");
  EXPECT_EQ(staging_relays.size(), 2u);
  EXPECT_EQ(relays.size(), 4u);
  // Compares all pairs, two staging relays against four others, so the two sets may not share even
  // one URL.
  for (const auto& r : staging_relays)
    for (const auto& p : relays) EXPECT_NE(r.to_string(), p.to_string());
  EXPECT_NE(staging_records.url, records.url);
  EXPECT_NE(staging_records.dns_origin, records.dns_origin);
}

TEST(BuilderSettings, SettersReplaceOrAppend) {
  Builder b;
  // `no_relays` comes after `relay_map`, so the relays must end up unset whatever map was given
  // before.
  b.alpns({"a", "b"}).relay_map({}).clear_address_lookup().max_tls_tickets(3).keylog(true).no_relays().port_mapping(true);
  const auto& s = b.settings();
  EXPECT_EQ(s.alpn_protocols, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.relays);
  EXPECT_TRUE(s.address_lookup.empty());
  EXPECT_EQ(s.max_tls_tickets, 3u);
  EXPECT_TRUE(s.keylog);
  EXPECT_TRUE(s.port_mapping);
  // Unlike the ALPN list, which is set as a whole, hooks accumulate: two calls leave two entries,
  // in a list that had none.
  b.hook(std::make_shared<EndpointHooks>()).hook(std::make_shared<EndpointHooks>());
  EXPECT_EQ(b.settings().hooks.debug(), "EndpointHooksList { inner: [EndpointHooks, EndpointHooks] }");
}

TEST(TokenMacKey, SignsWithKeyedBlake3AndVerifiesOnlyTheExactTag) {
  std::array<std::uint8_t, 32> raw{};
  // Gives the bytes 1, 8, 15 and so on up to 218, all different and without wrapping, so a key
  // whose bytes were reordered or dropped would give another tag.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const TokenMacKey key(raw);
  const std::string data = "connection id 0123456789abcdef";
  const auto bytes = as_bytes(data);
  EXPECT_EQ(key.signature_len(), 32u);

  std::array<std::uint8_t, 32> tag{};
  key.sign(bytes, tag);
  // Compares with the hash computed straight from the raw bytes: the key must be used as given,
  // with no derivation step in between.
  EXPECT_EQ(tag, blake3::keyed_hash(raw, bytes));
  EXPECT_TRUE(key.verify(bytes, tag));

  std::vector<std::uint8_t> longer(tag.begin(), tag.end());
  longer.push_back(0);
  std::vector<std::uint8_t> last_differs(tag.begin(), tag.end());
  // Flips one bit in the last byte, which a comparison that stopped early would miss.
  last_differs.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tag;
  };
  // Wrong lengths must be refused as well as wrong contents: the 33-byte tag starts with all 32
  // correct bytes, and the 31-byte one matches as far as it goes.
  const Case cases[] = {
      {"31 bytes, a prefix of the tag", std::vector<std::uint8_t>(tag.begin(), tag.end() - 1)},
      {"33 bytes, the tag and one more", longer},
      {"32 bytes, last byte differs", last_differs},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(key.verify(bytes, c.tag));
  }
  // Another data string, same tag.
  EXPECT_FALSE(key.verify(as_bytes(std::string("another id")), tag));
}

// A random key must still verify its own tag; without that check, a `verify` that refuses
// everything would pass.
TEST(TokenMacKey, TwoRandomKeysDoNotAcceptEachOthersTags) {
  const auto a = TokenMacKey::random(), b = TokenMacKey::random();
  const std::string text = "reset";
  const auto data = as_bytes(text);
  std::array<std::uint8_t, 32> tag{};
  a.sign(data, tag);
  EXPECT_TRUE(a.verify(data, tag));
  EXPECT_FALSE(b.verify(data, tag));
}

TEST(AlpnText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // EF BF BD is U+FFFD in UTF-8. A sequence that is valid but cut short gives one replacement, so
  // E2 82 becomes one. A byte that cannot continue what precedes it is replaced separately: C0
  // never starts a character, so C0 AF gives two, and A0 may not follow ED, so ED A0 80 gives
  // three.
  const Case cases[] = {
      {"plain", "quorvel/ctrl/1", "quorvel/ctrl/1"},
      {"valid two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte", "\xE2\x82", "\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alpn_text(c.in), c.out);
  }
}

TEST(DnsConfig, ReadsNameserversAndSearchDomainsOfAResolvConf) {
  // Three nameserver lines yield two servers: the unparsable one is skipped without failing the
  // rest, and file order is kept. The comment and options lines add neither a server nor a search
  // domain.
  const auto c = DnsConfig::from_resolv_conf(
      "# comment\nnameserver 10.0.0.1\nnameserver ::1\nnameserver not-an-address\nsearch a.example b.example\n"
      "options ndots:2\n");
  ASSERT_EQ(c.nameservers.size(), 2u);
  EXPECT_EQ(c.nameservers[0].address().to_string(), "10.0.0.1");
  // The file names no port, so the standard DNS port is filled in.
  EXPECT_EQ(c.nameservers[0].port(), 53);
  EXPECT_EQ(c.nameservers[1].address().to_string(), "::1");
  EXPECT_EQ(c.search, (std::vector<std::string>{"a.example", "b.example"}));
  auto r = dns_resolver_new(c);
  // The resolver obtained through `reset` must carry the same configuration, not fall back to a
  // default one.
  EXPECT_EQ(r->reset()->config(), c);
}

}  // namespace
}  // namespace zevo
