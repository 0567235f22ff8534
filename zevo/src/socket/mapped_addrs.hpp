// Fake IPv6 addresses under which the QUIC transport sees what is not a UDP address.
//
// Layout (16 bytes, network order): fd 15 07 0a 51 0b | kind (u16 BE) | 8 random bytes.
// Kind 0: a remote endpoint as a whole, 1: a path through a relay, 3: an address of a custom transport.
// Handed to the QUIC transport they always carry port 12345, flow information 0 and scope id 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

// Fixed by the address layout.
inline constexpr std::array<std::uint8_t, 6> MAPPED_ADDR_PREFIX{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
inline constexpr std::uint16_t MAPPED_ADDR_PORT = 12345;

enum class MappedKind : std::uint16_t { Endpoint = 0, Relay = 1, Custom = 3 };

template <MappedKind K>
struct MappedIpAddr {
  std::array<std::uint8_t, 16> bytes{};

  static constexpr MappedKind kind = K;
  // A fresh address of this kind with the given random tail.
  static MappedIpAddr make(const std::array<std::uint8_t, 8>& tail) {
    MappedIpAddr a;
    for (std::size_t i = 0; i < 6; ++i) a.bytes[i] = MAPPED_ADDR_PREFIX[i];
    a.bytes[6] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(K) >> 8);
    a.bytes[7] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(K) & 0xff);
    for (std::size_t i = 0; i < 8; ++i) a.bytes[8 + i] = tail[i];
    return a;
  }
  boost::asio::ip::address_v6 ip() const { return boost::asio::ip::address_v6(bytes); }
  // As the QUIC transport sees it: port 12345, flow information 0, scope id 0.
  SocketAddr socket_addr() const { return SocketAddr(IpAddr(ip()), MAPPED_ADDR_PORT); }
  std::string to_string() const { return socket_addr().to_string(); }
  friend auto operator<=>(const MappedIpAddr&, const MappedIpAddr&) = default;
};

using EndpointIdMappedAddr = MappedIpAddr<MappedKind::Endpoint>;
using RelayMappedAddr = MappedIpAddr<MappedKind::Relay>;
using CustomMappedAddr = MappedIpAddr<MappedKind::Custom>;

// Fills 8 bytes from a cryptographically secure source. Tests inject their own to force collisions.
using MappedAddrRandom = std::function<std::array<std::uint8_t, 8>()>;
MappedAddrRandom default_mapped_addr_random();

// Key of a relay path: the relay and the remote endpoint behind it.
struct RelayPathKey {
  RelayUrl url;
  EndpointId endpoint_id;
  friend auto operator<=>(const RelayPathKey&, const RelayPathKey&) = default;
};

std::string mapped_key_debug(const EndpointId& k);
std::string mapped_key_debug(const RelayPathKey& k);
std::string mapped_key_debug(const CustomAddr& k);

// A two-way map between keys and their mapped addresses. Entries are only ever added.
// Shared by handle; each map has its own mutex, held for one get-or-insert or one lookup. Any thread.
template <class Key, class Addr>
class AddrMap {
 public:
  explicit AddrMap(MappedAddrRandom random = default_mapped_addr_random())
      : inner_(std::make_shared<Inner>(std::move(random))) {}

  // The key's address, made on first use; a candidate already in use is discarded and another drawn.
  Addr get_or_insert(const Key& key) {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->addrs.find(key); it != inner_->addrs.end()) return it->second;
    Addr candidate = Addr::make(inner_->random());
    while (inner_->lookup.contains(candidate)) candidate = Addr::make(inner_->random());
    inner_->addrs.emplace(key, candidate);
    inner_->lookup.emplace(candidate, key);
    log_generated(candidate.to_string(), mapped_key_debug(key));
    return candidate;
  }

  std::optional<Addr> addr_of(const Key& key) const {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->addrs.find(key); it != inner_->addrs.end()) return it->second;
    return std::nullopt;
  }

  std::optional<Key> key_of(const Addr& addr) const {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->lookup.find(addr); it != inner_->lookup.end()) return it->second;
    return std::nullopt;
  }

  std::size_t size() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->addrs.size();
  }

 private:
  static void log_generated(const std::string& addr, const std::string& key);

  struct Inner {
    explicit Inner(MappedAddrRandom r) : random(std::move(r)) {}
    std::mutex mutex;  // guards everything below
    MappedAddrRandom random;
    std::map<Key, Addr> addrs;
    std::map<Addr, Key> lookup;
  };
  std::shared_ptr<Inner> inner_;
};

