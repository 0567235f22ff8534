#pragma once

// Reaching a URL's host over TCP: the port rule, the host's addresses (A and AAAA at once,
// each limited to DNS_LOOKUP_TIMEOUT), and the staggered connect of HappyEyeballs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include "zevo-relay/src/client/errors.hpp"

namespace zevo::relay {

// Looks host names up; the seam between the dial and the resolver (tests hand in fakes).
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // All addresses of one family (A when !ipv6, AAAA when ipv6) for a DNS name, in the order
  // the lookup returned them. Called on the dial's strand; may complete on any thread. Should
  // end at the caller's cancellation: the dial stops a lookup it no longer needs.
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, DnsError>> lookup(std::string host,
                                                                                                      bool ipv6) = 0;
};

// The system's resolver (getaddrinfo: /etc/hosts and /etc/resolv.conf).
std::shared_ptr<HostResolver> system_host_resolver();

// The explicit port, else 80 for "ws"/"http" and 443 for "wss"/"https", else none.
std::optional<std::uint16_t> url_port(const boost::urls::url_view& url);
// The host as the URL writes it: a normalised DNS name, dotted IPv4, or bracketed IPv6.
std::string url_host_text(const boost::urls::url_view& url);

// One connected TCP stream (TCP_NODELAY set) to the URL's host, or why not. Abandoning the
// call (cancelling the awaiting coroutine, at any moment) ends it with its result or
// operation_aborted; either way every other socket it opened is closed and its lookups stopped.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>> dial_url_direct(
    boost::urls::url_view url, std::shared_ptr<HostResolver> resolver, bool prefer_ipv6);

}  // namespace zevo::relay
