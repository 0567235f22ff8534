// The record resolver over HTTP: fetches another endpoint's record from the record service by its id, checks
// the signature against that id and reads it back. Resolves only.
#pragma once

#include "zevo/src/address_lookup/address_lookup.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_client.hpp"

namespace zevo::address_lookup {

inline constexpr const char* kKeyrecProvenance = "keyrec";

struct KeyrecResolverBuilder final : AddressLookupBuilder {
  RelayUrl keyrec_relay;
  std::shared_ptr<DnsResolver> dns_resolver;  // none: the endpoint's
  std::optional<std::string> proxy_url;       // replaced by the endpoint's at build
  KeyrecLimits limits;

  explicit KeyrecResolverBuilder(RelayUrl url) : keyrec_relay(std::move(url)) {}
  std::string debug() const override;
  std::expected<std::unique_ptr<AddressLookup>, BuildError> build(const BindView& endpoint) override;
};

class KeyrecResolver final : public AddressLookup {
 public:
  explicit KeyrecResolver(std::shared_ptr<const KeyrecRelayClient> client) : client_(std::move(client)) {}
  std::string debug() const override { return "KeyrecResolver { keyrec_client: " + client_->debug() + " }"; }
  std::unique_ptr<LookupStream> resolve(const EndpointId& id) override;

 private:
  std::shared_ptr<const KeyrecRelayClient> client_;
};

}  // namespace zevo::address_lookup
