/*
 * Looks up one endpoint's record over HTTP and hands it out as a stream of at most one item.
 * build() makes the client, resolve() pairs it with the id in a stream without sending anything,
 * and the stream's first next() does the fetch and the decoding.
 */
#include "zevo/src/address_lookup/keyrec/keyrec_resolver.hpp"

#include "zevo-dns/src/attrs/txt_attrs.hpp"

namespace zevo::address_lookup {

namespace asio = boost::asio;

namespace {
// Shares ownership of the client, so a stream can outlive the service that made it.
class FetchStream final : public LookupStream {
 public:
  FetchStream(std::shared_ptr<const KeyrecRelayClient> client, EndpointId id) : client_(std::move(client)), id_(id) {}

  asio::awaitable<std::optional<LookupItem>> next() override {
    if (finished_) co_return std::nullopt;
    // Set before the first await, so a failed fetch also ends the stream: later calls return none
    // and send no request.
    finished_ = true;
    auto packet = co_await client_->get(id_);
    if (!packet) co_return LookupItem(std::unexpected(Error{kKeyrecProvenance, share_error(packet.error())}));
    auto info = signed_packet_to_endpoint_info(*packet);
    if (!info) co_return LookupItem(std::unexpected(Error{kKeyrecProvenance, share_error(info.error())}));
    co_return LookupItem(Item{std::move(*info), kKeyrecProvenance, std::nullopt});
  }

 private:
  std::shared_ptr<const KeyrecRelayClient> client_;
  EndpointId id_;
  bool finished_ = false;
};
}  // namespace

std::string KeyrecResolverBuilder::debug() const {
  return "KeyrecResolverBuilder { keyrec_relay: " + keyrec_relay.debug() + ", dns_resolver: " +
         resolver_setting_debug(dns_resolver) + ", proxy_url: " + proxy_setting_debug(proxy_url) + " }";
}

std::expected<std::unique_ptr<AddressLookup>, BuildError> KeyrecResolverBuilder::build(const BindView& endpoint) {
  auto client = keyrec_client_for(keyrec_relay, dns_resolver, endpoint, limits);
  if (!client) return std::unexpected(client.error());
  proxy_url = endpoint.proxy_url;
  return std::make_unique<KeyrecResolver>(std::move(*client));
}

std::unique_ptr<LookupStream> KeyrecResolver::resolve(const EndpointId& id) {
  return std::make_unique<FetchStream>(client_, id);
}

}  // namespace zevo::address_lookup
