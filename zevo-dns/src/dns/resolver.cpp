/*
 * Resolves names to addresses and TXT records. A lookup on DnsResolver runs in with_restart, which
 * races the current back end against a reset and a deadline. The default back end answers
 * addresses from the localhost rule or the hosts file first, then from the shared AnswerCache, and
 * at last from the name servers, one after another. ask picks the transport for one server and
 * sets its time limit; the query functions below it do the I/O and accept a reply only if it
 * matches the question. A reset swaps in a new back end that reads the system files again but
 * keeps the cache.
 */
#include "zevo-dns/src/dns/resolver.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "rt/random.hpp"
#include "rt/timeout.hpp"
#include "zevo-dns/src/dns/system_config.hpp"
#include "zevo-dns/src/dns/utf8.hpp"

namespace zevo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed by RFC 1035: a plain UDP answer is at most 512 bytes; over TCP a length prefix of 16 bits.
constexpr std::size_t kUdpAnswerMax = 65535;  // we read whatever comes; the server decides about truncation
// Bounds the cache's memory: put removes an entry before it adds a new key to a full cache.
constexpr std::size_t kMaxCacheEntries = 4096;
// Caps the TTL a server gives, so that a very long one cannot keep an answer for more than a day.
constexpr std::chrono::hours kMaxCacheLifetime{24};

using Query = std::expected<dns::Message, BackendError>;

BackendError transport_error(const std::string& what) { return BackendError{BackendError::Kind::Transport, what}; }

// The answer belongs to our question: same id, a response, the same question (names compare without case).
bool answers(const dns::Message& query, const dns::Message& reply) {
  if (reply.id != query.id || !reply.is_response()) return false;
  // Also makes front() below valid for the reply. The query comes from make_query and has exactly
  // one question.
  if (reply.questions.size() != 1) return false;
  const auto& q = query.questions.front();
  const auto& r = reply.questions.front();
  return r.type == q.type && r.klass == q.klass && r.name.equals_ignore_case(q.name);
}

// Sends the query once and then waits for the matching reply without a limit of its own, so it has
// to run under with_timeout, as ask does. The arguments are values, since the send buffer must
// live in the coroutine frame while the operation is pending.
asio::awaitable<Query> query_udp(udp::endpoint server, dns::Message query, std::vector<std::uint8_t> wire) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(server.protocol(), ec);
  if (!ec) s.connect(server, ec);  // the kernel then drops datagrams from any other source
  if (ec) co_return std::unexpected(transport_error(ec.message()));
  co_await s.async_send(asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(transport_error(ec.message()));
  std::vector<std::uint8_t> buf(kUdpAnswerMax);
  for (;;) {
    const auto n = co_await s.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // On a connected UDP socket this is how the system reports that nothing listens on the
    // server's port.
    if (ec == asio::error::connection_refused) co_return std::unexpected(BackendError{BackendError::Kind::NoResponse, {}});
    if (ec) co_return std::unexpected(transport_error(ec.message()));
    auto reply = dns::parse_message(std::span(buf.data(), n));
    // Anything that is not the answer to our question is ignored, so a stray or forged datagram cannot end it.
    if (reply && answers(query, *reply)) co_return std::move(*reply);
  }
}

// Sends one query and reads one reply on a stream, plain TCP or TLS, with a 16-bit length before
// each message. Unlike query_udp it does not wait for a better reply: the stream belongs to this
// one exchange, so a reply that fails to parse or to match ends it with InvalidResponse.
template <class Stream>
asio::awaitable<Query> exchange_framed(Stream& s, const dns::Message& query, const std::vector<std::uint8_t>& wire) {
  boost::system::error_code ec;
  // High byte first: a query for example.com has 12 + 13 + 4 = 29 bytes and gets the prefix 00 1D.
  // A query holds one name of at most 255 bytes, so it stays within 271 bytes and the length fits.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(transport_error(ec.message()));
  std::uint8_t len[2];
  co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(BackendError{BackendError::Kind::NoResponse, ec.message()});
  // The two length bytes allow at most 65535, which bounds this allocation. A length of 0 leaves
  // an empty buffer, which parse_message refuses.
  std::vector<std::uint8_t> buf((std::size_t{len[0]} << 8) | len[1]);
  co_await asio::async_read(s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(BackendError{BackendError::Kind::NoResponse, ec.message()});
  auto reply = dns::parse_message(buf);
  if (!reply || !answers(query, *reply)) co_return std::unexpected(BackendError{BackendError::Kind::InvalidResponse, {}});
  co_return std::move(*reply);
}

// Serves both DNS over TCP and DNS over TLS: a null tls means plain TCP, and server_name is then
// not used. The server's UDP endpoint just supplies the address and port.
asio::awaitable<Query> query_tcp(udp::endpoint server, dns::Message query, std::vector<std::uint8_t> wire,
                                 std::shared_ptr<asio::ssl::context> tls, std::string server_name) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(tcp::endpoint(server.address(), server.port()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::connection_refused) co_return std::unexpected(BackendError{BackendError::Kind::NoResponse, {}});
  if (ec) co_return std::unexpected(transport_error(ec.message()));
  if (!tls) co_return co_await exchange_framed(s, query, wire);
  asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
  // Both settings have to precede the handshake. The address alone does not identify the server,
  // so its certificate is checked against the configured server_name.
  SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(server_name));
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(transport_error("TLS: " + ec.message()));
  co_return co_await exchange_framed(stream, query, wire);
}

