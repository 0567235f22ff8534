/*
 * Finds the socket address at which a relay takes QUIC connections and gives the errors of a QAD
 * probe their texts. A failed address lookup or QUIC attempt is flattened into a list of strings
 * when it is wrapped as a probe error, so the outer error keeps the full chain of causes without
 * holding the inner object.
 */
#include "zevo/src/net_report/qad.hpp"

#include <boost/url/host_type.hpp>

#include "rt/log.hpp"
#include "zevo-dns/src/dns/staggered.hpp"
#include "zevo/src/net_report/durations.hpp"

namespace zevo::net_report {
namespace {

constexpr const char* kTarget = "zevo::net_report";
constexpr const char* kTargetGen = "zevo::net_report::reportgen";

// Puts an error's own text in front of its causes, which keeps the list ordered from outermost to
// innermost.
std::vector<std::string> chain_of(std::string text, const std::vector<std::string>& causes) {
  std::vector<std::string> out{std::move(text)};
  out.insert(out.end(), causes.begin(), causes.end());
  return out;
}

}  // namespace

std::string QadProbeReport::debug() const {
  return "QadProbeReport { relay: " + relay.debug() + ", latency: " + short_duration(latency) +
         ", addr: " + addr.to_string() + " }";
}

std::string GetRelayAddrError::message() const {
  switch (kind) {
    case Kind::InvalidHostname: return "No valid hostname in the relay URL";
    case Kind::NoAddrFound:
      return "No suitable relay address found for " + (url ? url->to_string() : std::string()) + " (" + addr_type +
             ")";
    case Kind::DnsLookup: return "DNS lookup failed";
    case Kind::UnsupportedRelay: return "Relay is not suitable";
    case Kind::UnsupportedHttps: return "HTTPS probes are not implemented";
    case Kind::MissingPort: return "No port available for this protocol";
  }
  return {};
}

std::string GetRelayAddrError::single_line() const { return join_causes(message(), causes); }

std::string GetRelayAddrError::debug() const {
  // Indexed by the enumerator's value, so the order here has to follow the declaration order of
  // Kind; a new kind needs its name at the same position.
  static constexpr const char* names[] = {"InvalidHostname",  "NoAddrFound",      "DnsLookup",
                                          "UnsupportedRelay", "UnsupportedHttps", "MissingPort"};
  std::string out = names[static_cast<int>(kind)];
  out += " { ";
  if (kind == Kind::NoAddrFound) out += "url: " + (url ? url->debug() : std::string("None")) + ", addr_type: \"" + addr_type + "\", ";
  // The check for an empty list also protects front() and begin() + 1.
  if (!causes.empty()) out += "source: \"" + join_causes(causes.front(), {causes.begin() + 1, causes.end()}) + "\", ";
  return out + "meta: " + meta.debug() + " }";
}

std::string QadClientError::message() const {
  switch (kind) {
    case Kind::Connect: return "Error::Connect";
    case Kind::Connection: return "Error::Connection";
    case Kind::NoObservedAddr: return "Error::NoObservedAddr";
  }
  return {};
}

std::string QadClientError::single_line() const { return join_causes(message(), causes); }

// The default for the location is evaluated where the function is called, so meta points at the
// caller and not at this line. A DnsLookup error with the cause "no answer" becomes "Failed to
// resolve relay address: DNS lookup failed: no answer" in single_line().
QadProbeError QadProbeError::get_relay_addr(const GetRelayAddrError& e, std::source_location at) {
  return QadProbeError{Kind::GetRelayAddr, chain_of(e.message(), e.causes), Meta{at}};
}

QadProbeError QadProbeError::quic(const QadClientError& e, std::source_location at) {
  return QadProbeError{Kind::Quic, chain_of(e.message(), e.causes), Meta{at}};
}

std::string QadProbeError::message() const {
  switch (kind) {
    case Kind::GetRelayAddr: return "Failed to resolve relay address";
    case Kind::MissingHost: return "Missing host in relay URL";
    case Kind::Quic: return "QUIC connection failed";
    case Kind::ReceiverDropped: return "Receiver dropped";
  }
  return {};
}

std::string QadProbeError::single_line() const { return join_causes(message(), causes); }

// IP literals are formatted from the parsed address because host() would return an IPv6 literal
// with its brackets; other hosts are returned as host() gives them.
std::optional<std::string> relay_server_name(const RelayUrl& url) {
  const auto& u = url.url();
  switch (u.host_type()) {
    case boost::urls::host_type::none: return std::nullopt;
    case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6: return u.host_ipv6_address().to_string();
    default: return u.host();
  }
}

// The relay is taken by reference and read inside the coroutine, so the caller has to keep it
// alive until the result is there.
boost::asio::awaitable<std::expected<SocketAddr, GetRelayAddrError>> get_relay_addr(
    QadFamily family, const relay::RelayConfig& relay, std::shared_ptr<DnsResolver> resolver) {
  using Kind = GetRelayAddrError::Kind;
  const bool v4 = family == QadFamily::V4;
  const std::string addr_type = v4 ? "A" : "AAAA";
  // A relay without a QUIC configuration is turned down before its host is looked at; a configured
  // port of 0 is different and selects the default.
  if (!relay.quic) co_return std::unexpected(GetRelayAddrError{Kind::MissingPort, {}, {}, {}});
  std::uint16_t port = relay.quic->port == 0 ? DEFAULT_RELAY_QUIC_PORT : relay.quic->port;
  const auto& u = relay.url.url();
  auto no_addr = [&] { return GetRelayAddrError{Kind::NoAddrFound, relay.url, addr_type, {}}; };
  std::optional<IpAddr> ip;
  switch (u.host_type()) {
    case boost::urls::host_type::none: co_return std::unexpected(GetRelayAddrError{Kind::InvalidHostname, {}, {}, {}});
    case boost::urls::host_type::ipv4:
      // A literal of the other family can't be converted and has no name to look up, so this fails
      // without a DNS query.
      if (!v4) co_return std::unexpected(no_addr());
      ip = IpAddr(boost::asio::ip::address_v4(u.host_ipv4_address().to_uint()));
      break;
    case boost::urls::host_type::ipv6: {
      if (v4) co_return std::unexpected(no_addr());
      auto bytes = u.host_ipv6_address().to_bytes();
      boost::asio::ip::address_v6::bytes_type b;
      // Both libraries hold the sixteen bytes in network order, so a plain copy is enough; the
      // scope id stays 0.
      std::copy(bytes.begin(), bytes.end(), b.begin());
      ip = IpAddr(boost::asio::ip::address_v6(b));
      break;
    }
    default: {
      std::string host = u.host();
      if (v4) {
        QV_TRACE(kTargetGen, "Performing DNS A lookup for relay addr", {"hostname", host});
        auto r = co_await lookup_ipv4_staggered(resolver, host, kDnsAttemptTimeout);
        // A failed lookup and a lookup that succeeds with no addresses are separate errors:
        // DnsLookup with the resolver's message as its cause, or NoAddrFound with the URL and
        // record type.
        if (!r) co_return std::unexpected(GetRelayAddrError{Kind::DnsLookup, {}, {}, {r.error().message()}});
        if (r->empty()) co_return std::unexpected(no_addr());
        // Only the first address is used; the others are not tried here.
        ip = IpAddr(r->front());
      } else {
        QV_TRACE(kTargetGen, "Performing DNS AAAA lookup for relay addr", {"hostname", host});
        auto r = co_await lookup_ipv6_staggered(resolver, host, kDnsAttemptTimeout);
        if (!r) co_return std::unexpected(GetRelayAddrError{Kind::DnsLookup, {}, {}, {r.error().message()}});
        if (r->empty()) co_return std::unexpected(no_addr());
        ip = IpAddr(r->front());
      }
    }
  }
  // Reading *ip needs no check, since each branch above either sets it or has already returned an
  // error.
  SocketAddr addr(*ip, port);
  QV_TRACE(kTarget, "resolved relay server address", {"relay_addr", addr.to_string()});
  co_return addr;
}

}  // namespace zevo::net_report
