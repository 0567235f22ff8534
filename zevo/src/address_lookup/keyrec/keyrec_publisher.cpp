/*
 * Publishes an endpoint's record over HTTP from a background task and repeats it when a timer runs
 * out. build() makes the client and the service, whose constructor starts the task with a watcher
 * on the service's watchable value. publish() just filters the data and stores it there. The task
 * then signs the stored value, PUTs it, and waits for a newer value or its deadline, whichever
 * comes first.
 */
#include "zevo/src/address_lookup/keyrec/keyrec_publisher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/log.hpp"
#include "rt/random.hpp"
#include "rt/timeout.hpp"

namespace zevo::address_lookup {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "zevo::address_lookup::keyrec";
// "Never", until the first attempt moves it: 30 years of 365 days.
constexpr std::chrono::seconds kFarAway{946'080'000};

// Tenths are cut, not rounded: 2000 ms gives "2s", 300 ms "300ms" and 1250 ms "1.2s".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d.count() < 1000) return std::to_string(d.count()) + "ms";
  return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + "s";
}

// Encoding and HTTP failures come back as one error type, so the loop delays both alike. The
// references must outlive the awaits, which holds because the loop awaits this call at once.
asio::awaitable<std::expected<void, KeyrecError>> attempt(const KeyrecRelayClient& client, const EndpointInfo& info,
                                                          const SecretKey& key, std::uint32_t ttl) {
  QV_DEBUG(kTarget, "Publishing endpoint info to keyrec", {"data", info.data.debug()},
           {"keyrec_relay", client.url().to_string()});
  auto packet = signed_packet_from_endpoint_info(info, key, ttl);
  if (!packet) co_return std::unexpected(KeyrecError::encoding(std::move(packet.error())));
  auto r = co_await client.put(*packet);
  if (!r) co_return std::unexpected(std::move(r.error()));
  QV_TRACE(kTarget, "Published endpoint info to keyrec", {"data", info.data.debug()},
           {"keyrec_relay", client.url().to_string()});
  co_return std::expected<void, KeyrecError>{};
}

// Takes its arguments by value because the coroutine runs on after the constructor that starts it
// has returned.
asio::awaitable<void> run_keyrec_publisher(std::shared_ptr<const KeyrecRelayClient> client,
                                           quorvel::rt::Watcher<std::optional<EndpointInfo>> watcher,
                                           std::chrono::milliseconds republish_interval, SecretKey key,
                                           std::uint32_t ttl) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t failed_attempts = 0;
  // Finite, so the addition does not overflow: 946,080,000 s is about 9.5e17 ns, within a signed
  // 64-bit count.
  auto deadline = Clock::now() + kFarAway;
  for (;;) {
    // Gives the stored value even if it was seen before, which is what lets a passed deadline
    // republish unchanged data. It is empty until the first publish(), and then the loop goes
    // straight to waiting.
    if (auto info = watcher.get_and_mark_seen()) {
      auto r = co_await attempt(*client, *info, key, ttl);
      if (r) {
        failed_attempts = 0;
        deadline = Clock::now() + republish_interval;
      } else {
        ++failed_attempts;
        const auto retry_after = publish_retry_delay(failed_attempts, republish_interval);
        deadline = Clock::now() + retry_after;
        QV_WARN(kTarget, "Failed to publish to keyrec", {"err", report_of(r.error()).long_form()},
                {"url", client->url().to_string()}, {"retry_after", short_duration(retry_after)},
                {"failed_attempts", std::to_string(failed_attempts)});
      }
    }
    // When both are ready, which one is looked at first is drawn anew each time.
    const bool timer_first = quorvel::rt::system_random().coin();
    if (timer_first && Clock::now() >= deadline) {
      QV_DEBUG(kTarget, "Publish endpoint info to keyrec (interval elapsed)");
      continue;
    }
    // The first wait to finish cancels the other; index 0 is the change, index 1 the timer.
    auto woke = co_await (watcher.updated() || quorvel::rt::sleep_until(deadline));
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;  // the service is gone
      QV_DEBUG(kTarget, "Publish endpoint info to keyrec (info changed)");
    } else {
      QV_DEBUG(kTarget, "Publish endpoint info to keyrec (interval elapsed)");
    }
  }
}
}  // namespace

// The count is clamped before it becomes seconds, so a huge one cannot overflow. With a 2 s
// interval the clamp is 2000 / 1000 + 1 = 3: one failure waits 1 s, two wait 2 s, and three give 3
// s, cut to 2 s. The extra 1 lets a 2500 ms interval be reached in full.
std::chrono::milliseconds publish_retry_delay(std::uint64_t failed_attempts, std::chrono::milliseconds republish_interval) {
  const auto capped = std::min<std::uint64_t>(failed_attempts, static_cast<std::uint64_t>(republish_interval.count() / 1000 + 1));
  return std::min(std::chrono::milliseconds(std::chrono::seconds(capped)), republish_interval);
}

std::string KeyrecPublisherBuilder::debug() const {
  return "KeyrecPublisherBuilder { keyrec_relay: " + keyrec_relay.debug() + ", ttl: " + std::to_string(ttl) +
         ", republish_interval: " + short_duration(republish_interval) + ", filter: " + zevo::debug(filter) +
         ", dns_resolver: " + resolver_setting_debug(dns_resolver) + ", proxy_url: " + proxy_setting_debug(proxy_url) + " }";
}

std::expected<std::unique_ptr<AddressLookup>, BuildError> KeyrecPublisherBuilder::build(const BindView& endpoint) {
  auto client = keyrec_client_for(keyrec_relay, dns_resolver, endpoint, limits);
  if (!client) return std::unexpected(client.error());
  proxy_url = endpoint.proxy_url;
  QV_DEBUG(kTarget, "creating keyrec publisher that publishes to " + keyrec_relay.to_string());
  return std::make_unique<KeyrecPublisher>(endpoint.endpoint_id, filter, endpoint.executor, std::move(*client),
                                           endpoint.secret_key, ttl, republish_interval);
}

// The watcher is taken before publish() can run, so the first value counts as a change. The key
// moves into the task and is not kept here. task_ is declared last and so destroyed first, before
// watchable_.
KeyrecPublisher::KeyrecPublisher(EndpointId id, std::optional<AddrFilter> filter, asio::any_io_executor ex,
                                 std::shared_ptr<const KeyrecRelayClient> client, SecretKey key, std::uint32_t ttl,
                                 std::chrono::milliseconds republish_interval)
    : endpoint_id_(id), watchable_(std::nullopt), addr_filter_(std::move(filter)), task_(ex) {
  task_.spawn(run_keyrec_publisher(std::move(client), watchable_.watch(), republish_interval, std::move(key), ttl));
}

KeyrecPublisher::~KeyrecPublisher() = default;

std::string KeyrecPublisher::debug() const {
  return "KeyrecPublisher { endpoint_id: " + endpoint_id_.debug() + ", watchable: Watchable { .. }, addr_filter: " +
         zevo::debug(addr_filter_) + ", _drop_guard: DropGuard { .. } }";
}

void KeyrecPublisher::publish(const EndpointData& data) {
  // Filtering comes before storing, so an address the filter removes does not reach the task or
  // the record.
  auto filtered = apply_addr_filter(data, addr_filter_);
  watchable_.set(EndpointInfo{endpoint_id_, std::move(filtered)});
}

}  // namespace zevo::address_lookup
