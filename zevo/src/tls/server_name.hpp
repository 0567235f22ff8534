#pragma once

// The TLS server name that names an endpoint: its id in lowercase base32hex (52 characters)
// followed by ".zevo.invalid". The dialer checks it locally; it is never sent.

#include <expected>
#include <string>
#include <string_view>

#include "zevo-base/src/key.hpp"
#include "zevo/src/tls/tls_error.hpp"

namespace zevo::tls {

inline constexpr std::string_view server_name_suffix = ".zevo.invalid";

std::string server_name(const EndpointId& id);

// The endpoint id a server name names. An IP address is `UnsupportedNameType`; anything but
// exactly "<label>.zevo.invalid" (bytes as they are: capitals in "zevo" or "invalid", or a
// trailing dot, do not match), or a label that is not base32hex (either case, no padding,
// zero unused bits) of 32 bytes that form a valid key, is `NotValidForName`.
std::expected<EndpointId, TlsVerifyError> endpoint_id_from_server_name(std::string_view name);

}  // namespace zevo::tls
