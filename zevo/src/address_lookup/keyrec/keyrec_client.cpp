/*
 * Stores and fetches signed endpoint records over HTTP at a relay, one URL per public key. Both
 * put and get go through one exchange step, which builds the URL, resolves either the relay or the
 * proxy, sends the request and sorts failures into error kinds. A fetched body becomes a packet
 * only after it is checked against the key that was asked for. The TLS context and proxy are
 * settled once in the constructor and only read afterwards.
 */
#include "zevo/src/address_lookup/keyrec/keyrec_client.hpp"

#include <boost/url.hpp>

#include "rt/log.hpp"
#include "zevo-base/src/codec/base32.hpp"
#include "zevo-dns/src/dns/staggered.hpp"

namespace zevo::address_lookup {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "zevo::address_lookup::keyrec";


// An explicit port wins. Otherwise plain http means 80 and any other scheme 443, so an https URL
// with no port gives 443.
std::uint16_t port_of(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return u.scheme() == "http" ? 80 : 443;
}

// host_address gives an IPv6 literal without its square brackets.
std::string host_of(const boost::urls::url_view& u) {
  std::string h = u.host_address();
  return h;
}
}  // namespace

// Flattens the typed error into strings, as verify() does, so the class need not hold the error
// itself.
KeyrecError KeyrecError::encoding(EncodingError e, std::source_location at) {
  KeyrecError k(Kind::Encoding, at);
  k.causes_ = chain_of(e);
  k.source_debug_ = e.debug();
  return k;
}
KeyrecError KeyrecError::verify(DecodingError e, std::source_location at) {
  KeyrecError k(Kind::Verify, at);
  k.causes_ = chain_of(e);
  k.source_debug_ = e.debug();
  return k;
}
// This kind alone fills url_, and debug() reads url_ for this kind without checking it. Another
// way of making an InvalidRelayUrl error must set it too.
KeyrecError KeyrecError::invalid_relay_url(RelayUrl url, std::source_location at) {
  KeyrecError k(Kind::InvalidRelayUrl, at);
  k.url_ = std::move(url);
  return k;
}
KeyrecError KeyrecError::with_text_cause(Kind kind, std::string cause, std::source_location at) {
  KeyrecError k(kind, at);
  // Must come before the next line, which moves the cause away.
  k.source_debug_ = "\"" + cause + "\"";
  k.causes_ = {std::move(cause)};
  return k;
}
KeyrecError KeyrecError::http_send(std::string cause, std::source_location at) {
  // Passes the location on, so the error points at the caller of http_send and not at the shared
  // helper.
  return with_text_cause(Kind::HttpSend, std::move(cause), at);
}
KeyrecError KeyrecError::http_request(unsigned status, std::source_location at) {
  KeyrecError k(Kind::HttpRequest, at);
  k.status_ = status;
  return k;
}
KeyrecError KeyrecError::http_payload(std::string cause, std::source_location at) {
  return with_text_cause(Kind::HttpPayload, std::move(cause), at);
}

std::string KeyrecError::message() const {
  switch (kind_) {
    case Kind::Encoding: return "EncodingError";
    case Kind::PublicKey: return "Invalid public key";
    case Kind::Verify: return "Packet failed to verify";
    case Kind::InvalidRelayUrl: return "Invalid relay URL";
    case Kind::HttpSend: return "Error sending http request";
    case Kind::HttpRequest: return "Error resolving http request";
    case Kind::HttpPayload: return "Http payload error";
  }
  return "";
}

std::string KeyrecError::debug() const {
  // Indexed by the numeric value of the kind, so the order here must follow the enum.
  static constexpr const char* names[] = {"Encoding", "PublicKey", "Verify", "InvalidRelayUrl",
                                          "HttpSend", "HttpRequest", "HttpPayload"};
  std::string fields;
  if (kind_ == Kind::HttpRequest) fields = "status: " + std::to_string(status_) + ", ";
  else if (kind_ == Kind::InvalidRelayUrl) fields = "url: " + url_->debug() + ", ";
  else if (!source_debug_.empty()) fields = "source: " + source_debug_ + ", ";
  return std::string(names[static_cast<int>(kind_)]) + " { " + fields + "meta: " + meta_.debug() + " }";
}

