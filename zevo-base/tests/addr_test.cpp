/*
 * Pins the exact text, parse results and ordering of custom addresses, relay URLs and endpoint
 * address sets. The expected strings are compared whole, so a change in spacing or letter case
 * fails here. Parsing is checked against tables of accepted and refused texts, and the set test
 * ties the variant's order to what iteration yields.
 */
#include <gtest/gtest.h>

#include "zevo-base/src/custom_addr.hpp"
#include "zevo-base/src/endpoint_addr.hpp"
#include "zevo-base/src/relay_url.hpp"

namespace zevo {
namespace {

TEST(CustomAddr, TextForms) {
  const std::vector<std::uint8_t> data = {0x0a, 0x0b};
  const CustomAddr addr(255, data);
  // The text form writes the id in hex without leading zeros, so 255 is `ff` and 0 is `0`; the
  // debug forms print it in decimal.
  EXPECT_EQ(addr.to_string(), "ff_0a0b");
  EXPECT_EQ(CustomAddr(0, {}).to_string(), "0_");
  EXPECT_EQ(addr.debug(), "CustomAddr { id: 255, data: [0a0b] }");
  EXPECT_EQ(addr.debug_pretty(), "CustomAddr {\n    id: 255,\n    data: Inline[0a0b],\n}");
  // 31 bytes is the first size kept on the heap; 30 still fit inline, and the pretty form shows
  // which storage is used.
  const std::vector<std::uint8_t> long_data(31, 0x01);
  const CustomAddr heap(1, long_data);
  EXPECT_FALSE(heap.is_inline());
  EXPECT_TRUE(CustomAddr(1, std::vector<std::uint8_t>(30, 1)).is_inline());
  std::string ones;
  for (int i = 0; i < 31; ++i) ones += "01";
  EXPECT_EQ(heap.debug_pretty(), "CustomAddr {\n    id: 1,\n    data: Heap[" + ones + "],\n}");
  EXPECT_EQ(CustomAddr::parse(heap.to_string()), heap);
}

TEST(CustomAddr, ParseTable) {
  using E = CustomAddrParseError;
  const CustomAddr expected(255, std::vector<std::uint8_t>{0x0a, 0x0b});
  struct Case {
    const char* text;
    std::expected<CustomAddr, E> result;
  };
  // The id allows either letter case and one leading plus, but the data takes lowercase hex only.
  // Sixteen f digits are the largest 64-bit id; a 1 with sixteen zeros is 2^64 and overflows to
  // BadId. Empty data is valid, an empty id is not.
  const Case cases[] = {
      {"ff_0a0b", expected},
      {"FF_0a0b", expected},
      {"+ff_0a0b", expected},
      {"ff_", CustomAddr(255, {})},
      {"ffffffffffffffff_00", CustomAddr(0xffffffffffffffff, std::vector<std::uint8_t>{0})},
      {"ff_0A0B", std::unexpected(E::BadData)},
      {"ff_0a0", std::unexpected(E::BadData)},
      {"ff", std::unexpected(E::MissingSeparator)},
      {"_0a0b", std::unexpected(E::BadId)},
      {"+_00", std::unexpected(E::BadId)},
      {"-_00", std::unexpected(E::BadId)},
      {"-1_00", std::unexpected(E::BadId)},
      {"++1_00", std::unexpected(E::BadId)},
      {"10000000000000000_00", std::unexpected(E::BadId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CustomAddr::parse(c.text), c.result);
  }
}

TEST(RelayUrl, TextAndDebugForms) {
  const auto url = RelayUrl::parse("HTTPS://Relay.Example:443");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->to_string(), "https://relay.example/");
  EXPECT_EQ(url->debug(), "RelayUrl(\"https://relay.example/\")");
  EXPECT_EQ(url->debug_pretty(), "RelayUrl(\n    \"https://relay.example/\",\n)");
  EXPECT_FALSE(RelayUrl::parse("not a url").has_value());
  // The first text is a prefix of the second, and a prefix sorts first.
  EXPECT_LT(*RelayUrl::parse("https://a.example/"), *RelayUrl::parse("https://a.example/x"));
}

TEST(AddrFilter, DebugForm) {
  EXPECT_EQ(debug(std::optional<AddrFilter>{}), "identity");
  // This filter keeps the addresses unchanged, yet it prints as a filter: the text depends on
  // presence, not on effect.
  const AddrFilter filter([](std::span<const TransportAddr>) { return std::optional<std::vector<TransportAddr>>{}; });
  EXPECT_EQ(debug(std::optional<AddrFilter>{filter}), "AddrFilter { .. }");
}

TEST(EndpointAddr, SetOrdersByKindAndDropsDuplicates) {
  const auto id = SecretKey::generate().public_key();
  const auto relay = TransportAddr::relay(*RelayUrl::parse("https://relay.example/"));
  const auto ip = TransportAddr::ip(UdpAddr(boost::asio::ip::make_address("127.0.0.1"), 5));
  const auto custom = TransportAddr::custom(CustomAddr(1, {}));
  // The addresses are given out of order and one twice. A variant compares by alternative index
  // before value, so the set yields relay, IP, custom, and the second equal IP address is dropped.
  EndpointAddr addr(id, {custom, ip, relay, ip});
  ASSERT_EQ(addr.addrs.size(), 3u);
  EXPECT_EQ(addr.addrs.begin()->debug(), "Relay(RelayUrl(\"https://relay.example/\"))");
  EXPECT_EQ(std::next(addr.addrs.begin())->debug(), "Ip(127.0.0.1:5)");
  EXPECT_EQ(addr.addrs.rbegin()->debug(), "Custom(CustomAddr { id: 1, data: [] })");
}

}  // namespace
}  // namespace zevo
