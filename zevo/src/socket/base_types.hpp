// The identity and address types the socket keys its maps by, and their log forms.
#pragma once

#include <cstdint>
#include <string>

#include "zevo-base/src/custom_addr.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"

namespace zevo {

std::string endpoint_id_short(const EndpointId& id);
std::string endpoint_id_debug(const EndpointId& id);
std::string relay_url_text(const RelayUrl& url);
std::string relay_url_debug(const RelayUrl& url);
std::string custom_addr_debug(const CustomAddr& addr);
std::uint64_t custom_addr_id(const CustomAddr& addr);

}  // namespace zevo
