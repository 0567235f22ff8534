/*
 * Makes the fake IPv6 addresses that stand for endpoints, relay paths and custom addresses, and
 * turns them back. On the way out, a key goes into its map, which hands back the address it
 * already has or a new one with a random tail. On the way back, an address is first sorted by its
 * bytes alone, and then a relay or custom one is looked up in the matching map to recover the key.
 * The maps belong to the caller.
 */
#include "zevo/src/socket/mapped_addrs.hpp"

#include <sodium.h>

#include <cstdlib>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* REMOTE_MAP_TARGET = "zevo::socket::remote_map";
constexpr const char* MAPPED_ADDRS_TARGET = "zevo::socket::mapped_addrs";

std::array<std::uint8_t, 8> secure_tail() {
  // sodium_init returns 1 when the library is already set up, so calling it again for each tail is
  // fine; only a negative result is a failure.
  if (sodium_init() < 0) std::abort();  // libsodium unusable: nothing here can be made safely
  std::array<std::uint8_t, 8> t{};
  randombytes_buf(t.data(), t.size());
  return t;
}
}  // namespace

MappedAddrRandom default_mapped_addr_random() { return &secure_tail; }

// AddrMap::get_or_insert calls this with the map's mutex held, so nothing reached from here may
// use that map again: the mutex is not recursive.
void log_generated_mapped_addr(const std::string& addr, const std::string& key) {
  using socket_log::Level;
  ZEVO_SOCKET_LOG(Level::Trace, MAPPED_ADDRS_TARGET, "generated new addr", {{"addr", addr}, {"key", key}});
}

std::string mapped_key_debug(const EndpointId& k) { return endpoint_id_debug(k); }
std::string mapped_key_debug(const RelayPathKey& k) {
  return "(" + relay_url_debug(k.url) + ", " + endpoint_id_debug(k.endpoint_id) + ")";
}
std::string mapped_key_debug(const CustomAddr& k) { return custom_addr_debug(k); }

EndpointIdMappedAddr new_endpoint_id_mapped_addr() { return EndpointIdMappedAddr::make(secure_tail()); }

RelayMappedAddr relay_mapped_addr_for(AddrMap<RelayPathKey, RelayMappedAddr>& map, const RelayUrl& url,
                                      const EndpointId& endpoint_id) {
  // The same relay and endpoint give the same address each time, while the same endpoint behind
  // another relay gets its own.
  return map.get_or_insert(RelayPathKey{url, endpoint_id});
}

CustomMappedAddr custom_mapped_addr_for(AddrMap<CustomAddr, CustomMappedAddr>& map, const CustomAddr& addr) {
  return map.get_or_insert(addr);
}

std::optional<RelayPathKey> lookup_relay_mapped_addr(const AddrMap<RelayPathKey, RelayMappedAddr>& map,
                                                     const RelayMappedAddr& addr) {
  return map.key_of(addr);
}

std::optional<CustomAddr> lookup_custom_mapped_addr(const AddrMap<CustomAddr, CustomMappedAddr>& map,
                                                          const CustomMappedAddr& addr) {
  return map.key_of(addr);
}

MappedAddr classify_mapped_addr(const SocketAddr& addr) {
  if (addr.is_v4()) return MappedIp{addr};
  auto b = addr.ip.to_v6().to_bytes();
  for (std::size_t i = 0; i < 6; ++i)
    if (b[i] != MAPPED_ADDR_PREFIX[i]) return MappedIp{addr};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = b[i];
  // The kind is big-endian: bytes 00 03 give 3, a custom address, while 01 00 give 256, which
  // matches no kind and stays a plain IP address, as does 2.
  switch (static_cast<std::uint16_t>((b[6] << 8) | b[7])) {
    case 0: return MappedMixed{EndpointIdMappedAddr{bytes}};
    case 1: return MappedRelay{RelayMappedAddr{bytes}};
    case 3: return MappedCustom{CustomMappedAddr{bytes}};
    default: return MappedIp{addr};
  }
}

bool transport_addr_eq(const TransportsAddr& a, const TransportsAddr& b) {
  // Once the indexes match, the std::get calls on b below cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* ia = std::get_if<SocketAddr>(&a)) return *ia == std::get<SocketAddr>(b);
  if (auto* ra = std::get_if<TransportsAddrRelay>(&a)) {
    const auto& rb = std::get<TransportsAddrRelay>(b);
    return ra->url == rb.url && ra->endpoint_id == rb.endpoint_id;
  }
  const auto& ca = std::get<CustomAddr>(a);
  const auto& cb = std::get<CustomAddr>(b);
  return custom_addr_id(ca) == custom_addr_id(cb) && ca == cb;
}

std::string transports_addr_debug(const TransportsAddr& a) {
  if (auto* ip = std::get_if<SocketAddr>(&a)) return "Ip(" + ip->to_string() + ")";
  if (auto* r = std::get_if<TransportsAddrRelay>(&a))
    return "Relay { url: " + relay_url_debug(r->url) + ", endpoint_id: " + endpoint_id_debug(r->endpoint_id) + " }";
  return "Custom(" + custom_addr_debug(std::get<CustomAddr>(a)) + ")";
}

std::string transports_addr_log(const TransportsAddr& a) {
  if (auto* ip = std::get_if<SocketAddr>(&a)) return "Ip(" + ip->to_string() + ")";
  // Differs from the debug form only for relays, which get the URL text and the short id here.
  if (auto* r = std::get_if<TransportsAddrRelay>(&a))
    return "Relay(" + relay_url_text(r->url) + ", " + endpoint_id_short(r->endpoint_id) + ")";
  return "Custom(" + custom_addr_debug(std::get<CustomAddr>(a)) + ")";
}

std::optional<TransportsAddr> mapped_addr_to_transport_addr(const SocketAddr& addr,
                                                            const AddrMap<RelayPathKey, RelayMappedAddr>& relay_addrs,
                                                            const AddrMap<CustomAddr, CustomMappedAddr>& custom_addrs) {
  using socket_log::Level;
  MappedAddr m = classify_mapped_addr(addr);
  if (auto* ip = std::get_if<MappedIp>(&m)) return TransportsAddr{to_canonical(ip->addr)};
  // An endpoint-id address stands for the remote endpoint as a whole, so there is no single
  // transport address to give.
  if (std::holds_alternative<MappedMixed>(m)) {
    ZEVO_SOCKET_LOG(Level::Error, REMOTE_MAP_TARGET,
                    "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
    return std::nullopt;
  }
  if (auto* r = std::get_if<MappedRelay>(&m)) {
    // The right prefix and kind do not prove that this map made the address, so the lookup can
    // still come back empty.
    if (auto key = lookup_relay_mapped_addr(relay_addrs, r->addr))
      return TransportsAddr{TransportsAddrRelay{key->url, key->endpoint_id}};
    ZEVO_SOCKET_LOG(Level::Error, REMOTE_MAP_TARGET, "Failed to convert addr to transport addr: Unknown relay mapped addr");
    return std::nullopt;
  }
  const auto& c = std::get<MappedCustom>(m);
  if (auto key = lookup_custom_mapped_addr(custom_addrs, c.addr)) return TransportsAddr{*key};
  ZEVO_SOCKET_LOG(Level::Error, REMOTE_MAP_TARGET, "Failed to convert addr to transport addr: Unknown custom mapped addr");
  return std::nullopt;
}

}  // namespace zevo
