// Address-lookup service builders, as bind calls them, and the package's default services: the record publisher,
// the record resolver over HTTP and the DNS lookup, pointed at the record service of the endpoint's configuration.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zevo/src/address_lookup/address_lookup.hpp"
#include "zevo/src/endpoint/errors.hpp"

namespace zevo {

class Endpoint;
class SocketHandle;

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  // Called once by bind, in the builder's order, with the freshly made endpoint.
  virtual std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(
      const Endpoint& endpoint) = 0;
  virtual std::string debug() const = 0;
};

// A builder of the address-lookup library, handed what it reads of the endpoint.
std::shared_ptr<AddressLookupBuilder> lookup_builder(std::shared_ptr<address_lookup::AddressLookupBuilder> inner);

// Where the default services publish and look up. Our choice of names; the staging pair is taken when the
// environment variable "ZEVO_FORCE_STAGING_RELAYS" holds a non-empty value. The origin is a fully qualified name.
struct RecordService {
  std::string url;
  std::string dns_origin;
};
RecordService default_record_service();

// Fixed by the service's protocol.
inline constexpr std::chrono::seconds kRecordRepublishInterval{300};
inline constexpr std::chrono::seconds kRecordTtl{30};

// Record publisher, record resolver, DNS lookup; in that order. A URL that does not parse leaves the two record
// service entries out.
std::vector<std::shared_ptr<AddressLookupBuilder>> address_lookup_for(const RecordService& service);
std::vector<std::shared_ptr<AddressLookupBuilder>> default_address_lookup();

// Registers with the socket a service through which every publish of the socket reaches `services` as the
// endpoint's data (with `user_data`), and hands over what the socket holds now; the socket dropping it (on close)
// clears the services.
void add_publishing_bridge(SocketHandle& socket, std::shared_ptr<address_lookup::AddressLookupServices> services,
                           std::optional<std::string> user_data);

// The view of the endpoint being bound that the library's builders read.
address_lookup::BindView lookup_bind_view(const Endpoint& endpoint);

}  // namespace zevo
