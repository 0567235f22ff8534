/*
 * Builds the readable text of a transport address by visiting whichever kind the variant holds;
 * stream output reuses that text, so both forms agree.
 */
#include "zevo-base/src/endpoint_addr.hpp"

#include <sstream>

namespace zevo {

std::string TransportAddr::debug() const {
  struct Visitor {
    std::string operator()(const RelayUrl& url) const { return "Relay(" + url.debug() + ")"; }
    std::string operator()(const UdpAddr& addr) const {
      // Asio formats the endpoint, which puts an IPv6 address in brackets before the port.
      std::ostringstream out;
      out << addr;
      return "Ip(" + out.str() + ")";
    }
    std::string operator()(const CustomAddr& addr) const { return "Custom(" + addr.debug() + ")"; }
  };
  return std::visit(Visitor{}, value);
}

std::ostream& operator<<(std::ostream& out, const TransportAddr& addr) { return out << addr.debug(); }

std::string debug(const std::optional<AddrFilter>& filter) { return filter ? "AddrFilter { .. }" : "identity"; }

}  // namespace zevo
