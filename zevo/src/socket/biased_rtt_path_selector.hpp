// Chooses a remote's path by round-trip time plus a bias per kind of transport.
//
// Primary transports always beat backup transports; within one class the current path is kept unless another is
// at least 5 ms better (after bias).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zevo/src/socket/network_path.hpp"

namespace zevo {

__extension__ typedef __int128 Int128;

// What the selector asks of a QUIC connection: a path's round-trip time by path id, absent while unknown.
class PathRttSource {
 public:
  virtual ~PathRttSource() = default;
  virtual std::optional<std::chrono::nanoseconds> path_rtt(std::uint32_t path_id) const = 0;
};

// One of the remote's connections as the remote's actor hands it over.
struct SelectorConnection {
  std::weak_ptr<const PathRttSource> connection;  // may be dead
  std::map<std::uint32_t, NetworkPath> path_id_map;
};

enum class TransportKind { IpV4, IpV6, Relay, Custom };
struct TransportType {
  TransportKind kind = TransportKind::IpV4;
  std::uint64_t custom_id = 0;  // only for Custom
  friend auto operator<=>(const TransportType&, const TransportType&) = default;
  static TransportType ipv4() { return {TransportKind::IpV4, 0}; }
  static TransportType ipv6() { return {TransportKind::IpV6, 0}; }
  static TransportType relay() { return {TransportKind::Relay, 0}; }
  static TransportType custom(std::uint64_t id) { return {TransportKind::Custom, id}; }
};

enum class TransportClass { Primary, Backup };  // Primary ranks first

struct TransportBias {
  TransportClass transport_type = TransportClass::Primary;
  Int128 rtt_bias = 0;  // nanoseconds added to the measured RTT; negative favours the kind
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  virtual std::string debug_form() const = 0;
  // An empty answer asks for no change. Thread-safe: it only reads its own immutable state.
  virtual PathSelection select_path(const std::vector<SelectorConnection>& connections,
                                    const std::optional<NetworkPath>& selected_path) const = 0;
};

class BiasedRttPathSelector final : public PathSelector {
 public:
  explicit BiasedRttPathSelector(std::map<TransportType, TransportBias> biases)
      : biases_(std::make_shared<const std::map<TransportType, TransportBias>>(std::move(biases))) {}

  // IPv4 primary, IPv6 primary 3 ms favoured, relays backup.
  static BiasedRttPathSelector node_default();

  std::string debug_form() const override;
  PathSelection select_path(const std::vector<SelectorConnection>& connections,
                            const std::optional<NetworkPath>& selected_path) const override;

 private:
  TransportBias bias_of(const TransportType& t) const;
  std::shared_ptr<const std::map<TransportType, TransportBias>> biases_;
};

// Hysteresis within one class: the current path gives way only to one this much better.
inline constexpr Int128 PATH_SWITCH_MARGIN_NS = 5'000'000;

}  // namespace zevo
