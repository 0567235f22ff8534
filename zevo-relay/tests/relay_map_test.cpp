/*
 * Builds relay maps from a few configurations and checks their order, their lookups and their
 * printed form. Entries are held through shared pointers, so the tests compare addresses as well
 * as values to show that lookups and map copies refer to the same configuration.
 */
#include "zevo-relay/src/relay_map.hpp"

#include <gtest/gtest.h>

namespace zevo::relay {
namespace {

RelayUrl url(std::string_view text) { return RelayUrl::parse(text).value(); }

TEST(RelayMap, OrderedByUrlTextAndLookedUpExactly) {
  // Given in the order b, a, c, so that keeping the insertion order would fail the checks below.
  RelayMap map({RelayConfig{url("https://b.test/"), RelayQuicConfig{7842}, std::nullopt},
                RelayConfig{url("https://a.test/"), std::nullopt, "secret-token"},
                RelayConfig{url("https://c.test/Path"), std::nullopt, std::nullopt}});
  std::vector<std::string> urls;
  for (const auto& u : map.urls()) urls.push_back(u.to_string());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/Path"}));
  ASSERT_EQ(map.relays().size(), 3u);
  EXPECT_EQ(map.relays()[0]->url.to_string(), "https://a.test/");
  EXPECT_EQ(map.len(), 3u);
  EXPECT_FALSE(map.is_empty());

  // Only the case of the P differs, so a lookup that ignored case in the path would wrongly
  // succeed.
  EXPECT_EQ(map.get(url("https://c.test/path")), nullptr);
  auto a = map.get(url("https://a.test/"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), map.relays()[0].get()) << "the shared value, not a copy";
  const RelayMap copy = map;
  EXPECT_EQ(copy.get(url("https://a.test/")).get(), a.get());
}

TEST(RelayMap, EmptyMap) {
  RelayMap map;
  EXPECT_TRUE(map.relays().empty());
  EXPECT_TRUE(map.urls().empty());
  EXPECT_EQ(map.len(), 0u);
  EXPECT_TRUE(map.is_empty());
}

TEST(RelayMap, DiagnosticFormHidesTheToken) {
  const RelayConfig config{url("https://a.test/"), RelayQuicConfig{7842}, "secret-token"};
  const auto text = config.debug();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  // The port must still be printed: hiding the token may not drop the other fields.
  EXPECT_NE(text.find("RelayQuicConfig { port: 7842 }"), std::string::npos) << text;
  RelayMap map({config});
  EXPECT_EQ(map.debug().find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace zevo::relay