// RFC 8484: POST of the message to /dns-query; the server's certificate must carry its name.
asio::awaitable<Query> query_https(udp::endpoint server, dns::Message query, std::vector<std::uint8_t> wire,
                                   std::shared_ptr<asio::ssl::context> tls, std::string server_name,
                                   std::chrono::milliseconds limit) {
  dns::HttpRequest req;
  req.method = "POST";
  req.host = server_name;
  req.port = server.port();
  // The server's address is already known, so no name has to be resolved to reach it; server_name
  // serves for the Host header, the TLS server name and the certificate check.
  req.target = "/dns-query";
  req.body = std::move(wire);
  req.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  dns::HttpLimits limits;
  // Both limits equal the one ask applies around this call. If http_exchange times out first, its
  // error arrives as Transport, and ask turns it into Timeout because the time has run out.
  limits.connect = limit;
  limits.whole = limit;
  // The largest size a DNS message can have over TCP as well, where its length has 16 bits.
  limits.max_body = 65535;
  std::vector<tcp::endpoint> addrs{tcp::endpoint(server.address(), server.port())};
  auto r = co_await dns::http_exchange(std::move(req), std::move(addrs), tls, limits);
  if (!r) co_return std::unexpected(transport_error(r.error().message()));
  if (r->status != 200) co_return std::unexpected(transport_error("HTTP status " + std::to_string(r->status)));
  auto reply = dns::parse_message(r->body);
  if (!reply || !answers(query, *reply)) co_return std::unexpected(BackendError{BackendError::Kind::InvalidResponse, {}});
  co_return std::move(*reply);
}

// NoError and NxDomain do not get here, as lookup handles them first. Codes without a name of
// their own, such as 9, give "error".
const char* rcode_name(dns::Rcode r) {
  switch (r) {
    case dns::Rcode::FormErr: return "FORMERR";
    case dns::Rcode::ServFail: return "SERVFAIL";
    case dns::Rcode::NotImp: return "NOTIMP";
    case dns::Rcode::Refused: return "REFUSED";
    default: return "error";
  }
}

// The type number keeps the kinds of answers for one name apart: A ends in /1, AAAA in /28.
std::string cache_key(const std::string& name, dns::RecordType type) {
  return dns::canonical_name(name) + "/" + std::to_string(static_cast<int>(type));
}

// The back end that dns_resolver_new installs. Configuration, cache and TLS context are shared
// with the instances reset creates, while the Lazy state belongs to one instance. The coroutines
// use members through this, so the instance must outlive its running lookups; with_restart holds a
// shared_ptr for that.
class DefaultResolver final : public ResolverBackend {
 public:
  DefaultResolver(std::shared_ptr<const DnsResolverConfig> config, std::shared_ptr<AnswerCache> cache,
                  std::shared_ptr<asio::ssl::context> tls)
      : config_(std::move(config)), cache_(std::move(cache)), tls_(std::move(tls)), state_(std::make_shared<Lazy>()) {}

  std::string debug() const override {
    std::string out = "DefaultResolver(Resolver { nameservers: [";
    for (std::size_t i = 0; i < config_->nameservers.size(); ++i) out += (i ? ", " : "") + config_->nameservers[i].debug();
    out += "], use_system_config: ";
    out += config_->use_system_config ? "true" : "false";
    out += ", fallback: ";
    out += !config_->fallback ? "None"
           : *config_->fallback == FallbackMode::Eager ? "Some(Eager)"
           : *config_->fallback == FallbackMode::IfSystemEmpty ? "Some(IfSystemEmpty)" : "Some(Deferred)";
    return out + " })";
  }

