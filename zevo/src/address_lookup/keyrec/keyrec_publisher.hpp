// The record publisher: keeps the endpoint's latest EndpointInfo in a watchable value and, in a task of its own,
// signs and PUTs a fresh record on every change, again every republish interval after a success, and after a
// failure again after as many seconds as failures in a row (at most the republish interval). Publishes only.
//
//   idle ──change──► attempt ──ok──► wait(change | republish_interval)
//                        └──fail──► wait(change | min(n s, republish_interval))
#pragma once

#include <chrono>

#include "rt/task_set.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/address_lookup/address_lookup.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_client.hpp"

namespace zevo::address_lookup {

struct KeyrecPublisherBuilder final : AddressLookupBuilder {
  RelayUrl keyrec_relay;
  std::uint32_t ttl = 30;
  std::chrono::milliseconds republish_interval{std::chrono::seconds(300)};
  std::optional<AddrFilter> filter = relay_only_filter();
  std::shared_ptr<DnsResolver> dns_resolver;
  std::optional<std::string> proxy_url;  // replaced by the endpoint's at build
  KeyrecLimits limits;

  explicit KeyrecPublisherBuilder(RelayUrl url) : keyrec_relay(std::move(url)) {}
  std::string debug() const override;
  std::expected<std::unique_ptr<AddressLookup>, BuildError> build(const BindView& endpoint) override;
};

// The delay before the next attempt after `failed_attempts` failures in a row, capped at the republish interval.
std::chrono::milliseconds publish_retry_delay(std::uint64_t failed_attempts, std::chrono::milliseconds republish_interval);

class KeyrecPublisher final : public AddressLookup {
 public:
  KeyrecPublisher(EndpointId id, std::optional<AddrFilter> filter, boost::asio::any_io_executor ex,
                  std::shared_ptr<const KeyrecRelayClient> client, SecretKey key, std::uint32_t ttl,
                  std::chrono::milliseconds republish_interval);
  ~KeyrecPublisher() override;
  std::string debug() const override;
  void publish(const EndpointData& data) override;

 private:
  EndpointId endpoint_id_;
  quorvel::rt::Watchable<std::optional<EndpointInfo>> watchable_;
  std::optional<AddrFilter> addr_filter_;
  quorvel::rt::TaskSet<void> task_;  // aborts the publisher task when the service goes
};

}  // namespace zevo::address_lookup
