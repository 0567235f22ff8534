// The default address-lookup builders and the bridge from the socket's publishing. Includes the socket's service
// interface, so nothing of the endpoint's own headers beyond the builder interface may come in here (see
// socket_bridge.hpp).
#include <cstdlib>

#include "rt/log.hpp"
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_publisher.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_resolver.hpp"
#include "zevo/src/endpoint/address_lookup.hpp"
#include "zevo/src/socket/services.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/spawn_socket.hpp"

namespace zevo {

namespace {

// An unset and an empty variable both mean production. Other text selects staging, even "0", since
// the value itself is not looked at.
bool staging() {
  const char* v = std::getenv("ZEVO_FORCE_STAGING_RELAYS");
  return v && *v;
}

// Lets a builder written against BindView serve where one taking an Endpoint is expected. The view
// is made anew in each build, so one adapter can serve several endpoints one after the other.
class Adapter final : public AddressLookupBuilder {
 public:
  explicit Adapter(std::shared_ptr<address_lookup::AddressLookupBuilder> inner) : inner_(std::move(inner)) {}
  std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(
      const Endpoint& endpoint) override {
    auto built = inner_->build(lookup_bind_view(endpoint));
    // The inner error is not passed on: whatever went wrong, the caller receives endpoint_closed.
    if (!built) return std::unexpected(AddressLookupBuilderError::endpoint_closed());
    return std::move(*built);
  }
  std::string debug() const override { return inner_->debug(); }

 private:
  std::shared_ptr<address_lookup::AddressLookupBuilder> inner_;
};

// Stands in the socket's list of services and passes what the socket publishes on to the
// endpoint's own services. The user data is fixed at construction and goes out with each
// publication.
class PublishingBridge final : public AddressLookupService {
 public:
  PublishingBridge(std::shared_ptr<address_lookup::AddressLookupServices> services, std::optional<std::string> user_data)
      : services_(std::move(services)), user_data_(std::move(user_data)) {}
  // The services object is shared with the endpoint's state, so it can outlive the bridge;
  // clearing it here ends the services once the socket lets go of the bridge.
  ~PublishingBridge() override { services_->clear_services(); }
  void publish(const std::optional<RelayUrl>& home_relay, const std::vector<SocketAddr>& direct) override {
    std::vector<UdpAddr> ips;
    ips.reserve(direct.size());
    for (const auto& d : direct) ips.emplace_back(d.ip, d.port);
    services_->publish_endpoint_data(home_relay, ips, user_data_);
  }

 private:
  std::shared_ptr<address_lookup::AddressLookupServices> services_;
  std::optional<std::string> user_data_;
};

}  // namespace

std::shared_ptr<AddressLookupBuilder> lookup_builder(std::shared_ptr<address_lookup::AddressLookupBuilder> inner) {
  return std::make_shared<Adapter>(std::move(inner));
}

void add_publishing_bridge(SocketHandle& socket, std::shared_ptr<address_lookup::AddressLookupServices> services,
                           std::optional<std::string> user_data) {
  auto bridge = std::make_shared<PublishingBridge>(std::move(services), std::move(user_data));
  const auto& sock = socket.socket();
  // The bridge is registered before the addresses are read. In the other order, a change falling
  // between the two steps would reach neither the read nor the bridge; this way the worst case is
  // the same data published twice.
  sock->address_lookup->add(bridge);
  // The socket publishes once when its actor starts, which may be before the bridge was there.
  std::vector<SocketAddr> direct;
  for (const auto& d : sock->direct_addrs.addrs()) direct.push_back(d.addr);
  bridge->publish(sock->current_home_relay(), direct);
}

RecordService default_record_service() {
  RecordService s = staging() ? RecordService{"https://records.staging.quorvel.net/keyrec", "staging-records.quorvel.net."}
                              : RecordService{"https://records.quorvel.net/keyrec", "records.quorvel.net."};
  // A program under test is pointed at the test's own service.
  if (const char* url = std::getenv("QUORVEL_RECORD_SERVICE_URL"); url && *url) s.url = url;
  // Both overrides win over the staging choice and work independently, so setting just one leaves
  // the other value at its default. An empty variable is ignored.
  if (const char* origin = std::getenv("QUORVEL_DNS_ORIGIN"); origin && *origin) s.dns_origin = origin;
  return s;
}

// The order of the result counts, because bind builds and adds the services in it: publisher,
// record resolver, then DNS. A URL that does not parse costs the first two but keeps DNS, and an
// empty origin drops DNS; with both, the list is empty and that is no error.
std::vector<std::shared_ptr<AddressLookupBuilder>> address_lookup_for(const RecordService& service) {
  std::vector<std::shared_ptr<AddressLookupBuilder>> out;
  if (auto url = RelayUrl::parse(service.url)) {
    auto publisher = std::make_shared<address_lookup::KeyrecPublisherBuilder>(*url);
    publisher->ttl = static_cast<std::uint32_t>(kRecordTtl.count());
    publisher->republish_interval = kRecordRepublishInterval;
    out.push_back(lookup_builder(std::move(publisher)));
    out.push_back(lookup_builder(std::make_shared<address_lookup::KeyrecResolverBuilder>(*url)));
  } else {
    QV_WARN("zevo::address_lookup", "record service URL does not parse: " + url.error(), {"url", service.url});
  }
  if (!service.dns_origin.empty())
    out.push_back(lookup_builder(std::make_shared<address_lookup::DnsAddressLookupBuilder>(service.dns_origin)));
  return out;
}

std::vector<std::shared_ptr<AddressLookupBuilder>> default_address_lookup() {
  return address_lookup_for(default_record_service());
}

}  // namespace zevo