// A client cannot exist without a TLS context, so a failure to make one is logged and ends the
// process, even for a relay that is reached over plain http. A bad proxy setting is not fatal.
KeyrecRelayClient::KeyrecRelayClient(RelayUrl url, dns::WebTlsConfig tls, std::shared_ptr<DnsResolver> resolver,
                                     std::optional<std::string> proxy_url, KeyrecLimits limits)
    : url_(std::move(url)), resolver_(std::move(resolver)), limits_(limits) {
  auto ctx = dns::make_web_tls_context(tls);
  if (!ctx) {
    QV_ERROR(kTarget, "cannot create the record service's TLS configuration: " + ctx.error());
    std::abort();
  }
  tls_ = std::move(*ctx);
  // A proxy URL that does not parse, has no authority or is not http is logged and dropped.
  // Requests then go straight to the relay: an https proxy URL, for example, leaves proxy_ empty.
  if (proxy_url) {
    auto parsed = RelayUrl::parse(*proxy_url);
    if (!parsed || parsed->url().scheme() != "http" || !parsed->url().has_authority()) {
      // The parse error may be read only when parsing failed; a URL that parsed but is unsuitable
      // gets the fixed text.
      const std::string why = parsed ? "only http:// proxies are supported" : parsed.error();
      QV_WARN(kTarget, "ignoring invalid proxy url for keyrec: " + why, {"proxy_url", *proxy_url});
    } else {
      proxy_ = std::move(*parsed);
    }
  }
}

// Adds the encoded key as one more path segment to a copy of the relay URL, so a base path of "/a"
// gives "/a/<key>" and an empty one gives "/<key>". Returns none for a URL with neither an
// authority nor an absolute path, which has no place to add a segment; exchange() turns that into
// InvalidRelayUrl.
std::optional<std::string> KeyrecRelayClient::record_url(const PublicKey& key) const {
  boost::urls::url u = url_.url();
  if (!u.has_authority() && !u.is_path_absolute()) return std::nullopt;
  if (u.path().empty()) u.set_path("/");
  u.segments().push_back(codec::zbase32::encode(key.as_bytes()));
  return std::string(u.buffer());
}

// Shared by put and get, and returns a response only for a status from 200 to 299. It reads the
// client's members after it suspends, so the client must outlive the awaited call.
asio::awaitable<std::expected<dns::HttpResponse, KeyrecError>> KeyrecRelayClient::exchange(
    const PublicKey& key, std::string method, std::vector<std::uint8_t> body, std::size_t max_body) const {
  auto target_url = record_url(key);
  if (!target_url) co_return std::unexpected(KeyrecError::invalid_relay_url(url_));
  auto parsed = boost::urls::parse_uri(*target_url);
  if (!parsed) co_return std::unexpected(KeyrecError::invalid_relay_url(url_));
  // A view into target_url's text, so target_url must stay alive and unchanged as long as u is
  // used.
  const auto u = *parsed;
  if (u.scheme() != "http" && u.scheme() != "https")
    co_return std::unexpected(KeyrecError::http_send("unsupported scheme " + std::string(u.scheme())));
  dns::HttpRequest req;
  req.method = std::move(method);
  req.host = host_of(u);
  req.port = port_of(u);
  req.tls = u.scheme() == "https";
  // Takes the path still percent-encoded, as a request line needs it. A query or fragment in the
  // relay URL is not part of it.
  req.target = std::string(u.encoded_path());
  req.body = std::move(body);
  std::vector<tcp::endpoint> addrs;
  std::optional<dns::HttpProxy> proxy;
  // With a proxy, only the proxy's name is resolved here. addrs stays empty, and the relay is
  // known to the exchange by the host name and port in req.
  if (proxy_) {
    const auto pu = proxy_->url();
    auto resolved = co_await http_client_resolve(resolver_, host_of(pu));
    if (!resolved) co_return std::unexpected(KeyrecError::http_send(resolved.error().message()));
    proxy.emplace();
    // Takes only the IP address from each resolved endpoint and sets the port from the URL. A
    // proxy on port 3128 that resolves to two addresses gives two endpoints, both with port 3128.
    for (auto e : *resolved) proxy->addrs.emplace_back(e.address(), port_of(pu));
    proxy->host = host_of(pu);
    proxy->port = port_of(pu);
  } else {
    auto resolved = co_await http_client_resolve(resolver_, req.host);
    if (!resolved) co_return std::unexpected(KeyrecError::http_send(resolved.error().message()));
    for (auto e : *resolved) addrs.emplace_back(e.address(), req.port);
  }
  dns::HttpLimits limits;
  limits.connect = limits_.connect;
  limits.whole = limits_.whole;
  // Set by the caller for each request, while the two time limits are the same for all requests of
  // this client.
  limits.max_body = max_body;
  auto r = co_await dns::http_exchange(std::move(req), std::move(addrs), tls_, limits, std::move(proxy));
  if (!r) {
    // A body past the limit or broken off after a 2xx head is a payload failure; after any other head the
    // status decides.
    if (r.error().after_head() && (r.error().status < 200 || r.error().status > 299))
      co_return std::unexpected(KeyrecError::http_request(r.error().status));
    // Only a status from 200 to 299 gets this far with a head received. A 200 whose body breaks
    // off is HttpPayload, a 404 whose body breaks off was already returned as HttpRequest, and a
    // failure before any head falls through to HttpSend.
    if (r.error().after_head()) co_return std::unexpected(KeyrecError::http_payload(r.error().message()));
    co_return std::unexpected(KeyrecError::http_send(r.error().message()));
  }
  // Anything outside 200 to 299 is an error, so a 301 that arrives here is reported and not
  // followed.
  if (r->status < 200 || r->status > 299) co_return std::unexpected(KeyrecError::http_request(r->status));
  co_return std::move(*r);
}

