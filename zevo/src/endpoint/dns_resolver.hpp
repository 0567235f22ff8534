// The endpoint's shared DNS resolver as bind and the node configure it: the system configuration (resolv.conf,
// hosts) with the deferred fallback list, or explicit name servers only (tests hand in their own).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-dns/src/dns/resolver.hpp"

namespace zevo {

struct DnsConfig {
  std::vector<boost::asio::ip::udp::endpoint> nameservers;
  std::vector<std::string> search;
  bool use_system = false;  // the system's configuration and the fallback list, besides `nameservers`
  // The "nameserver" and "search" lines of a resolv.conf text; other lines are skipped.
  static DnsConfig from_resolv_conf(std::string_view text);
  // The system's configuration, read by the resolver when it is first used.
  static DnsConfig system();
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

std::shared_ptr<DnsResolver> dns_resolver_new(DnsConfig config);

}  // namespace zevo
