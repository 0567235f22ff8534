// The endpoint's shared DNS resolver, as far as bind and the socket need it: made from a DNS configuration,
// reset to a fresh backend of the same configuration. Lookups belong to the resolver library.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zevo {

struct DnsConfig {
  std::vector<boost::asio::ip::udp::endpoint> nameservers;
  std::vector<std::string> search;
  // The "nameserver" and "search" lines of a resolv.conf text; other lines are skipped.
  static DnsConfig from_resolv_conf(std::string_view text);
  // /etc/resolv.conf, or an empty configuration when it cannot be read.
  static DnsConfig system();
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

class DnsResolver {
 public:
  explicit DnsResolver(DnsConfig config) : config_(std::move(config)) {}
  const DnsConfig& config() const { return config_; }
  // A fresh resolver built from the same configuration.
  std::shared_ptr<DnsResolver> reset() const { return std::make_shared<DnsResolver>(config_); }

 private:
  DnsConfig config_;
};

std::shared_ptr<DnsResolver> dns_resolver_new(DnsConfig config);

}  // namespace zevo