// The URL is built from the packet's own public key, so a record cannot be sent under another key
// by mistake.
asio::awaitable<std::expected<void, KeyrecError>> KeyrecRelayClient::put(const SignedPacket& packet) const {
  const auto payload = packet.relay_payload();
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  // The answer's body is never used; a small limit keeps a talkative server from costing memory.
  auto r = co_await exchange(packet.public_key(), "PUT", std::move(body), 4096);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, KeyrecError>{};
}

// The key is used again after the exchange and is held by reference, so the caller must keep it
// alive until the result is there.
asio::awaitable<std::expected<SignedPacket, KeyrecError>> KeyrecRelayClient::get(const PublicKey& key) const {
  // Nothing beyond one byte past the largest valid record is read: that byte is enough for the size check to
  // refuse the record.
  auto r = co_await exchange(key, "GET", {}, kMaxRelayPayload + 1);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Checked against the requested key, so a relay that answers with a different endpoint's record
  // causes a Verify error. An empty or oversized body goes through the same check.
  auto packet = signed_packet_from_relay_payload(key, r->body);
  if (!packet) co_return std::unexpected(KeyrecError::verify(std::move(packet.error())));
  co_return std::move(*packet);
}

// Each call makes a new client with its own TLS context. The BuildError can come only from
// choosing the resolver, since a TLS failure ends the process in the constructor. The result is
// const, which still allows put and get, so holders can share it.
std::expected<std::shared_ptr<const KeyrecRelayClient>, BuildError> keyrec_client_for(
    const RelayUrl& url, const std::shared_ptr<DnsResolver>& own_resolver, const BindView& endpoint, KeyrecLimits limits) {
  auto resolver = builder_resolver(own_resolver, endpoint);
  if (!resolver) return std::unexpected(resolver.error());
  return std::make_shared<const KeyrecRelayClient>(url, endpoint.web_tls, *resolver, endpoint.proxy_url, limits);
}

std::string proxy_setting_debug(const std::optional<std::string>& proxy_url) {
  return proxy_url ? "Some(\"" + *proxy_url + "\")" : std::string("None");
}

// Shows the relay URL alone. Clients that differ only in proxy, resolver or limits print the same
// text.
std::string KeyrecRelayClient::debug() const {
  return "KeyrecRelayClient { http_client: Client { .. }, keyrec_relay_url: " + url_.debug() + " }";
}

}  // namespace zevo::address_lookup
