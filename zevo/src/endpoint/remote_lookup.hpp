// The endpoint's address-lookup services behind the lookup that a remote's actor starts when it knows no path:
// one merged resolve per lookup, run on the endpoint's executor, its results handed to the actor as they come.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "zevo/src/address_lookup/address_lookup.hpp"
#include "zevo/src/socket/remote_map/address_lookup.hpp"

namespace zevo {

// Dropping a stream ends its resolve, which cancels the services' work for it.
std::shared_ptr<RemoteAddressLookup> services_remote_lookup(
    std::shared_ptr<address_lookup::AddressLookupServices> services, boost::asio::any_io_executor executor);

// A result as the actor takes it: the remote's relay URLs (as relay paths to it) and IP addresses, in the
// record's order; custom addresses are not dialled from a lookup.
LookupItem remote_lookup_item(const address_lookup::Item& item);
RemoteLookupError remote_lookup_error(const address_lookup::LookupError& e);

}  // namespace zevo
