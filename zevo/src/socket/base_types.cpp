/*
 * Forwards each call to the id, URL or address object's own method, so callers get a plain string
 * or integer and no state is kept.
 */
#include "zevo/src/socket/base_types.hpp"

namespace zevo {

std::string endpoint_id_short(const EndpointId& id) { return id.fmt_short(); }
std::string endpoint_id_debug(const EndpointId& id) { return id.debug(); }
std::string relay_url_text(const RelayUrl& url) { return url.to_string(); }
std::string relay_url_debug(const RelayUrl& url) { return url.debug(); }
std::string custom_addr_debug(const CustomAddr& a) { return a.debug(); }
std::uint64_t custom_addr_id(const CustomAddr& a) { return a.id(); }

}  // namespace zevo
