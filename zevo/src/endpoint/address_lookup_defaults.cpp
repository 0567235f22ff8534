// The default address-lookup builders. Includes the socket's service interface, so nothing of the endpoint's own
// headers beyond the builder interface may come in here (see socket_bridge.hpp).
#include <cstdlib>

#include "zevo/src/endpoint/address_lookup.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo {

namespace {

bool staging() {
  const char* v = std::getenv("ZEVO_FORCE_STAGING_RELAYS");
  return v && *v;
}

// Keeps what the real service will need and publishes nothing.
class InactiveLookupService final : public AddressLookupService {
 public:
  InactiveLookupService(std::string name, RecordService service) : name_(std::move(name)), service_(std::move(service)) {}
  void publish(const std::optional<RelayUrl>&, const std::vector<SocketAddr>&) override {}

 private:
  std::string name_;
  RecordService service_;
};

class InactiveLookupBuilder final : public AddressLookupBuilder {
 public:
  explicit InactiveLookupBuilder(std::string name) : name_(std::move(name)) {}
  std::expected<std::shared_ptr<AddressLookupService>, AddressLookupBuilderError> build(const Endpoint&) override {
    return std::make_shared<InactiveLookupService>(name_, default_record_service());
  }
  std::string debug() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<AddressLookupService> inactive_lookup_service(std::string name) {
  return std::make_shared<InactiveLookupService>(std::move(name), RecordService{});
}

RecordService default_record_service() {
  if (staging()) return {"https://records.staging.quorvel.net./", "staging-records.quorvel.net"};
  return {"https://records.quorvel.net./", "records.quorvel.net"};
}

std::vector<std::shared_ptr<AddressLookupBuilder>> default_address_lookup() {
  return {std::make_shared<InactiveLookupBuilder>("RecordPublisher"),
          std::make_shared<InactiveLookupBuilder>("RecordResolver"),
          std::make_shared<InactiveLookupBuilder>("DnsAddressLookup")};
}

}  // namespace zevo
