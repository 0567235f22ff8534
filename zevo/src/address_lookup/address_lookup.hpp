// Address lookup: the services an endpoint publishes its data through and asks for other endpoints' data, and
// the one merged stream of results that a resolve gives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "rt/channel.hpp"
#include "rt/task_set.hpp"
#include "zevo-base/src/endpoint_addr.hpp"
#include "zevo-base/src/error_meta.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-dns/src/dns/error_report.hpp"
#include "zevo-dns/src/dns/http_client.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/keyrec/endpoint_info.hpp"

namespace zevo::address_lookup {

// One result of a lookup.
struct Item {
  EndpointInfo endpoint_info;
  const char* provenance = "";  // "dns", "keyrec"
  std::optional<std::uint64_t> last_updated;
  std::string debug() const;
};

// The error of one service inside a resolve: "Service '<provenance>' failed".
struct Error {
  const char* provenance = "";
  SharedError source;
  Meta meta{std::source_location::current()};
  std::string message() const { return std::string("Service '") + provenance + "' failed"; }
  std::vector<std::string> causes() const;
  std::string long_form() const;
  std::string debug() const;
};

// The error that ends a merged resolve.
struct LookupError {
  enum class Kind { NoServiceConfigured, NoResults };
  Kind kind = Kind::NoResults;
  std::vector<Error> errors;
  std::string message() const;
  std::string debug() const;
};

using LookupItem = std::expected<Item, Error>;

// A service's results for one resolve. Dropping it cancels its work.
class LookupStream {
 public:
  virtual ~LookupStream() = default;
  // The next result, or none at the end (and for ever after).
  virtual boost::asio::awaitable<std::optional<LookupItem>> next() = 0;
};

// One address-lookup service. Callable from any thread; publish must return at once.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual std::string debug() const = 0;
  virtual void publish(const EndpointData&) {}
  // None: the service does not resolve.
  virtual std::unique_ptr<LookupStream> resolve(const EndpointId&) { return nullptr; }
};

// What a builder reads of the endpoint being bound.
struct BindView {
  boost::asio::any_io_executor executor;
  bool closed = false;
  std::shared_ptr<DnsResolver> dns_resolver;
  std::optional<std::string> proxy_url;
  dns::WebTlsConfig web_tls;
  EndpointId endpoint_id;
  SecretKey secret_key;  // never printed
};

struct BuildError {
  enum class Kind { EndpointClosed };
  Kind kind = Kind::EndpointClosed;
  std::string message() const { return "AddressLookupBuilderError::EndpointClosed"; }
};

// The resolver a builder uses: its own when it has one, else the endpoint's; EndpointClosed when it must take
// the endpoint's and the endpoint is closed.
std::expected<std::shared_ptr<DnsResolver>, BuildError> builder_resolver(const std::shared_ptr<DnsResolver>& own,
                                                                        const BindView& endpoint);
// "Some(DnsResolver)" or "None", as builders print their resolver.
std::string resolver_setting_debug(const std::shared_ptr<DnsResolver>& own);

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::unique_ptr<AddressLookup>, BuildError> build(const BindView& endpoint) = 0;
};

// Counters that only grow. Any thread.
class AddressLookupMetrics {
 public:
  std::atomic<std::uint64_t> lookups{0};
  std::atomic<std::uint64_t> lookups_failed{0};
  void count_result(const std::string& service);
  void count_error(const std::string& service);
  std::uint64_t service_results(const std::string& service) const;
  std::uint64_t service_errors(const std::string& service) const;
  std::string debug() const;

 private:
  mutable std::mutex mutex_;  // guards both maps
  std::map<std::string, std::uint64_t> results_;
  std::map<std::string, std::uint64_t> errors_;
};

// When the filter answers a new list: that list deduplicated with the data's user data; else the data itself.
EndpointData apply_addr_filter(const EndpointData& data, const std::optional<AddrFilter>& filter);

// The relay addresses of the list in their order: the filter the record publisher uses.
AddrFilter relay_only_filter();

class MergedLookupStream {
 public:
  MergedLookupStream(std::shared_ptr<AddressLookupMetrics> metrics,
                     std::optional<std::vector<std::unique_ptr<LookupStream>>> members);
  MergedLookupStream(MergedLookupStream&&) = default;
  ~MergedLookupStream();
  // Items as services find them; at most one LookupError as the last value; then none for ever.
  boost::asio::awaitable<std::optional<std::expected<Item, LookupError>>> next();

 private:
  struct End {};
  using Event = std::variant<LookupItem, End>;
  std::shared_ptr<AddressLookupMetrics> metrics_;
  std::optional<std::vector<std::unique_ptr<LookupStream>>> members_;
  std::vector<Error> errors_;
  std::unique_ptr<quorvel::rt::TaskSet<void>> pumps_;
  std::optional<quorvel::rt::Receiver<Event>> rx_;
  std::size_t remaining_ = 0;
  bool done_ = false;
  bool had_result_ = false;
};

// The endpoint's services. Copies share one state (held by shared_ptr). Any thread.
class AddressLookupServices {
 public:
  AddressLookupServices() : metrics_(std::make_shared<AddressLookupMetrics>()) {}

  void set_addr_filter(std::optional<AddrFilter> filter);
  // Hands the new service the last published data, then appends it.
  void add_service(std::unique_ptr<AddressLookup> service);
  // Composes the endpoint's data: the direct addresses, then the home relay; nothing when all is empty.
  void publish_endpoint_data(const std::optional<RelayUrl>& home_relay, const std::vector<UdpAddr>& direct,
                             const std::optional<std::string>& user_data);
  void publish(const EndpointData& data);
  void clear_services();
  MergedLookupStream resolve(const EndpointId& id);

  std::optional<EndpointData> last_data() const;
  std::size_t size() const;
  const std::shared_ptr<AddressLookupMetrics>& metrics() const { return metrics_; }
  std::string debug() const;

 private:
  mutable std::shared_mutex services_mutex_;  // guards services_
  std::vector<std::unique_ptr<AddressLookup>> services_;
  mutable std::shared_mutex last_mutex_;  // guards last_data_
  std::optional<EndpointData> last_data_;
  mutable std::shared_mutex filter_mutex_;  // guards filter_
  std::optional<AddrFilter> filter_;
  std::shared_ptr<AddressLookupMetrics> metrics_;
};

}  // namespace zevo::address_lookup