  asio::awaitable<DnsResult<Ipv4List>> lookup_ipv4(std::string name) override {
    co_return co_await addresses_of<asio::ip::address_v4>(std::move(name));
  }

  asio::awaitable<DnsResult<Ipv6List>> lookup_ipv6(std::string name) override {
    co_return co_await addresses_of<asio::ip::address_v6>(std::move(name));
  }

  asio::awaitable<DnsResult<TxtList>> lookup_txt(std::string name) override {
    auto records = co_await lookup(name, dns::RecordType::TXT);
    if (!records) co_return std::unexpected(DnsError::from_backend(records.error()));
    TxtList out;
    for (const auto& r : *records) {
      auto strings = dns::parse_txt_rdata(r.rdata);
      // One malformed record fails the whole lookup, so a caller does not mistake a partial list
      // for the full one.
      if (!strings) co_return std::unexpected(DnsError::invalid_response());
      out.push_back(TxtRecord{std::move(*strings)});
    }
    co_return out;
  }

  void clear_cache() override { cache_->clear(); }

  // The new instance starts with an unread Lazy, so its first need of the servers or hosts reads
  // the system files again. Cached answers stay valid across the reset, because the cache is
  // passed on.
  std::shared_ptr<ResolverBackend> reset() const override {
    return std::make_shared<DefaultResolver>(config_, cache_, tls_);
  }

 private:
  // What one instance reads once, when first needed.
  struct Lazy {
    std::once_flag once;
    std::vector<NameServer> servers;  // in the order they are asked
    std::size_t primaries = 0;        // how many of them are primaries
    dns::HostsFile hosts;
  };

  // Builds the server list and the hosts table on first use; call_once makes lookups that arrive
  // together wait for a single run. The files are read synchronously, on the thread that runs the
  // first lookup. Afterwards the state is only read, so references into it stay good as long as
  // the instance lives.
  const Lazy& lazy() const {
    std::call_once(state_->once, [this] {
      auto& s = *state_;
      // Configured servers come before those of the system file, and lookup asks them in this
      // order.
      std::vector<NameServer> primary = config_->nameservers;
      bool system_readable = true;
      if (config_->use_system_config) {
        if (auto text = dns::read_text_file(config_->resolv_conf_path)) {
          for (const auto& ns : dns::parse_resolv_conf(*text).nameservers) primary.push_back(NameServer::udp(ns));
        } else {
          system_readable = false;
        }
        // The hosts file belongs to the system configuration: without use_system_config the table
        // stays empty.
        if (auto hosts = dns::read_text_file(config_->hosts_path)) s.hosts = dns::parse_hosts(*hosts);
      }
      std::vector<NameServer> fallback;
      if (config_->fallback)
        fallback = config_->fallback_nameservers.empty() ? default_fallback_nameservers() : config_->fallback_nameservers;
      const bool primaries_empty = primary.empty() || (!system_readable && config_->nameservers.empty());
      // In this mode the fallback servers count only when there is no primary at all; a primary
      // that fails to answer does not bring them in.
      if (config_->fallback == FallbackMode::IfSystemEmpty && !primaries_empty) fallback.clear();
      s.primaries = primary.size();
      s.servers = std::move(primary);
      // Fallback servers stand behind the primaries, so lookup reaches them only after each
      // primary has failed.
      s.servers.insert(s.servers.end(), fallback.begin(), fallback.end());
    });
    return *state_;
  }

  template <class Address>
  asio::awaitable<DnsResult<std::vector<Address>>> addresses_of(std::string name) {
    constexpr bool v6 = std::is_same_v<Address, asio::ip::address_v6>;
    auto r = co_await addresses(std::move(name), v6);
    if (!r) co_return std::unexpected(r.error());
    std::vector<Address> out;
    for (const auto& a : *r) {
      // to_v6 and to_v4 throw on an address of the other family, so this relies on addresses()
      // returning just the family asked for.
      if constexpr (v6) out.push_back(a.to_v6());
      else out.push_back(a.to_v4());
    }
    co_return out;
  }

