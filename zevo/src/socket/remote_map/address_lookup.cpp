/*
 * Prints lookup results and supplies a lookup that finds nothing. Its resolve chooses one error
 * from the number of services, stores it in a stream and wakes the caller, who then fetches it
 * with next. No service is asked for an address.
 */
#include "zevo/src/socket/remote_map/address_lookup.hpp"

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo {

std::string LookupItem::debug_form() const {
  std::string list = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) list += ", ";
    if (auto* ip = std::get_if<SocketAddr>(&addrs[i])) list += "Ip(" + ip->to_string() + ")";
    else if (auto* r = std::get_if<TransportsAddrRelay>(&addrs[i])) list += "Relay(" + relay_url_text(r->url) + ")";
    else list += "Custom(" + std::get<CustomAddr>(addrs[i]).debug() + ")";
  }
  // The user_data and last_updated parts are fixed text, since an item holds neither value.
  return "Item { endpoint_info: EndpointInfo { endpoint_id: " + endpoint_id.to_string() +
         ", data: EndpointData { addrs: " + list + "], user_data: None } }, provenance: \"" + provenance +
         "\", last_updated: None }";
}

namespace {
class EndedLookup final : public LookupStream {
 public:
  explicit EndedLookup(AddressLookupError e) : error_(std::move(e)) {}
  std::optional<Event> next() override {
    // The error is handed out once and itself ends the stream; later calls return nothing.
    if (!error_) return std::nullopt;
    Event e = std::move(*error_);
    error_.reset();
    return e;
  }

 private:
  std::optional<AddressLookupError> error_;
};

class SocketAddressLookup final : public RemoteAddressLookup {
 public:
  explicit SocketAddressLookup(std::shared_ptr<AddressLookupServices> s) : services_(std::move(s)) {}
  std::unique_ptr<LookupStream> resolve(const EndpointId&, std::function<void()> wake) override {
    // A null service list counts as having no services. With one or more registered the answer is
    // NoResults with an empty error list, because none was tried.
    const bool none = !services_ || services_->size() == 0;
    auto s = std::make_unique<EndedLookup>(none ? AddressLookupError{NoServiceConfigured{}}
                                                : AddressLookupError{NoResults{}});
    // Runs before the caller has received the stream, so the callback may only note that next
    // should be called and must not use the stream itself.
    if (wake) wake();
    return s;
  }

 private:
  std::shared_ptr<AddressLookupServices> services_;
};
}  // namespace

std::shared_ptr<RemoteAddressLookup> socket_address_lookup(std::shared_ptr<AddressLookupServices> services) {
  return std::make_shared<SocketAddressLookup>(std::move(services));
}

}  // namespace zevo
