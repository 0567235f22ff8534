/*
 * Answers questions about a bound endpoint, accepts incoming connections and closes it, working
 * through a state that copies of an Endpoint share. Calls about the network go on to the socket,
 * while settings are read from what bind stored. Next to this stand the accepting default hooks,
 * debug and log texts, the reading of resolv.conf and a mutex-guarded table of known addresses.
 */
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "zevo/src/endpoint/endpoint_state.hpp"

namespace zevo {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

// Both hooks accept by default, so a subclass overrides just the stage it cares about.
asio::awaitable<BeforeConnectOutcome> EndpointHooks::before_connect(const EndpointAddr&, std::string_view) {
  co_return BeforeConnectOutcome::Accept;
}
asio::awaitable<AfterHandshakeOutcome> EndpointHooks::after_handshake(const Connection&) {
  co_return AfterHandshakeOutcome::accepted();
}

std::string EndpointHooksList::debug() const {
  std::string list;
  // The separator is chosen by whether the list is still empty, so hooks A and B give "[A, B]" and
  // no hooks give "[]".
  for (const auto& h : inner) list += (list.empty() ? "" : ", ") + h->debug();
  return "EndpointHooksList { inner: [" + list + "] }";
}

std::string EndpointMetrics::debug() const {
  return "EndpointMetrics { socket: " + (socket ? socket_bridge::metrics_debug(*socket) : std::string("None")) +
         ", net_report: Metrics, address_lookup: Metrics }";
}

std::string transports_addr_debug(const TransportsAddr& a) {
  if (const auto* ip = std::get_if<socket_bridge::UdpAddr>(&a)) {
    const auto& addr = ip->address();
    return "Ip(" + (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ip->port()) +
           ")";
  }
  if (const auto* r = std::get_if<socket_bridge::RelayPath>(&a))
    return "Relay { url: " + r->url.debug() + ", endpoint_id: " + r->endpoint_id.debug() + " }";
  // With IP and relay ruled out, std::get expects the custom alternative; a further alternative in
  // the variant would make it throw until it gets a branch of its own.
  return "Custom(" + std::get<CustomAddr>(a).to_string() + ")";
}

// ALPNs are arbitrary bytes, so they are made printable before they reach a log. Valid UTF-8
// passes through unchanged, and the empty string stays empty.
std::string alpn_text(std::string_view s) {
  // Lossy UTF-8 decoding: each maximal invalid subpart becomes one U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t need = 0;
    // These bounds apply to the byte right after the lead; later continuation bytes use the full
    // range 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // The range starts at C2 because C0 and C1 could only begin overlong forms; they fall
      // through to the last branch and are replaced one by one.
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F
      // would encode a surrogate; neither is valid UTF-8.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // In the same way, F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay
      // within U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // j counts the bytes accepted so far, lead included. For E2 82 41, need is 2, 82 is accepted
    // and 41 is not, so the loop stops with j at 2: one replacement is written, i moves by 2, and
    // 41 is then read afresh as "A".
    std::size_t j = 1;
    for (; j <= need; ++j) {
      // Input that ends inside a sequence is handled like a wrong byte: the part that is there
      // becomes one replacement.
      if (i + j >= s.size()) break;
      const unsigned char b = byte(i + j);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      // j is at least 1, so the outer loop moves forward on bad input too, and the byte that broke
      // the sequence is not swallowed.
      i += j;
    }
  }
  return out;
}

DnsConfig DnsConfig::from_resolv_conf(std::string_view text) {
  DnsConfig c;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Blank lines have no first word and are passed over.
    if (!(words >> key)) continue;
    if (key == "nameserver" && (words >> value)) {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(value, ec);
      // An address that does not parse is dropped without failing the rest. The file format has no
      // port, so the standard DNS port is filled in.
      if (!ec) c.nameservers.emplace_back(addr, 53);
    } else if (key == "search") {
      while (words >> value) c.search.push_back(value);
    }
  }
  return c;
}

DnsConfig DnsConfig::system() {
  std::ifstream f("/etc/resolv.conf");
  // A missing or unreadable file gives an empty configuration and no error, so the caller cannot
  // tell it from a file without entries.
  if (!f) return {};
  std::stringstream text;
  text << f.rdbuf();
  return from_resolv_conf(text.str());
}

std::shared_ptr<DnsResolver> dns_resolver_new(DnsConfig config) { return std::make_shared<DnsResolver>(std::move(config)); }

// Derived from the secret key on each call and returned by value, so the id cannot drift from the
// key.
EndpointId Endpoint::id() const { return state_->secret_key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return state_->secret_key; }

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto incoming = co_await socket_bridge::quic_endpoint(*state_->socket)->accept();
  // An empty result means that no further connection will come, so an accept loop should end on
  // it. Otherwise the Incoming takes a share of the state and keeps it alive.
  if (!incoming) co_return std::nullopt;
  co_return Incoming(std::move(*incoming), state_);
}

asio::awaitable<void> Endpoint::close() const { co_await socket_bridge::close(*state_->socket); }
// The closed flag lives in the socket, so closing through one copy of the endpoint shows in the
// others.
bool Endpoint::is_closed() const { return socket_bridge::is_closed(*state_->socket); }

std::vector<asio::ip::udp::endpoint> Endpoint::bound_sockets() const { return socket_bridge::bound_ip_addrs(*state_->socket); }

EndpointMetrics Endpoint::metrics() const { return EndpointMetrics{state_->metrics, {}, {}}; }
// The accessors that return references point into the shared state, so a result must not be used
// after the last holder of that state is gone.
const TransportConfig& Endpoint::transport_config() const { return state_->transport_config; }
const std::vector<std::string>& Endpoint::alpns() const { return state_->alpns; }
std::shared_ptr<DnsResolver> Endpoint::dns_resolver() const { return state_->dns->load(); }
const std::optional<std::string>& Endpoint::address_lookup_user_data() const { return state_->user_data; }
std::size_t Endpoint::address_lookup_service_count() const { return socket_bridge::lookup_service_count(*state_->socket); }
const std::shared_ptr<SocketHandle>& Endpoint::socket() const { return state_->socket; }

}  // namespace zevo

namespace zevo {

void StaticAddressLookup::add(const EndpointAddr& addr) {
  std::lock_guard lock(mutex_);
  // Addresses for an id accumulate over calls, and a repeated one is stored once.
  table_[addr.id].insert(addr.addrs.begin(), addr.addrs.end());
}

void StaticAddressLookup::remove(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  // Drops the id with its whole set; an unknown id is no error.
  table_.erase(id);
}

std::set<TransportAddr> StaticAddressLookup::lookup(const EndpointId& id) const {
  std::lock_guard lock(mutex_);
  // Returned by value, so the result stays as it was at the time of the call, even if the id is
  // removed right after.
  if (auto it = table_.find(id); it != table_.end()) return it->second;
  return {};
}

std::expected<std::shared_ptr<AddressLookupService>, AddressLookupBuilderError> StaticAddressLookup::build(const Endpoint&) {
  return inactive_lookup_service("StaticAddressLookup");
}

}  // namespace zevo
