// Finding a remote's addresses: the lookup a remote's actor starts when it knows no path, and its errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zevo-base/src/key.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"

namespace zevo {

class AddressLookupServices;

struct NoServiceConfigured {
  std::string message() const { return "No address lookup configured"; }
};
struct NoResults {
  std::vector<std::string> errors;  // the services' own errors, in their display forms
  std::string message() const;      // "All address lookup services failed or produced no results" + the errors
};
using AddressLookupError = std::variant<NoServiceConfigured, NoResults>;
std::string address_lookup_error_text(const AddressLookupError& e);

// One result: the endpoint it names, its relay URLs and IP addresses, and the service that found it.
struct LookupItem {
  EndpointId endpoint_id;
  std::vector<TransportsAddr> addrs;
  std::string provenance;
  // "Item { endpoint_info: EndpointInfo { endpoint_id: .., data: EndpointData { addrs: [..], user_data: None } },
  // provenance: .., last_updated: None }"
  std::string debug_form() const;
};

// A running lookup. `next` returns at once: an item, an error (after which the stream ends), the end, or nothing
// while the services are still working.
class LookupStream {
 public:
  struct End {};
  using Event = std::variant<LookupItem, AddressLookupError, End>;
  virtual ~LookupStream() = default;
  virtual std::optional<Event> next() = 0;
};

// The address lookup as the actors use it. `resolve` never fails: the stream reports what went wrong. `wake` is
// called (any thread) whenever the stream may have something new.
class RemoteAddressLookup {
 public:
  virtual ~RemoteAddressLookup() = default;
  virtual std::unique_ptr<LookupStream> resolve(const EndpointId& id, std::function<void()> wake) = 0;
};

// The lookup over the socket's services. The services do not resolve yet: the stream ends with
// NoServiceConfigured without services, else with NoResults.
std::shared_ptr<RemoteAddressLookup> socket_address_lookup(std::shared_ptr<AddressLookupServices> services);

}  // namespace zevo
