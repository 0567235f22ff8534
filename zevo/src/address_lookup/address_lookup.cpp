/*
 * Fans one lookup out to the registered services and merges their answers into a single stream,
 * and hands the endpoint's own data to those services when it is published. Publishing runs the
 * data through the address filter, passes the result to each service, and keeps it so that a
 * service added later can be given the same data. Resolving collects one stream per service that
 * can resolve; the merged stream starts them on its first next() and counts results and errors as
 * they arrive. Three separate locks guard the service list, the last data and the filter, and
 * where two are held together the service list is locked first.
 */
#include "zevo/src/address_lookup/address_lookup.hpp"

#include <boost/asio/this_coro.hpp>

#include "rt/log.hpp"

namespace zevo::address_lookup {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "zevo::address_lookup";
}

std::string Item::debug() const {
  return "Item { endpoint_info: " + endpoint_info.debug() + ", provenance: \"" + provenance +
         "\", last_updated: " + (last_updated ? "Some(" + std::to_string(*last_updated) + ")" : std::string("None")) + " }";
}

// The source's own message comes first and its causes follow from outer to inner, an order
// long_form() relies on. Without a source the list is empty.
std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  if (!source) return out;
  out.push_back(source->message);
  out.insert(out.end(), source->causes.begin(), source->causes.end());
  return out;
}

// Joins the message and causes with colons: provenance "dns", a source message "a" and its cause
// "b" give "Service 'dns' failed: a: b".
std::string Error::long_form() const {
  std::string out = message();
  for (const auto& c : causes()) out += ": " + c;
  return out;
}

std::string Error::debug() const {
  return std::string("Error { provenance: \"") + provenance + "\", source: " + (source ? source->debug : "None") +
         ", meta: " + meta.debug() + " }";
}

std::string LookupError::message() const {
  if (kind == Kind::NoServiceConfigured) return "No address lookup configured";
  std::string out = "All address lookup services failed or produced no results";
  for (const auto& e : errors) out += "\n    " + e.long_form();
  return out;
}

std::string LookupError::debug() const {
  if (kind == Kind::NoServiceConfigured) return "NoServiceConfigured";
  std::string out = "NoResults { errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? ", " : "") + errors[i].debug();
  return out + "] }";
}

void AddressLookupMetrics::count_result(const std::string& service) {
  std::lock_guard lock(mutex_);
  ++results_[service];
}
void AddressLookupMetrics::count_error(const std::string& service) {
  std::lock_guard lock(mutex_);
  ++errors_[service];
}
// Uses find rather than operator[], so asking about an unknown service answers 0 without adding an
// entry that debug() would then print.
std::uint64_t AddressLookupMetrics::service_results(const std::string& service) const {
  std::lock_guard lock(mutex_);
  auto it = results_.find(service);
  return it == results_.end() ? 0 : it->second;
}
std::uint64_t AddressLookupMetrics::service_errors(const std::string& service) const {
  std::lock_guard lock(mutex_);
  auto it = errors_.find(service);
  return it == errors_.end() ? 0 : it->second;
}
std::string AddressLookupMetrics::debug() const {
  std::lock_guard lock(mutex_);
  // The string starts as "{", so a size above 1 means an entry is already in it and a comma is
  // due. An empty map prints as "{}".
  auto family = [](const std::map<std::string, std::uint64_t>& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) out += (out.size() > 1 ? ", " : "") + ("service=" + k + ": " + std::to_string(v));
    return out + "}";
  };
  return "Metrics { lookups: " + std::to_string(lookups.load()) + ", lookups_failed: " + std::to_string(lookups_failed.load()) +
         ", service_results: " + family(results_) + ", service_errors: " + family(errors_) + " }";
}

std::expected<std::shared_ptr<DnsResolver>, BuildError> builder_resolver(const std::shared_ptr<DnsResolver>& own,
                                                                        const BindView& endpoint) {
  // The closed flag matters only when there is no own resolver: a builder that brings one gets it
  // back even for a closed endpoint.
  if (own) return own;
  if (endpoint.closed) return std::unexpected(BuildError{});
  return endpoint.dns_resolver;
}

std::string resolver_setting_debug(const std::shared_ptr<DnsResolver>& own) {
  return own ? "Some(DnsResolver)" : "None";
}