void log_generated_mapped_addr(const std::string& addr, const std::string& key);

template <class Key, class Addr>
void AddrMap<Key, Addr>::log_generated(const std::string& addr, const std::string& key) {
  log_generated_mapped_addr(addr, key);
}

// The socket's three maps (the `Socket` field `mapped_addrs`).
struct MappedAddrs {
  AddrMap<EndpointId, EndpointIdMappedAddr> endpoint_addrs;
  AddrMap<RelayPathKey, RelayMappedAddr> relay_addrs;
  AddrMap<CustomAddr, CustomMappedAddr> custom_addrs;

  MappedAddrs() = default;
  explicit MappedAddrs(const MappedAddrRandom& random)
      : endpoint_addrs(random), relay_addrs(random), custom_addrs(random) {}
};

// A fresh endpoint-id mapped address; touches no map.
EndpointIdMappedAddr new_endpoint_id_mapped_addr();
RelayMappedAddr relay_mapped_addr_for(AddrMap<RelayPathKey, RelayMappedAddr>& map, const RelayUrl& url,
                                      const EndpointId& endpoint_id);
CustomMappedAddr custom_mapped_addr_for(AddrMap<CustomAddr, CustomMappedAddr>& map, const CustomAddr& addr);
std::optional<RelayPathKey> lookup_relay_mapped_addr(const AddrMap<RelayPathKey, RelayMappedAddr>& map,
                                                     const RelayMappedAddr& addr);
std::optional<CustomAddr> lookup_custom_mapped_addr(const AddrMap<CustomAddr, CustomMappedAddr>& map,
                                                          const CustomMappedAddr& addr);

// Classification of any socket address the QUIC transport hands back.
struct MappedIp {
  SocketAddr addr;  // kept whole
};
struct MappedMixed {
  EndpointIdMappedAddr addr;
};
struct MappedRelay {
  RelayMappedAddr addr;
};
struct MappedCustom {
  CustomMappedAddr addr;
};
using MappedAddr = std::variant<MappedIp, MappedMixed, MappedRelay, MappedCustom>;

// Port, flow information and scope id are ignored for the mapped kinds.
MappedAddr classify_mapped_addr(const SocketAddr& addr);

// An address of one of the socket's transports.
struct TransportsAddrRelay {
  RelayUrl url;
  EndpointId endpoint_id;
};
using TransportsAddr = std::variant<SocketAddr, TransportsAddrRelay, CustomAddr>;

bool transport_addr_eq(const TransportsAddr& a, const TransportsAddr& b);
// Debug form: Ip(addr), Relay { url: .., endpoint_id: .. }, Custom(CustomAddr { .. }).
std::string transports_addr_debug(const TransportsAddr& a);
// The `src` form of receive-path events: "Ip(addr)", "Relay(url, short id)", "Custom(CustomAddr {..})".
std::string transports_addr_log(const TransportsAddr& a);

// Turns an address back into a transport address; none (with an error event) for endpoint-id mapped and unknown
// relay or custom mapped addresses.
std::optional<TransportsAddr> mapped_addr_to_transport_addr(const SocketAddr& addr,
                                                            const AddrMap<RelayPathKey, RelayMappedAddr>& relay_addrs,
                                                            const AddrMap<CustomAddr, CustomMappedAddr>& custom_addrs);

}  // namespace zevo
