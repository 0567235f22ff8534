// The operating system's DNS configuration: resolv.conf and the hosts file, read from texts so tests hand in
// their own.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::dns {

struct ResolvConf {
  std::vector<boost::asio::ip::udp::endpoint> nameservers;  // port 53
  std::vector<std::string> search;                           // "search" and "domain" lines
  friend bool operator==(const ResolvConf&, const ResolvConf&) = default;
};

// The "nameserver", "search" and "domain" lines; others are skipped. A scoped IPv6 server keeps its scope.
ResolvConf parse_resolv_conf(std::string_view text);
// The file's text, or none when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

// Host names (lowercase, no trailing dot) to their addresses in file order.
struct HostsFile {
  std::map<std::string, std::vector<boost::asio::ip::address>> entries;
  std::vector<boost::asio::ip::address> lookup(std::string_view name, bool v6) const;
};
HostsFile parse_hosts(std::string_view text);

// The last label is "localhost" in any case (one trailing dot ignored).
bool is_localhost_name(std::string_view name);

// ASCII lowercase, one trailing dot removed.
std::string canonical_name(std::string_view name);

}  // namespace zevo::dns