EndpointData apply_addr_filter(const EndpointData& data, const std::optional<AddrFilter>& filter) {
  if (!filter) return data;
  auto replaced = (*filter)(data.addrs);
  // No answer from the filter and an empty list differ. The first leaves the data unchanged; the
  // second replaces the addresses with none, and the user data is still kept.
  if (!replaced) return data;
  return EndpointData{EndpointData::dedup(*replaced), data.user_data};
}

AddrFilter relay_only_filter() {
  // The returned optional holds a list on every path, so this filter replaces the addresses
  // whatever they are. Two direct addresses and one relay leave the relay; direct addresses alone
  // leave an empty list.
  return AddrFilter([](std::span<const TransportAddr> addrs) -> std::optional<std::vector<TransportAddr>> {
    std::vector<TransportAddr> out;
    for (const auto& a : addrs)
      if (a.as_relay()) out.push_back(a);
    return out;
  });
}

MergedLookupStream::MergedLookupStream(std::shared_ptr<AddressLookupMetrics> metrics,
                                       std::optional<std::vector<std::unique_ptr<LookupStream>>> members)
    : metrics_(std::move(metrics)), members_(std::move(members)) {}

MergedLookupStream::~MergedLookupStream() = default;

// Runs in three stages: the first call starts one pump per member, each call then drains the inbox
// until an item can be returned, and the last stage settles the outcome. The state is not locked,
// so one call must finish before the next begins.
asio::awaitable<std::optional<std::expected<Item, LookupError>>> MergedLookupStream::next() {
  using Out = std::optional<std::expected<Item, LookupError>>;
  if (done_) co_return std::nullopt;
  // An absent vector means that no service was registered. A vector that is present but empty
  // means that services exist and none of them can resolve; that case runs through the loop below
  // with nothing remaining and ends as NoResults with an empty error list.
  if (!members_) {
    done_ = true;
    ++metrics_->lookups_failed;
    co_return Out(std::unexpected(LookupError{LookupError::Kind::NoServiceConfigured, {}}));
  }
  if (!pumps_) {
    // Each member runs in a task of its own that feeds one inbox, so results come in the order they are found.
    auto ex = co_await asio::this_coro::executor;
    pumps_ = std::make_unique<quorvel::rt::TaskSet<void>>(ex);
    auto [tx, rx] = quorvel::rt::unbounded_channel<Event>();
    rx_.emplace(std::move(rx));
    // Counts the End marks still expected, one per pump. It must be read before members_ is
    // cleared below.
    remaining_ = members_->size();
    for (auto& member : *members_) {
      // The lambda captures nothing because its object dies at the end of this loop pass while the
      // coroutine runs on. The parameters are moved into the coroutine's own frame, and no pointer
      // to this stream is kept, so the stream can be moved while pumps run.
      auto pump = [](std::unique_ptr<LookupStream> s, quorvel::rt::Sender<Event> out) -> asio::awaitable<void> {
        while (auto item = co_await s->next()) {
          Event e = std::move(*item);
          if (!(co_await out.send(std::move(e)))) co_return;
        }
        Event end = End{};
        co_await out.send(std::move(end));
      };
      pumps_->spawn(pump(std::move(member), tx));
    }
    // Empties the vector but leaves the optional engaged. Resetting the optional instead would
    // make the next call report NoServiceConfigured.
    members_->clear();
  }
  while (remaining_ > 0) {
    auto event = co_await rx_->recv();
    // A closed inbox also ends the wait, so a pump that stops without its End mark cannot keep the
    // count above zero for ever once no sender is left.
    if (!event) break;
    if (std::holds_alternative<End>(*event)) {
      --remaining_;
      continue;
    }
    auto& item = std::get<LookupItem>(*event);
    if (item) {
      had_result_ = true;
      metrics_->count_result(item->provenance);
      co_return Out(std::move(*item));
    }
    // One service's error does not end the stream. It is logged, counted and kept, and reaches the
    // caller only if no service gives an item.
    QV_DEBUG(kTarget, "address lookup error: " + item.error().long_form());
    metrics_->count_error(item.error().provenance);
    errors_.push_back(std::move(item.error()));
  }
  done_ = true;
  pumps_.reset();
  // One item is enough for success. If one service fails and another finds a record, the caller
  // sees that record and then the end; the kept error is dropped and lookups_failed stays as it
  // was.
  if (had_result_) co_return std::nullopt;
  ++metrics_->lookups_failed;
  co_return Out(std::unexpected(LookupError{LookupError::Kind::NoResults, std::move(errors_)}));
}

