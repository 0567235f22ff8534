// One exchange with the gateway per protocol: map a UDP port, or delete the mapping. Internal to the client.
#pragma once

#include "zevo/src/portmapper/pcp_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zevo::portmapper {

// What a gateway granted.
struct Grant {
  boost::asio::ip::address_v4 external_ip;
  std::uint16_t external_port = 0;
  std::chrono::seconds lifetime{0};
};

struct ExchangeError {
  std::string message;
  bool unsupported_version = false;  // PCP: the server only speaks NAT-PMP
};

struct MapAsk {
  boost::asio::ip::address_v4 gateway;
  std::uint16_t pcp_port = pcp::server_port;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;  // 0: any
  std::uint32_t lifetime = 0;                 // seconds; 0 deletes
  std::chrono::milliseconds timeout{2000};
};

// PCP MAP over a UDP socket of the caller's executor (no blocking calls). `nonce` identifies the mapping for
// renewals and the deletion (RFC 6887 section 11.1).
boost::asio::awaitable<std::expected<Grant, ExchangeError>> pcp_map(MapAsk ask, pcp::Nonce nonce,
                                                                    boost::asio::ip::address_v4 suggested_external);

// NAT-PMP through libnatpmp: blocking, for the blocking pool. Public address request, then the mapping.
std::expected<Grant, ExchangeError> natpmp_map_blocking(const MapAsk& ask);

// A UPnP internet gateway device found by discovery. Blocking calls, for the blocking pool.
class UpnpGateway {
 public:
  // SSDP discovery bounded by `timeout`; with `gateway` set only a device at that address is taken.
  static std::expected<std::shared_ptr<UpnpGateway>, ExchangeError> discover(
      std::optional<boost::asio::ip::address_v4> gateway, std::chrono::milliseconds timeout);
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  boost::asio::ip::address_v4 address() const { return address_; }
  std::expected<Grant, ExchangeError> map(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                          std::uint32_t lifetime);
  std::expected<void, ExchangeError> unmap(std::uint16_t external_port);

  struct Data;
  explicit UpnpGateway(std::unique_ptr<Data> data, boost::asio::ip::address_v4 address);

 private:
  std::unique_ptr<Data> data_;
  boost::asio::ip::address_v4 address_;
};

}  // namespace zevo::portmapper