  // Asks the sources from the nearest to the furthest: the localhost rule, the hosts file, then
  // cache and name servers. A localhost name thus gets the loopback address without any query.
  asio::awaitable<DnsResult<std::vector<asio::ip::address>>> addresses(std::string name, bool v6) {
    std::vector<asio::ip::address> out;
    if (dns::is_localhost_name(name)) {
      out.push_back(v6 ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback()));
      co_return out;
    }
    // A name the table lists for the other family only gives an empty result here and goes on to
    // the name servers.
    if (auto listed = lazy().hosts.lookup(name, v6); !listed.empty()) co_return listed;
    auto records = co_await lookup(name, v6 ? dns::RecordType::AAAA : dns::RecordType::A);
    if (!records) co_return std::unexpected(DnsError::from_backend(records.error()));
    for (const auto& r : *records) {
      // The length has to match the family exactly, since the copy below fills a fixed array of 4
      // or 16 bytes. A record of another length fails the whole answer.
      if (!v6 && r.rdata.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        out.emplace_back(asio::ip::address_v4(b));
      } else if (v6 && r.rdata.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        out.emplace_back(asio::ip::address_v6(b));
      } else {
        co_return std::unexpected(DnsError::invalid_response());
      }
    }
    co_return out;
  }

  // The answer records of the asked type, from the cache or the name servers.
  asio::awaitable<std::expected<std::vector<dns::Record>, BackendError>> lookup(std::string name, dns::RecordType type) {
    auto parsed = dns::Name::parse(name);
    // The root parses well but has no labels, and is refused like a malformed name.
    if (!parsed || parsed->labels.empty()) co_return std::unexpected(BackendError{BackendError::Kind::InvalidName, name});
    const auto key = cache_key(name, type);
    // Checked before lazy(), so a cached answer needs no system file and no configured server.
    if (auto hit = cache_->get(key, Clock::now())) co_return std::move(*hit);
    const auto& servers = lazy().servers;
    if (servers.empty()) co_return std::unexpected(BackendError{BackendError::Kind::NoNameServers, {}});
    BackendError last{BackendError::Kind::NoResponse, {}};
    for (const auto& server : servers) {
      auto reply = co_await ask(server, *parsed, type);
      if (!reply) {
        // Only the last failure reaches the caller, once the list is used up.
        last = reply.error();
        continue;
      }
      // NXDOMAIN is a definite answer about the name, so the other servers are not asked. Codes
      // such as SERVFAIL tell about the server, and the next one gets its turn.
      if (reply->rcode() == dns::Rcode::NxDomain) co_return std::unexpected(BackendError{BackendError::Kind::NxDomain, {}});
      if (reply->rcode() != dns::Rcode::NoError) {
        last = BackendError{BackendError::Kind::ServerError, rcode_name(reply->rcode())};
        continue;
      }
      std::vector<dns::Record> kept;
      // The owner name is not compared: after a CNAME the address records carry the name it points
      // to. The CNAME records themselves drop out here by type.
      for (auto& r : reply->answers)
        if (r.type == static_cast<std::uint16_t>(type) && r.klass == dns::kClassIn) kept.push_back(std::move(r));
      cache_->put(key, kept, Clock::now());
      co_return kept;
    }
    co_return std::unexpected(last);
  }

  // One server: UDP, retried over TCP when the answer is truncated; or the server's own stream transport.
  asio::awaitable<Query> ask(const NameServer& server, const dns::Name& name, dns::RecordType type) {
    // A fresh random id for each server asked, which answers() then requires in the reply.
    const auto query = dns::make_query(static_cast<std::uint16_t>(quorvel::rt::system_random().next_u32()), name, type);
    auto wire = dns::write_message(query);
    if (!wire) co_return std::unexpected(BackendError{BackendError::Kind::InvalidName, name.to_string()});
    const auto limit = config_->per_server_timeout;
    using T = NameServer::Transport;
    // tls_ is null when dns_resolver_new could not make a context. Such a server then fails at
    // once, and lookup moves on to the next, which may need no TLS.
    if ((server.transport == T::Tls || server.transport == T::Https) && !tls_)
      co_return std::unexpected(BackendError{BackendError::Kind::MissingTls, {}});
    const auto started = Clock::now();
    // Needed because Query has no neutral value; each case below overwrites it.
    std::expected<Query, quorvel::rt::Elapsed> r = std::unexpected(quorvel::rt::Elapsed{});
    switch (server.transport) {
      case T::Udp: {
        r = co_await quorvel::rt::with_timeout(limit, query_udp(server.addr, query, *wire));
        // The retry goes to the same server with a fresh limit, so a truncated answer can make one
        // server take up to twice per_server_timeout.
        if (r && *r && r->value().truncated())
          r = co_await quorvel::rt::with_timeout(limit, query_tcp(server.addr, query, *wire, nullptr, {}));
        break;
      }
      case T::Tcp: r = co_await quorvel::rt::with_timeout(limit, query_tcp(server.addr, query, *wire, nullptr, {})); break;
      case T::Tls:
        r = co_await quorvel::rt::with_timeout(limit, query_tcp(server.addr, query, *wire, tls_, server.server_name));
        break;
      case T::Https:
        r = co_await quorvel::rt::with_timeout(limit, query_https(server.addr, query, *wire, tls_, server.server_name, limit));
        break;
    }
    // A query stopped by its limit may end with the error its cancellation gave.
    if (!r || (!*r && Clock::now() - started >= limit)) co_return std::unexpected(BackendError{BackendError::Kind::Timeout, {}});
    co_return std::move(*r);
  }

  std::shared_ptr<const DnsResolverConfig> config_;
  std::shared_ptr<AnswerCache> cache_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<Lazy> state_;
};

}  // namespace