// Takes effect from the next publish. Data already handed out, and last_data_, keep the form the
// earlier filter gave them.
void AddressLookupServices::set_addr_filter(std::optional<AddrFilter> filter) {
  std::unique_lock lock(filter_mutex_);
  filter_ = std::move(filter);
}

// The lock on last_mutex_ is released before services_mutex_ is taken. publish() holds the two in
// the opposite order, so holding both here could deadlock.
void AddressLookupServices::add_service(std::unique_ptr<AddressLookup> service) {
  {
    std::shared_lock lock(last_mutex_);
    // last_data_ is stored after filtering, so it is handed over as it is. The lock is held during
    // the call, so a service must not call back into publish() from here.
    if (last_data_) service->publish(*last_data_);
  }
  std::unique_lock lock(services_mutex_);
  services_.push_back(std::move(service));
}

void AddressLookupServices::publish_endpoint_data(const std::optional<RelayUrl>& home_relay,
                                                  const std::vector<UdpAddr>& direct,
                                                  const std::optional<std::string>& user_data) {
  // Having nothing to say is not a withdrawal: the services and last_data_ keep what was published
  // before. User data alone is enough to go on, with an empty address list.
  if (!home_relay && direct.empty() && !user_data) return;
  std::vector<TransportAddr> addrs;
  for (const auto& d : direct) addrs.push_back(TransportAddr::ip(d));
  if (home_relay) addrs.push_back(TransportAddr::relay(*home_relay));
  EndpointData data{EndpointData::dedup(addrs), {}};
  if (user_data) data.user_data = UserData{*user_data};
  publish(data);
}

void AddressLookupServices::publish(const EndpointData& data) {
  EndpointData filtered;
  {
    // The filter runs under this lock, so it must not call set_addr_filter() on the same object.
    std::shared_lock lock(filter_mutex_);
    filtered = apply_addr_filter(data, filter_);
  }
  std::shared_lock services(services_mutex_);
  for (const auto& s : services_) s->publish(filtered);
  std::unique_lock last(last_mutex_);
  last_data_ = std::move(filtered);
}

void AddressLookupServices::clear_services() {
  // Declared outside the locked block so that the services are destroyed after the lock is
  // released, and their destructors cannot hold up or re-enter it. last_data_ is left alone, so a
  // service added later still receives it.
  std::vector<std::unique_ptr<AddressLookup>> gone;
  {
    std::unique_lock lock(services_mutex_);
    gone.swap(services_);
  }
}

MergedLookupStream AddressLookupServices::resolve(const EndpointId& id) {
  ++metrics_->lookups;
  // Stays empty when no service is registered, which the merged stream reports as
  // NoServiceConfigured. With three services of which one returns null, it holds two streams.
  std::optional<std::vector<std::unique_ptr<LookupStream>>> members;
  {
    std::shared_lock lock(services_mutex_);
    if (!services_.empty()) {
      members.emplace();
      members->reserve(services_.size());
      for (const auto& s : services_)
        if (auto stream = s->resolve(id)) members->push_back(std::move(stream));
    }
  }
  return MergedLookupStream(metrics_, std::move(members));
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
  std::shared_lock lock(last_mutex_);
  return last_data_;
}

std::size_t AddressLookupServices::size() const {
  std::shared_lock lock(services_mutex_);
  return services_.size();
}

// Takes the locks one after another, never together, so the parts may come from slightly different
// moments if other threads are changing the state.
std::string AddressLookupServices::debug() const {
  std::string out = "AddressLookupServices { services: [";
  {
    std::shared_lock lock(services_mutex_);
    for (std::size_t i = 0; i < services_.size(); ++i) out += (i ? ", " : "") + services_[i]->debug();
  }
  out += "], last_data: ";
  {
    std::shared_lock lock(last_mutex_);
    out += last_data_ ? "Some(" + last_data_->debug() + ")" : std::string("None");
  }
  out += ", addr_filter: ";
  {
    std::shared_lock lock(filter_mutex_);
    out += zevo::debug(filter_);
  }
  return out + ", metrics: " + metrics_->debug() + " }";
}

}  // namespace zevo::address_lookup
