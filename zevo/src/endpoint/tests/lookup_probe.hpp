// Address-lookup builders for tests: one that builds a service whose release is observable, one that fails.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zevo/src/endpoint/address_lookup.hpp"

namespace zevo::testing {

// Builds a service that sets `*released` when it is dropped.
std::shared_ptr<AddressLookupBuilder> probe_lookup_builder(std::shared_ptr<std::atomic<bool>> released);
// Fails with User { provenance, source: `error` }.
std::shared_ptr<AddressLookupBuilder> failing_lookup_builder(std::string provenance, std::string error);

}  // namespace zevo::testing