// An IPv6 address gets brackets, so that its colons stay apart from the one before the port.
std::string NameServer::debug() const {
  // Indexed by the value of transport, so the order must follow that enum.
  static constexpr const char* names[] = {"Udp", "Tcp", "Tls", "Https"};
  std::string a = addr.address().is_v6() ? "[" + addr.address().to_string() + "]" : addr.address().to_string();
  return "NameServer { addr: " + a + ":" + std::to_string(addr.port()) + ", transport: " +
         names[static_cast<int>(transport)] + (server_name.empty() ? "" : ", server_name: \"" + server_name + "\"") + " }";
}

// Builds 15 entries: two plain UDP servers of different providers, then one HTTPS server for each
// of the three providers, then the ten plain ones left. lookup asks in this order, so networks
// that block port 53 get to HTTPS after two failures.
std::vector<NameServer> default_fallback_nameservers() {
  struct Provider {
    const char* v4[2];
    const char* v6[2];
    const char* name;
  };
  static constexpr Provider providers[] = {
      {{"1.1.1.1", "1.0.0.1"}, {"2606:4700:4700::1111", "2606:4700:4700::1001"}, "cloudflare-dns.com"},
      {{"8.8.8.8", "8.8.4.4"}, {"2001:4860:4860::8888", "2001:4860:4860::8844"}, "dns.google"},
      {{"9.9.9.9", "149.112.112.112"}, {"2620:fe::fe", "2620:fe::9"}, "dns.quad9.net"},
  };
  auto udp_entry = [](const char* ip) { return NameServer::udp(udp::endpoint(asio::ip::make_address(ip), 53)); };
  std::vector<NameServer> plain;
  // Each provider's group is primary v4, primary v6, secondary v4, secondary v6; groups interleave by round.
  for (int round = 0; round < 4; ++round)
    for (const auto& p : providers) {
      // Rounds 0 to 3 choose primary v4, primary v6, secondary v4 and secondary v6, so neighbours
      // in the list belong to different providers, and one provider's outage does not cost several
      // timeouts in a row.
      const char* ip = round == 0 ? p.v4[0] : round == 1 ? p.v6[0] : round == 2 ? p.v4[1] : p.v6[1];
      plain.push_back(udp_entry(ip));
    }
  std::vector<NameServer> out(plain.begin(), plain.begin() + 2);
  for (const auto& p : providers)
    out.push_back(NameServer{udp::endpoint(asio::ip::make_address(p.v4[0]), 443), NameServer::Transport::Https, p.name});
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

std::optional<std::string> TxtRecord::join() const {
  // Joined before the UTF-8 check, since a character of several bytes may be split between two
  // strings; checking each string alone would refuse such text.
  std::vector<std::uint8_t> all;
  for (const auto& s : strings) all.insert(all.end(), s.begin(), s.end());
  if (!dns::is_valid_utf8(all)) return std::nullopt;
  return std::string(all.begin(), all.end());
}

// Returns a copy, so the caller's records do not depend on the lock or on later changes. An entry
// counts as expired at the very moment of expires and is removed on that occasion; nothing else
// looks for expired entries in the background here.
std::optional<std::vector<dns::Record>> AnswerCache::get(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.records;
}

void AnswerCache::put(std::string key, std::vector<dns::Record> records, Clock::time_point now) {
  if (records.empty()) return;  // an empty answer is asked again next time
  std::uint32_t ttl = records.front().ttl;
  // The answer lives as long as its shortest record: TTLs of 300 and 60 seconds keep it for 60. A
  // single TTL of 0 keeps the whole answer out of the cache.
  for (const auto& r : records) ttl = std::min(ttl, r.ttl);
  if (ttl == 0) return;
  const auto life = std::min<Clock::duration>(std::chrono::seconds(ttl), kMaxCacheLifetime);
  std::lock_guard lock(mutex_);
  // Replacing a key does not grow the map, so only a new key in a full cache pushes one out. The
  // victim is the entry that expires soonest, found by a scan of all entries under the lock, and
  // not the one added first.
  if (entries_.size() >= kMaxCacheEntries && !entries_.contains(key)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    entries_.erase(oldest);
  }
  entries_[std::move(key)] = Entry{std::move(records), now + life};
}

void AnswerCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Runs one lookup until it ends, the time is up or a reset comes, and starts over after a reset.
// The timeout begins anew with each round, so resets can stretch the total beyond it. name is a
// value in the coroutine frame, because the back end's lookup is started from a reference to it.
template <class T, class F>
asio::awaitable<DnsResult<T>> DnsResolver::with_restart(std::string name, std::chrono::milliseconds timeout, F start) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Must come before current(): a reset that falls between the two lines is then still noticed
    // through the ticket. The other way round the lookup could stay with the old back end and miss
    // the signal.
    const auto ticket = reset_signal_.listen();
    const auto deadline = Clock::now() + timeout;
    // This shared_ptr keeps the old back end alive while its lookup is being cancelled, even when
    // reset has already replaced it.
    auto backend = current();
    // The first operation to finish cancels the other two. Its position is the index: 0 the
    // lookup, 1 the reset, 2 the deadline.
    auto r = co_await (start(*backend, name) || reset_signal_.wait(ticket) || quorvel::rt::sleep_until(deadline));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    if (r.index() == 2) co_return std::unexpected(DnsError::timeout());
    // Reset: again against the new back end, with a fresh timeout.
  }
}

