// Which UDP sockets a socket binds, in which order the send path tries them, and which is each family's default.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "quic/socket.hpp"
#include "zevo/src/socket/services.hpp"
#include "zevo/src/socket/transport.hpp"

namespace zevo {

class CustomTransportFactory {
 public:
  virtual ~CustomTransportFactory() = default;
  virtual std::expected<std::shared_ptr<CustomTransport>, std::string> bind() = 0;
};

struct TransportSettingIp {
  IpConfig config;
  bool explicit_entry = false;  // set by the builder's own settings; clear for the built-in defaults
};
struct TransportSettingRelay {
  std::shared_ptr<RelayMap> relay_map;
};
struct TransportSettingCustom {
  std::shared_ptr<CustomTransportFactory> factory;
};
using TransportSetting = std::variant<TransportSettingIp, TransportSettingRelay, TransportSettingCustom>;

// The builder's two built-in entries: 0.0.0.0/0 port 0 (required), then ::/0 port 0 (not required).
std::vector<TransportSetting> default_transport_settings();

// Why spawning a socket failed. The text is the message, then ": " and the source's message when there is one.
struct SocketBindError {
  enum class Kind { InvalidTransportConfig, Sockets, CreateQuicEndpoint, CreateNetmonMonitor };
  Kind kind;
  std::optional<std::string> source;  // the underlying error's text

  std::string message() const;  // "Invalid transport configuration", "Failed to bind sockets", ...
  std::string to_string() const;
};

// Opens, configures and binds one UDP socket of the entry's family; the error's text on failure.
using UdpBinder =
    std::function<std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string>(const IpConfig&, const SocketAddr&)>;

// The entries that are bound: explicit entries always; a built-in entry only when no explicit entry of its family
// is a default.
std::vector<IpConfig> ip_bind_plan(const std::vector<TransportSetting>& settings);

// Binds the plan in order (failures of entries that are not required are skipped), then sorts each family by
// prefix length, longest first (stable), and finds each family's default.
std::expected<IpTransports, SocketBindError> bind_ip_transports(const std::vector<IpConfig>& plan, const UdpBinder& binder,
                                                                 const std::shared_ptr<SocketMetrics>& metrics);

// The bind addresses of the bound transports: IPv4 first, then IPv6, in transport order.
std::vector<SocketAddr> collect_ip_bind_addrs(const IpTransports& ip);

// The platform binder: IPv6 sockets IPv6-only, 7 MiB buffers asked for, non-blocking, with segmentation and receive
// offload where the kernel has them.
UdpBinder system_udp_binder(boost::asio::any_io_executor executor);

// Fixed by our choice: the buffer size asked for on both directions.
inline constexpr int UDP_BUFFER_BYTES = 7 * 1024 * 1024;

}  // namespace zevo
