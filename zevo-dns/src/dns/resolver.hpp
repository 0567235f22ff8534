// The endpoint's shared DNS resolver: a handle over a replaceable back end that adds a timeout per lookup, the
// restart of lookups in flight on reset, and the mapping of back-end failures to DnsError.
//
// The back end (DefaultResolver) is our own: it answers localhost names at once, reads the hosts file, keeps an
// answer cache shared across resets, and queries name servers over UDP (TCP when the answer is truncated), TLS
// or HTTPS, escalating to a fallback list by the configured mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/notify.hpp"
#include "zevo-dns/src/dns/dns_error.hpp"
#include "zevo-dns/src/dns/http_client.hpp"
#include "zevo-dns/src/dns/message.hpp"

namespace zevo {

// Our choice, used by every caller: one attempt's lookup may take this long.
inline constexpr std::chrono::seconds kDnsAttemptTimeout{3};

struct NameServer {
  enum class Transport { Udp, Tcp, Tls, Https };
  boost::asio::ip::udp::endpoint addr;
  Transport transport = Transport::Udp;
  std::string server_name;  // Tls, Https: the name the server's certificate must carry

  static NameServer udp(boost::asio::ip::udp::endpoint a) { return {a, Transport::Udp, {}}; }
  std::string debug() const;
  friend bool operator==(const NameServer&, const NameServer&) = default;
};

enum class FallbackMode {
  Eager,          // the fallback servers are asked after the primaries, as one list
  IfSystemEmpty,  // only when there is no primary server
  Deferred,       // the primaries first; the fallback list when they all fail
};

struct DnsResolverConfig {
  std::optional<dns::WebTlsConfig> tls_client_config;  // none: the system's web roots
  std::vector<NameServer> nameservers;
  std::vector<NameServer> fallback_nameservers;  // empty: the default list (when `fallback` is set)
  bool use_system_config = false;
  std::optional<FallbackMode> fallback;
  // Where the system configuration is read; tests hand in their own files.
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string hosts_path = "/etc/hosts";
  // Our choice: one name server gets this long before the next is asked.
  std::chrono::milliseconds per_server_timeout{2000};
};

// Three public providers, interleaved: two plain entries, the three HTTPS entries, the ten other plain entries.
std::vector<NameServer> default_fallback_nameservers();

// One TXT record: its character-strings in order.
struct TxtRecord {
  std::vector<std::vector<std::uint8_t>> strings;
  // The strings joined; none when that is not valid UTF-8.
  std::optional<std::string> join() const;
  friend bool operator==(const TxtRecord&, const TxtRecord&) = default;
};

template <class T>
using DnsResult = std::expected<T, DnsError>;
using Ipv4List = std::vector<boost::asio::ip::address_v4>;
using Ipv6List = std::vector<boost::asio::ip::address_v6>;
using TxtList = std::vector<TxtRecord>;

// A back end: any thread; every lookup honours the awaiting coroutine's cancellation.
class ResolverBackend {
 public:
  virtual ~ResolverBackend() = default;
  virtual std::string debug() const = 0;
  virtual boost::asio::awaitable<DnsResult<Ipv4List>> lookup_ipv4(std::string name) = 0;
  virtual boost::asio::awaitable<DnsResult<Ipv6List>> lookup_ipv6(std::string name) = 0;
  virtual boost::asio::awaitable<DnsResult<TxtList>> lookup_txt(std::string name) = 0;
  virtual void clear_cache() = 0;
  // A new back end from the same configuration, sharing the cache.
  virtual std::shared_ptr<ResolverBackend> reset() const = 0;
};

// The shared handle. Any thread.
class DnsResolver {
 public:
  explicit DnsResolver(std::shared_ptr<ResolverBackend> backend) : backend_(std::move(backend)) {}

  // Lookups with a timeout; a reset while one waits restarts it against the new back end with a fresh timeout.
  boost::asio::awaitable<DnsResult<Ipv4List>> lookup_ipv4(std::string_view host, std::chrono::milliseconds timeout);
  boost::asio::awaitable<DnsResult<Ipv6List>> lookup_ipv6(std::string_view host, std::chrono::milliseconds timeout);
  boost::asio::awaitable<DnsResult<TxtList>> lookup_txt(std::string_view name, std::chrono::milliseconds timeout);

  // Installs the back end's reset copy and restarts lookups in flight; of two racing resets only one installs.
  void reset();
  void clear_cache() { current()->clear_cache(); }
  std::shared_ptr<ResolverBackend> current() const { return std::atomic_load(&backend_); }
  std::string debug() const;

 private:
  template <class T, class F>
  boost::asio::awaitable<DnsResult<T>> with_restart(std::string name, std::chrono::milliseconds timeout, F start);

  std::shared_ptr<ResolverBackend> backend_;  // replaced with atomic_compare_exchange only
  quorvel::rt::Notify reset_signal_;
};

std::shared_ptr<DnsResolver> dns_resolver_new(DnsResolverConfig config);

// The answer cache of a back end and its reset copies. Our choice: answers live for their TTL, at most a day,
// at most 4096 entries (the oldest to expire goes first).
class AnswerCache {
 public:
  std::optional<std::vector<dns::Record>> get(const std::string& key, std::chrono::steady_clock::time_point now);
  void put(std::string key, std::vector<dns::Record> records, std::chrono::steady_clock::time_point now);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<dns::Record> records;
    std::chrono::steady_clock::time_point expires;
  };
  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace zevo
