// What bind needs of address lookup with the endpoint's own state: the builders' view of the endpoint, the table
// service and the DNS configuration.
#include "zevo-dns/src/dns/system_config.hpp"
#include "zevo/src/endpoint/endpoint_state.hpp"

namespace zevo {

namespace asio = boost::asio;

// Takes a snapshot: the closed flag and the settings are those of the moment of the call. The
// executor and ca_roots must already be in the state, which Builder::bind sees to just before it
// runs the builders. Roots of another kind than Pem leave tls at its defaults.
address_lookup::BindView lookup_bind_view(const Endpoint& endpoint) {
  const auto& state = *endpoint.state_;
  dns::WebTlsConfig tls;
  if (state.ca_roots.kind == CaRoots::Kind::Pem) tls.ca_pem = state.ca_roots.pem;
  return address_lookup::BindView{state.executor, endpoint.is_closed(), state.dns, state.proxy_url, tls,
                                  endpoint.id(), state.secret_key};
}

namespace {
// Shares ownership of the table, so the table outlives the service, and an address added later is
// seen by the next resolve.
class TableService final : public address_lookup::AddressLookup {
 public:
  explicit TableService(std::shared_ptr<const StaticAddressLookup> table) : table_(std::move(table)) {}
  std::string debug() const override { return "StaticAddressLookup"; }
  std::unique_ptr<address_lookup::LookupStream> resolve(const EndpointId& id) override {
    struct One final : address_lookup::LookupStream {
      std::optional<address_lookup::LookupItem> item;
      // The exchange empties item, so the first call yields the answer and the second yields
      // nullopt, which ends the stream.
      asio::awaitable<std::optional<address_lookup::LookupItem>> next() override { co_return std::exchange(item, std::nullopt); }
    };
    auto s = std::make_unique<One>();
    const auto addrs = table_->lookup(id);
    // An unknown id and an id stored with no addresses both come back as an empty set, and both
    // are answered with one NotFound error item.
    if (addrs.empty()) {
      auto none = std::make_shared<const ErrorReport>(ErrorReport{"no addresses known", {}, "NotFound"});
      s->item = address_lookup::LookupItem(std::unexpected(address_lookup::Error{"static", none}));
    } else {
      s->item = address_lookup::Item{EndpointInfo{id, EndpointData{{addrs.begin(), addrs.end()}, {}}}, "static", {}};
    }
    return s;
  }

 private:
  std::shared_ptr<const StaticAddressLookup> table_;
};
}  // namespace

void StaticAddressLookup::add(const EndpointAddr& addr) {
  std::lock_guard lock(mutex_);
  // Merges instead of replacing: adding {A, B} and then {B, C} for one id leaves {A, B, C}.
  table_[addr.id].insert(addr.addrs.begin(), addr.addrs.end());
}

void StaticAddressLookup::remove(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  table_.erase(id);
}

std::set<TransportAddr> StaticAddressLookup::lookup(const EndpointId& id) const {
  std::lock_guard lock(mutex_);
  // The set is copied while the lock is held, so the caller can walk it while others change the
  // table.
  if (auto it = table_.find(id); it != table_.end()) return it->second;
  return {};
}

std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> StaticAddressLookup::build(
    const Endpoint&) {
  // shared_from_this needs the table to be owned by a shared_ptr already; on a stack object it
  // throws std::bad_weak_ptr.
  return std::make_unique<TableService>(shared_from_this());
}

DnsConfig DnsConfig::from_resolv_conf(std::string_view text) {
  const auto parsed = dns::parse_resolv_conf(text);
  DnsConfig c;
  c.nameservers = parsed.nameservers;
  c.search = parsed.search;
  return c;
}

DnsConfig DnsConfig::system() {
  DnsConfig c;
  c.use_system = true;
  return c;
}

std::shared_ptr<DnsResolver> dns_resolver_new(DnsConfig config) {
  DnsResolverConfig c;
  for (const auto& ns : config.nameservers) c.nameservers.push_back(NameServer::udp(ns));
  // Explicit name servers are taken over in either case; the deferred fallback comes only with the
  // system configuration.
  if (config.use_system) {
    c.use_system_config = true;
    c.fallback = FallbackMode::Deferred;
  }
  return dns_resolver_new(std::move(c));
}

}  // namespace zevo
