/*
 * Gathers an endpoint's options through chained setters and turns them into a running endpoint.
 * The setters store values without checking them, so wrong input first shows as a BindError from
 * bind. That coroutine uses up the settings: it prepares the TLS identity, relay credentials and
 * resolver, then opens the interface monitor and spawns the socket, and last fills the shared
 * EndpointState and attaches address lookup. The order matters, since the later steps read what
 * the earlier ones stored. The helpers before it translate socket errors and prepare network
 * reports and their trust anchors.
 */
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "zevo/src/endpoint/endpoint_state.hpp"
#include "quic/x509_tls.hpp"
#include "zevo/src/net_report/client.hpp"
#include "zevo/src/net_report/qad_probe.hpp"

namespace zevo {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

namespace {
constexpr const char* kTarget = "zevo::endpoint";
// Our choice: the version text in the bound event.
constexpr const char* kZevoVersion = "0.1.0";

// Has to read the variable by the same rule as the staging() behind default_record_service, or
// relays and record service would belong to different environments.
bool staging() {
  const char* v = std::getenv("ZEVO_FORCE_STAGING_RELAYS");
  return v && *v;
}

BindError spawn_error(const socket_bridge::SpawnError& e) {
  // A missing source becomes an empty text, so the error is still built, just without detail.
  const std::string source = e.source.value_or("");
  switch (e.kind) {
    case socket_bridge::SpawnErrorKind::InvalidTransportConfig: return BindError::invalid_transport_config();
    case socket_bridge::SpawnErrorKind::Sockets: return BindError::sockets(source);
    case socket_bridge::SpawnErrorKind::CreateQuicEndpoint: return BindError::create_quic_endpoint(source);
    case socket_bridge::SpawnErrorKind::CreateNetmonMonitor: return BindError::create_netmon_monitor(source);
  }
  // Reached only by a kind outside the listed ones; it is reported as a socket error so that the
  // function returns on every path.
  return BindError::sockets(source);
}

// The report runs of the socket: HTTPS latency and the captive-portal check against the endpoint's relays, with
// its trust anchors, proxy and resolver. Every relay offers QUIC address discovery on the default port.
std::shared_ptr<net_report::Client> new_net_report_client(const BuilderSettings& s,
                                                          std::shared_ptr<DnsResolver> dns) {
  // Reads s.relays without a check, so the caller must have relays set; bind calls this only then.
  std::vector<relay::RelayConfig> relays;
  for (const auto& url : *s.relays) relays.push_back(relay::RelayConfig{url, relay::RelayQuicConfig{0}, std::nullopt});
  net_report::ClientConfig config;
  config.relay_map = relay::RelayMap(std::move(relays));
  if (s.ca_roots.kind == CaRoots::Kind::Pem) config.tls_config.ca_pem = s.ca_roots.pem;
  config.proxy_url = s.proxy_url;
  config.dns_resolver = std::move(dns);
  config.have_ipv6_transport = true;
  return std::make_shared<net_report::Client>(std::move(config));
}

// The relay trust anchors for QUIC address discovery. The QUIC TLS layer reads anchors from a file, so PEM roots
// pass through a private temporary file that is gone again once they are read.
std::expected<std::shared_ptr<quic::X509ClientTls>, std::string> qad_tls(const CaRoots& roots) {
  auto message = [](const quic::TlsError& e) { return e.message; };
  // Without PEM roots there is nothing to hand over, so the TLS layer is created without a file
  // and uses its own default anchors.
  if (roots.kind != CaRoots::Kind::Pem) {
    auto tls = quic::X509ClientTls::create();
    if (!tls) return std::unexpected(message(tls.error()));
    return *tls;
  }
  std::string path = (std::filesystem::temp_directory_path() / "quorvel-qad-ca-XXXXXX").string();
  // mkstemp replaces the X's inside path itself, so from here on path names the real file for both
  // the read and the unlink. It also creates the file anew with access for the owner alone.
  int fd = mkstemp(path.data());
  if (fd < 0) return std::unexpected(std::string("cannot write the CA roots: ") + std::strerror(errno));
  // A short write counts as a failure: with 4096 of 5000 bytes on disk the last certificate could
  // be cut off, and a truncated set must not be used.
  const bool written = ::write(fd, roots.pem.data(), roots.pem.size()) == static_cast<ssize_t>(roots.pem.size());
  ::close(fd);
  // Starts out as the write error, so a failed write skips the block below and still passes the
  // unlink; there is no early return once the file exists.
  std::expected<std::shared_ptr<quic::X509ClientTls>, std::string> out =
      std::unexpected(std::string("cannot write the CA roots"));
  if (written) {
    auto tls = quic::X509ClientTls::create(std::filesystem::path(path));
    if (tls) {
      out = *tls;
    } else {
      out = std::unexpected(message(tls.error()));
    }
  }
  ::unlink(path.c_str());
  return out;
}
}  // namespace

// Six keep-alive intervals of 5 s fit into the idle timeout of 30 s, so a few lost packets do not
// end a quiet connection.
quic::TransportConfig TransportConfig::default_quic() {
  quic::TransportConfig c;
  c.max_idle_timeout = 30s;
  c.keep_alive_interval = 5s;
  return c;
}

std::vector<RelayUrl> default_relay_urls() {
  std::vector<std::string_view> texts;
  if (staging())
    texts = {"https://staging-eu1.relay.quorvel.net./", "https://staging-us1.relay.quorvel.net./"};
  else
    texts = {"https://eu1.relay.quorvel.net./", "https://eu2.relay.quorvel.net./", "https://us1.relay.quorvel.net./",
             "https://ap1.relay.quorvel.net./"};
  std::vector<RelayUrl> out;
  // The parse result is dereferenced unchecked, which rests on the texts being literals: a new
  // entry must be a URL that RelayUrl::parse accepts.
  for (auto t : texts) out.push_back(*RelayUrl::parse(t));
  return out;
}

namespace detail {

std::expected<std::shared_ptr<const RelayTlsConfig>, std::string> RelayTlsConfig::create(const CaRoots& roots) {
  // The object owns the credentials from their allocation on, so the error returns below free them
  // through the destructor.
  std::shared_ptr<RelayTlsConfig> c(new RelayTlsConfig());
  if (int rv = gnutls_certificate_allocate_credentials(&c->creds_); rv < 0) return std::unexpected(gnutls_strerror(rv));
  if (roots.kind == CaRoots::Kind::WebRoots) {
    // GnuTLS returns the number of certificates it loaded, or a negative code. With 140 loaded,
    // anchors_ becomes 140. A count of zero passes here, unlike in the PEM branch.
    int rv = gnutls_certificate_set_x509_system_trust(c->creds_);
    if (rv < 0) return std::unexpected(std::string("cannot load the system's root certificates: ") + gnutls_strerror(rv));
    c->anchors_ = static_cast<unsigned>(rv);
    return c;
  }
  // The datum type has no const pointer, hence the cast; GnuTLS only reads the text, and it has to
  // stay alive just for the call below.
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(roots.pem.data())),
                     static_cast<unsigned>(roots.pem.size())};
  int rv = gnutls_certificate_set_x509_trust_mem(c->creds_, &pem, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return std::unexpected(std::string("invalid root certificate: ") + gnutls_strerror(rv));
  // A verifier without a single anchor would trust nothing.
  if (rv == 0) return std::unexpected(std::string("no root certificate given"));
  c->anchors_ = static_cast<unsigned>(rv);
  return c;
}

RelayTlsConfig::~RelayTlsConfig() {
  // creds_ is still null when the allocation itself failed.
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

}  // namespace detail

Builder& Builder::secret_key(SecretKey key) {
  settings_.secret_key = std::move(key);
  return *this;
}
Builder& Builder::alpns(std::vector<std::string> protocols) {
  settings_.alpn_protocols = std::move(protocols);
  return *this;
}
// Replaces an earlier list. An empty list is not the same as no_relays(): the option stays set, so
// bind still makes a network report client.
Builder& Builder::relay_map(std::vector<RelayUrl> relays) {
  settings_.relays = std::move(relays);
  return *this;
}
Builder& Builder::no_relays() {
  settings_.relays.reset();
  return *this;
}
// Adds to the addresses given so far, and there is no setter that takes one back.
Builder& Builder::bind_addr(asio::ip::udp::endpoint addr) {
  settings_.bind_addrs.push_back(addr);
  return *this;
}
Builder& Builder::proxy_url(std::string url) {
  settings_.proxy_url = std::move(url);
  return *this;
}
// Builders pile up in call order, and bind runs them in that order; clear_address_lookup drops
// those added so far, so defaults must be cleared before replacements are added.
Builder& Builder::address_lookup(std::shared_ptr<AddressLookupBuilder> builder) {
  settings_.address_lookup.push_back(std::move(builder));
  return *this;
}
Builder& Builder::clear_address_lookup() {
  settings_.address_lookup.clear();
  return *this;
}
Builder& Builder::address_lookup_user_data(std::string data) {
  settings_.address_lookup_user_data = std::move(data);
  return *this;
}
Builder& Builder::address_lookup_filter(AddrFilter filter) {
  settings_.address_lookup_filter = std::move(filter);
  return *this;
}
Builder& Builder::dns_resolver(std::shared_ptr<DnsResolver> resolver) {
  settings_.dns_resolver = std::move(resolver);
  return *this;
}
Builder& Builder::ca_roots(CaRoots roots) {
  settings_.ca_roots = std::move(roots);
  return *this;
}
Builder& Builder::transport_config(TransportConfig config) {
  settings_.transport_config = std::move(config);
  return *this;
}
Builder& Builder::path_selector(std::shared_ptr<PathSelector> selector) {
  settings_.path_selector = std::move(selector);
  return *this;
}
// Passing nullopt is accepted here but makes bind fail with invalid_crypto_provider.
Builder& Builder::crypto_provider(std::optional<tls::CryptoProvider> provider) {
  settings_.crypto_provider = std::move(provider);
  return *this;
}
// Sizes the client's session cache, which bind creates for this endpoint alone.
Builder& Builder::max_tls_tickets(std::size_t n) {
  settings_.max_tls_tickets = n;
  return *this;
}
Builder& Builder::port_mapping(bool on) {
  settings_.port_mapping = on;
  return *this;
}
Builder& Builder::keylog(bool on) {
  settings_.keylog = on;
  return *this;
}
// Hooks are kept in call order, which is also the order in which connecting asks them.
Builder& Builder::hook(std::shared_ptr<EndpointHooks> hook) {
  settings_.hooks.inner.push_back(std::move(hook));
  return *this;
}

// Callable only on an rvalue, because the settings are moved out and the builder is spent
// afterwards. Provider, identity and root certificates are checked before the monitor and the
// socket are opened, so a configuration error costs no network resources. On a later failure, the
// shared pointers held by the coroutine let go of what was made so far.
asio::awaitable<std::expected<Endpoint, BindError>> Builder::bind(asio::any_io_executor executor) && {
  BuilderSettings s = std::move(settings_);

  // 1. The key.
  SecretKey key = s.secret_key ? *s.secret_key : SecretKey::generate();
  quorvel::rt::record_in_current_span("id", key.public_key().fmt_short());

  // 2. The crypto provider. The server's token key is fresh per endpoint (quic::ServerConfig draws it), so its
  // address-validation and retry tokens never outlive the endpoint.
  if (!s.crypto_provider || !tls::offers_tls13_cipher_suite(*s.crypto_provider))
    co_return std::unexpected(BindError::invalid_crypto_provider());
  const tls::CryptoProvider provider = *s.crypto_provider;

  // 3. The TLS identity.
  auto certified = tls::CertifiedKey::create(key);
  if (!certified)
    co_return std::unexpected(BindError::tls_config(
        tls::CryptoProviderError{tls::CryptoProviderError::Kind::Incompatible, certified.error().message}));

  // 4. and 5. Server and client TLS configurations.
  if (auto ok = tls::check_crypto_provider(provider); !ok) co_return std::unexpected(BindError::tls_config(ok.error()));
  // Server and client present the same certified key but differ in resumption: the server side
  // holds the key that seals tickets, the client side the cache that stores those it receives.
  tls::IdentityConfig server_identity;
  server_identity.key = *certified;
  server_identity.provider = provider;
  server_identity.keylog = s.keylog;
  // Drawn anew in each bind, so tickets belong to this endpoint and not to its secret key; binding
  // again with the same key does not carry them over.
  server_identity.ticket_key = tls::TicketKey::generate();
  auto server_tls = std::make_shared<const tls::IdentityTlsConfig>(std::move(server_identity));

  tls::IdentityConfig client_identity;
  client_identity.key = *certified;
  client_identity.provider = provider;
  client_identity.keylog = s.keylog;
  client_identity.session_cache = std::make_shared<tls::SessionCache>(s.max_tls_tickets);
  auto client_tls = std::make_shared<const tls::IdentityTlsConfig>(std::move(client_identity));

  // 6. and 7. QUIC configurations; the client's is made per attempt from these parts.
  quic::ServerConfig server_config;
  server_config.tls = server_tls;
  server_config.transport = s.transport_config.quic;
  // Copied, not moved, because the endpoint's state takes the same list further down.
  server_config.alpn = s.alpn_protocols;

  // 8. TLS for relay connections.
  auto relay_tls = detail::RelayTlsConfig::create(s.ca_roots);
  if (!relay_tls) co_return std::unexpected(BindError::invalid_ca_root_config(relay_tls.error()));

  // 9. DNS.
  auto dns = s.dns_resolver ? s.dns_resolver : dns_resolver_new(DnsConfig::system());

  // 10. The socket, over the platform's interface monitor (opened first: it is the one step that waits).
  auto monitor = co_await socket_bridge::create_monitor(executor);
  if (!monitor) co_return std::unexpected(BindError::create_netmon_monitor(monitor.error()));
  auto metrics = socket_bridge::new_metrics();
  socket_bridge::Settings socket_settings(key);
  socket_settings.server_config = std::move(server_config);
  // s.relays is copied as well, since the report client is built from it a few lines below.
  socket_settings.relay_map = s.relays;
  socket_settings.bind_addrs = s.bind_addrs;
  socket_settings.metrics = metrics;
  socket_settings.port_mapping = s.port_mapping;
  socket_settings.netmon = std::move(*monitor);
  // The lambda holds its own reference to the resolver, so moving dns into the state later leaves
  // the callback intact, and the resolver lives at least as long as the callback.
  socket_settings.reset_dns_resolver = [dns] { dns->reset(); };
  std::shared_ptr<net_report::Client> net_report_client;
  // Without relays the client stays null; the socket is then spawned without one, and the prober
  // step after the spawn is skipped.
  if (s.relays) net_report_client = new_net_report_client(s, dns);
  socket_settings.net_report_client = net_report_client;
  if (s.ca_roots.kind == CaRoots::Kind::Pem) socket_settings.relay_ca_pem = s.ca_roots.pem;
  socket_settings.proxy_url = s.proxy_url;
  socket_settings.path_selector = s.path_selector;
  // The services are made here, before the socket, so that its remote actors ask them; bind fills them below.
  auto lookup = std::make_shared<address_lookup::AddressLookupServices>();
  socket_settings.lookup = lookup;
  auto socket = socket_bridge::spawn(executor, std::move(socket_settings));
  if (!socket) co_return std::unexpected(spawn_error(socket.error()));
  // This can only happen after the spawn, since the prober needs the socket's QUIC endpoint. A
  // failure to prepare its TLS is logged and does not fail bind: the endpoint works, but without
  // this way of learning its address.
  if (net_report_client) {
    // Address discovery goes through the socket's own QUIC endpoint, so relays see the address peers see.
    if (auto tls = qad_tls(s.ca_roots)) {
      net_report_client->set_qad_prober(std::make_shared<net_report::QuicQadProber>(
          net_report::QadQuicConfig{socket_bridge::quic_endpoint(**socket), net_report::qad_client_config(*tls)}));
    } else {
      QV_WARN(kTarget, "no QUIC address discovery: " + tls.error());
    }
  }

  // 11.
  QV_DEBUG(kTarget, "zevo endpoint bound", {"id", key.public_key().to_string()}, {"zevo_version", kZevoVersion});

  // 12. The endpoint.
  auto state = std::make_shared<detail::EndpointState>(key);
  // From here the state owns the socket, so later steps have to reach it through state->socket;
  // the local variable has been moved from.
  state->socket = std::move(*socket);
  state->lookup = std::move(lookup);
  state->client_tls = std::move(client_tls);
  state->transport_config = s.transport_config;
  state->alpns = s.alpn_protocols;
  state->keylog = s.keylog;
  state->hooks = std::move(s.hooks);
  state->relay_tls = std::move(*relay_tls);
  state->dns = std::move(dns);
  state->path_selector = std::move(s.path_selector);
  state->proxy_url = std::move(s.proxy_url);
  state->metrics = metrics;
  Endpoint endpoint(state);
  // A closed socket at this point is a broken internal rule and not a condition a caller could
  // handle, hence the abort in place of a BindError.
  if (endpoint.is_closed()) {
    QV_ERROR(kTarget, "a freshly bound endpoint reports itself closed");
    std::abort();
  }

  // 13.
  if (s.address_lookup_user_data) state->user_data = std::move(s.address_lookup_user_data);

  // 14. Address lookup, in the builder's order; each new service is handed the last published data. The socket
  // publishes through one bridge service into the endpoint's services.
  state->executor = executor;
  // Executor and roots have to be in the state before the loop, because builders read them through
  // lookup_bind_view(endpoint).
  state->ca_roots = s.ca_roots;
  // Set before the first service is added and before the bridge publishes, so neither step runs
  // without the filter.
  if (s.address_lookup_filter) state->lookup->set_addr_filter(std::move(s.address_lookup_filter));
  for (const auto& builder : s.address_lookup) {
    // One failing builder fails the whole bind; services added before it are not kept as a partial
    // result.
    auto service = builder->build(endpoint);
    if (!service) co_return std::unexpected(BindError::address_lookup(std::move(service.error())));
    state->lookup->add_service(std::move(*service));
  }
  // Comes last so that the bridge's first publication finds the full list of services and the user
  // data already in place.
  add_publishing_bridge(*state->socket, state->lookup, state->user_data);
  co_return endpoint;
}

}  // namespace zevo
