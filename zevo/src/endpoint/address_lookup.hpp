// Address-lookup service builders, as bind calls them, and the package's default services.
//
// The record publisher, record resolver and DNS lookup are not built yet: the default builders make inactive
// stand-ins that keep their settings and publish nothing, so an endpoint with the defaults talks to no service.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zevo/src/endpoint/errors.hpp"

namespace zevo {

class Endpoint;
class AddressLookupService;

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  // Called once by bind, in the builder's order, with the freshly made endpoint.
  virtual std::expected<std::shared_ptr<AddressLookupService>, AddressLookupBuilderError> build(
      const Endpoint& endpoint) = 0;
  virtual std::string debug() const = 0;
};

// The record service the default services use. Our choice of names; the staging pair is taken when the
// environment variable "ZEVO_FORCE_STAGING_RELAYS" holds a non-empty value.
struct RecordService {
  std::string url;
  std::string dns_origin;
};
RecordService default_record_service();

// Fixed by the service's protocol.
inline constexpr std::chrono::seconds kRecordRepublishInterval{300};
inline constexpr std::chrono::seconds kRecordTtl{30};

// A service that publishes nothing.
std::shared_ptr<AddressLookupService> inactive_lookup_service(std::string name);

// Record publisher, record resolver, DNS lookup; in that order.
std::vector<std::shared_ptr<AddressLookupBuilder>> default_address_lookup();

}  // namespace zevo
