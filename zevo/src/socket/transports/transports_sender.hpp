// Puts one datagram (or one segmented batch) on one network path: an IP socket, a relay or a custom transport.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/network_path.hpp"
#include "zevo/src/socket/transports/ip/ip_config.hpp"
#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo {

// The sending side of one bound IP socket (shared with its receiving side).
struct IpSender {
  IpConfig config;
  std::shared_ptr<quorvel::quic::Socket> socket;
  std::shared_ptr<SocketMetrics> metrics;
};

struct IpTransportsSender {
  std::vector<IpSender> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<IpSender> v6;
  std::optional<std::size_t> default_v6_index;
};

// Shared by the socket's Transport and, as a copy inside each datagram message, by the remote actors. All its
// members are shared handles, so copies reach the same sockets and channels. Thread-safe.
class TransportsSender {
 public:
  TransportsSender(IpTransportsSender ip, std::vector<std::shared_ptr<RelayTransport>> relay,
                   std::vector<std::shared_ptr<CustomSender>> custom, std::size_t max_transmit_segments)
      : ip_(std::move(ip)), relay_(std::move(relay)), custom_(std::move(custom)),
        max_transmit_segments_(max_transmit_segments) {}

  // Pending: every transport that could carry the path must wait (wakers registered for the relays).
  // Ok: sent, or dropped because no transport can carry the path ("no valid transport available").
  // Error: the socket's error, or "channel to actor is closed" from a relay.
  SendResult poll_send(const Waker& waker, const NetworkPath& path, std::optional<std::uint16_t> segment_size,
                       std::span<const std::byte> contents, EcnCodepoint ecn) const;

  std::size_t max_transmit_segments() const { return max_transmit_segments_; }
  const IpTransportsSender& ip() const { return ip_; }

 private:
  SendResult send_ip(const NetworkPathIp& path, std::optional<std::uint16_t> segment_size,
                     std::span<const std::byte> contents, EcnCodepoint ecn) const;
  SendResult send_relay(const Waker& waker, const NetworkPathRelay& path, std::optional<std::uint16_t> segment_size,
                        std::span<const std::byte> contents, EcnCodepoint ecn) const;
  SendResult send_custom(const Waker& waker, const NetworkPathCustom& path, std::optional<std::uint16_t> segment_size,
                         std::span<const std::byte> contents, EcnCodepoint ecn) const;

  IpTransportsSender ip_;
  std::vector<std::shared_ptr<RelayTransport>> relay_;
  std::vector<std::shared_ptr<CustomSender>> custom_;
  std::size_t max_transmit_segments_;
};

// Sends on one IP socket; counts `send_ipv4`/`send_ipv6` on success.
SendResult ip_sender_send(const IpSender& sender, const SocketAddr& dst, const std::optional<IpAddr>& src,
                          std::span<const std::byte> contents, std::optional<std::uint16_t> segment_size,
                          EcnCodepoint ecn);

// The error text of a relay whose actor has ended.
inline constexpr const char* RELAY_CHANNEL_CLOSED = "channel to actor is closed";

}  // namespace zevo