// The host is copied during the call itself, so the view need not outlive it, though the coroutine
// starts only when awaited. The resolver object must live until the lookup ends.
asio::awaitable<DnsResult<Ipv4List>> DnsResolver::lookup_ipv4(std::string_view host, std::chrono::milliseconds timeout) {
  return with_restart<Ipv4List>(std::string(host), timeout,
                                [](ResolverBackend& b, const std::string& n) { return b.lookup_ipv4(n); });
}

asio::awaitable<DnsResult<Ipv6List>> DnsResolver::lookup_ipv6(std::string_view host, std::chrono::milliseconds timeout) {
  return with_restart<Ipv6List>(std::string(host), timeout,
                                [](ResolverBackend& b, const std::string& n) { return b.lookup_ipv6(n); });
}

asio::awaitable<DnsResult<TxtList>> DnsResolver::lookup_txt(std::string_view name, std::chrono::milliseconds timeout) {
  return with_restart<TxtList>(std::string(name), timeout,
                               [](ResolverBackend& b, const std::string& n) { return b.lookup_txt(n); });
}

// The swap comes before the notification, so a woken lookup already finds the new back end. Of two
// resets that start from the same back end, one installs its copy, and the other drops its own
// without a signal.
void DnsResolver::reset() {
  auto old = current();
  auto fresh = old->reset();
  // Only the reset that replaces the back end it started from installs its copy and wakes the lookups.
  if (std::atomic_compare_exchange_strong(&backend_, &old, fresh)) reset_signal_.notify_waiters();
}

std::string DnsResolver::debug() const { return "DnsResolver(" + current()->debug() + ")"; }

// Does no I/O on name servers and does not read the resolver or hosts files; that waits for the
// first lookup.
std::shared_ptr<DnsResolver> dns_resolver_new(DnsResolverConfig config) {
  std::shared_ptr<asio::ssl::context> tls;
  // A failure here is not fatal: tls stays null, plain UDP and TCP servers work on, and ask
  // answers MissingTls for the others. It has to precede the move of config below.
  if (auto ctx = dns::make_web_tls_context(config.tls_client_config.value_or(dns::WebTlsConfig{}))) tls = *ctx;
  // Without a fallback mode the list has no effect in lazy(), so it is emptied to keep the stored
  // configuration consistent.
  if (!config.fallback) config.fallback_nameservers.clear();
  auto shared = std::make_shared<const DnsResolverConfig>(std::move(config));
  return std::make_shared<DnsResolver>(
      std::make_shared<DefaultResolver>(std::move(shared), std::make_shared<AnswerCache>(), std::move(tls)));
}

}  // namespace zevo
