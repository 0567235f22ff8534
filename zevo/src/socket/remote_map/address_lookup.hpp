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
// One service's failure inside a lookup: "Service '<name>' failed" and the chain of what caused it.
struct LookupServiceError {
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::string debug_form;
  std::string long_form() const;  // the message and its causes, joined by ": "
};
struct NoResults {
  std::vector<LookupServiceError> errors;  // in the order they arrived
  // "All address lookup services failed or produced no results", then a line of four spaces and the long form
  // for each error.
  std::string message() const;
};
using RemoteLookupError = std::variant<NoServiceConfigured, NoResults>;
std::string remote_lookup_error_text(const RemoteLookupError& e);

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
  using Event = std::variant<LookupItem, RemoteLookupError, End>;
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

// The lookup over the socket's own services, which only publish: the stream ends with NoServiceConfigured without
// services, else with NoResults. The endpoint hands the socket a lookup over its resolving services instead.
std::shared_ptr<RemoteAddressLookup> socket_address_lookup(std::shared_ptr<AddressLookupServices> services);

}  // namespace zevo
