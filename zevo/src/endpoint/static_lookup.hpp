// An address-lookup service that answers from a table held in memory: a test helper for setups where the
// endpoints' addresses are known beforehand and no lookup service may be asked. Its results come with the
// provenance "static".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "zevo-base/src/endpoint_addr.hpp"
#include "zevo/src/endpoint/address_lookup.hpp"

namespace zevo {

// Shared by handle: the test keeps one and fills it, the builder gets another. Any thread.
class StaticAddressLookup final : public AddressLookupBuilder, public std::enable_shared_from_this<StaticAddressLookup> {
 public:
  // Adds the addresses to those known for the id.
  void add(const EndpointAddr& addr);
  void remove(const EndpointId& id);
  std::set<TransportAddr> lookup(const EndpointId& id) const;

  std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(
      const Endpoint& endpoint) override;
  std::string debug() const override { return "StaticAddressLookup"; }

 private:
  mutable std::mutex mutex_;  // guards table_
  std::map<EndpointId, std::set<TransportAddr>> table_;
};

}  // namespace zevo
