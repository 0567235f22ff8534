/*
 * Carries the endpoint's requests to the socket and translates between the types of the two. spawn
 * turns Settings into socket options and yields the handle that the later calls work on. State and
 * address queries read the socket directly, while resolve_remote and add_connection send a message
 * to its actor and await a one-shot reply. Addresses bound for the QUIC transport take their
 * IPv4-mapped form, and those handed back to the endpoint are made canonical again.
 */
#include "zevo/src/endpoint/socket_bridge.hpp"

#include <set>

#include "rt/oneshot.hpp"
#include "zevo/src/endpoint/remote_lookup.hpp"
#include "zevo/src/socket/biased_rtt_path_selector.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/platform_services.hpp"
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

#include <boost/url/parse.hpp>

namespace zevo::socket_bridge {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

namespace {
// The prefix length of 0 makes the entry match every destination of its family, which suits a
// default route. IPv6 also keeps the scope id, because a link-local address is ambiguous without
// its interface.
IpConfig bind_entry(const UdpAddr& a) {
  if (a.address().is_v4()) return IpConfigV4{Ipv4Net{a.address().to_v4(), 0}, true, true, a.port()};
  const auto v6 = a.address().to_v6();
  return IpConfigV6{Ipv6Net{v6, 0}, true, true, a.port(), v6.scope_id()};
}

// The switch has no default, so a compiler can warn when a new kind is added without a case. The
// return after it serves values outside the enum.
SpawnErrorKind kind_of(SocketBindError::Kind k) {
  switch (k) {
    case SocketBindError::Kind::InvalidTransportConfig: return SpawnErrorKind::InvalidTransportConfig;
    case SocketBindError::Kind::Sockets: return SpawnErrorKind::Sockets;
    case SocketBindError::Kind::CreateQuicEndpoint: return SpawnErrorKind::CreateQuicEndpoint;
    case SocketBindError::Kind::CreateNetmonMonitor: return SpawnErrorKind::CreateNetmonMonitor;
  }
  return SpawnErrorKind::Sockets;
}
}  // namespace

namespace {
// The trust file is written once, here, and not for each transport. The factory and every
// transport it makes hold ca_file, so a transport can still use it after the factory is gone. The
// lambda captures by copy because it runs after this function has returned.
RelayTransportFactory relay_transport_factory(asio::any_io_executor executor, const SecretKey& key,
                                              std::optional<std::string> ca_pem, std::optional<std::string> proxy) {
  // The relay client reads its trust anchors from a file: PEM roots go to a private file of their own.
  auto ca_file = ca_pem ? relay_transport::write_trust_file(*ca_pem) : nullptr;
  return [executor, key, ca_file, proxy](const RelayTransportContext& ctx) -> std::shared_ptr<RelayTransport> {
    relay_transport::RelayTransportSettings s{key, ctx.metrics, ctx.relay_map, {}, {}, {}, ctx.ipv6_reported,
                                              ctx.local_ips, {}};
    if (ca_file) s.tls = relay::TlsClientConfig{*ca_file};
    if (proxy) {
      if (auto u = boost::urls::parse_uri(*proxy)) s.proxy_url = boost::urls::url(*u);
    }
    return std::make_shared<relay_transport::RelayTransportImpl>(executor, std::move(s), ctx.shutdown, ca_file);
  };
}
// The endpoint's form of the error that the remote's actor answered with.
AddressLookupError address_lookup_error(const RemoteLookupError& e) {
  AddressLookupError out;
  if (std::holds_alternative<NoServiceConfigured>(e)) {
    out.kind = AddressLookupError::Kind::NoServiceConfigured;
    return out;
  }
  // With NoServiceConfigured ruled out, the std::get below relies on NoResults being the one
  // alternative left; it would throw on another.
  out.kind = AddressLookupError::Kind::NoResults;
  for (const auto& err : std::get<NoResults>(e).errors)
    out.errors.push_back(SourceError{err.message, err.causes, err.debug_form});
  return out;
}
}  // namespace

std::shared_ptr<SocketMetrics> new_metrics() { return std::make_shared<SocketMetrics>(); }
std::string metrics_debug(const SocketMetrics& m) { return m.debug_form(); }

std::expected<std::shared_ptr<SocketHandle>, SpawnError> spawn(asio::any_io_executor executor, Settings settings) {
  // The key is moved out of settings here, so later steps must read it from options, as the relay
  // factory does.
  SocketOptions options(std::move(settings.secret_key));
  options.transports = default_transport_settings();
  for (const auto& a : settings.bind_addrs) options.transports.push_back(TransportSettingIp{bind_entry(a), true});
  if (settings.relay_map) {
    // The set drops duplicates: a list naming the same relay twice gives a map with one entry.
    std::set<RelayUrl> urls(settings.relay_map->begin(), settings.relay_map->end());
    options.transports.push_back(TransportSettingRelay{std::make_shared<RelayMap>(std::move(urls))});
  }
  options.server_config = std::move(settings.server_config);
  // A null metrics object leaves the one that options already holds in place. The network report
  // client below is treated the same way, whereas the monitor and the path selector are assigned
  // even when null.
  if (settings.metrics) options.metrics = settings.metrics;
  options.port_mapping_off = !settings.port_mapping;
  options.netmon = std::move(settings.netmon);
  options.reset_dns_resolver = std::move(settings.reset_dns_resolver);
  if (settings.net_report_client) options.net_report_client = std::move(settings.net_report_client);
  options.path_selector = std::move(settings.path_selector);
  if (settings.lookup) options.remote_lookup = services_remote_lookup(std::move(settings.lookup), executor);
  // Made under the same setting that clears port_mapping_off above; the two must agree, or the
  // socket would expect a client that was never made.
  if (settings.port_mapping) options.port_mapper = std::make_shared<PortmapperClient>(executor);
  options.relay_transport_factory = relay_transport_factory(executor, options.secret_key, settings.relay_ca_pem,
                                                            settings.proxy_url);
  // Executor and options are moved only now, since the lookup, the port mapper and the relay
  // factory above each took a copy of the executor and the factory read the key from options.
  auto handle = spawn_socket(std::move(executor), std::move(options));
  if (!handle) return std::unexpected(SpawnError{kind_of(handle.error().kind), handle.error().source});
  return *handle;
}

asio::awaitable<std::expected<std::shared_ptr<NetworkMonitor>, std::string>> create_monitor(
    asio::any_io_executor executor) {
  auto monitor = co_await NetmonNetworkMonitor::create(std::move(executor));
  if (!monitor) co_return std::unexpected(monitor.error());
  co_return std::shared_ptr<NetworkMonitor>(std::move(*monitor));
}

const std::shared_ptr<quic::Endpoint>& quic_endpoint(const SocketHandle& s) { return s.endpoint(); }

// Either signal is enough. The token is cancelled when a close starts, so a close still under way
// already counts, even if the flag is not set yet.
bool is_closed(const SocketHandle& s) {
  const auto& sd = s.socket()->shutdown;
  return sd.closed.load(std::memory_order_acquire) || sd.at_close_start.is_cancelled();
}

asio::awaitable<void> close(SocketHandle& s) { co_await s.close(); }

void add_lookup_service(SocketHandle& s, std::shared_ptr<AddressLookupService> service) {
  s.socket()->address_lookup->add(std::move(service));
}

std::size_t lookup_service_count(const SocketHandle& s) { return s.socket()->address_lookup->size(); }

std::vector<UdpAddr> direct_addrs(const SocketHandle& s) {
  std::vector<UdpAddr> out;
  for (const auto& d : s.socket()->direct_addrs.addrs()) out.push_back(d.addr.to_endpoint());
  return out;
}

std::optional<RelayUrl> home_relay(const SocketHandle& s) { return s.socket()->current_home_relay(); }

std::vector<UdpAddr> bound_ip_addrs(const SocketHandle& s) {
  std::vector<UdpAddr> out;
  const auto& ip = s.transport()->transports().ip;
  // A socket whose local address cannot be read is left out, so the list can be shorter than the
  // number of bound sockets.
  for (const auto* family : {&ip.v4, &ip.v6})
    for (const auto& t : *family)
      if (auto local = t.socket->local_addr()) out.push_back(to_canonical(SocketAddr::from_endpoint(*local)).to_endpoint());
  return out;
}

// The coroutine starts only when awaited, so s and id must stay alive until then. The address
// lists are taken by value and belong to the coroutine.
asio::awaitable<ResolveReply> resolve_remote(const SocketHandle& s, const EndpointId& id, std::vector<UdpAddr> ips,
                                             std::vector<RelayUrl> relays, std::vector<CustomAddr> customs) {
  std::vector<zevo::TransportsAddr> addrs;
  for (const auto& r : relays) addrs.push_back(TransportsAddrRelay{r, id});
  for (const auto& a : ips) addrs.push_back(to_canonical(SocketAddr::from_endpoint(a)));
  for (auto& c : customs) addrs.push_back(std::move(c));

  auto [tx, rx] = quorvel::rt::oneshot<ResolveResult>();
  // The reply function may be copied; the one sender inside goes with the last copy, which the receiver sees as
  // an actor that stopped without answering.
  auto shared_tx = std::make_shared<quorvel::rt::OneshotSender<ResolveResult>>(std::move(tx));
  ActorResolveRemote msg{id, std::move(addrs), [shared_tx](ResolveResult error) {
                           (void)std::move(*shared_tx).send(std::move(error));
                         }};
  // The message must hold the last reference to the sender. If this one were kept, an actor that
  // dropped the message unanswered would leave the sender alive here, and the receive below would
  // wait forever.
  shared_tx.reset();
  auto actor = s.actor_sender();  // a sender of our own: sending needs a mutable one
  auto sent = co_await actor.send(ActorMessage{std::move(msg)});
  if (!sent) co_return ResolveReply{ResolveReply::Outcome::ActorStopped, {}};
  auto reply = co_await rx.recv();
  if (!reply) co_return ResolveReply{ResolveReply::Outcome::ActorStopped, {}};
  // Two levels of emptiness matter: no reply at all means the actor stopped, while a reply holding
  // no error means success. Only a reply with an error inside becomes LookupFailed.
  if (*reply) co_return ResolveReply{ResolveReply::Outcome::LookupFailed, address_lookup_error(**reply)};
  co_return ResolveReply{};
}

// The first call for an id adds an entry to the socket's shared map, although the handle is const;
// later calls find that entry.
UdpAddr endpoint_mapped_addr(const SocketHandle& s, const EndpointId& id) {
  return s.socket()->mapped_addrs.endpoint_addrs.get_or_insert(id).socket_addr().to_endpoint();
}

UdpAddr transport_form(const UdpAddr& a) { return to_v4_mapped(SocketAddr::from_endpoint(a)).to_endpoint(); }

asio::awaitable<std::shared_ptr<PathWatcher>> add_connection(const SocketHandle& s, const EndpointId& id,
                                                             quic::Connection conn) {
  auto [tx, rx] = quorvel::rt::oneshot<std::shared_ptr<PathWatcher>>();
  auto shared_tx = std::make_shared<quorvel::rt::OneshotSender<std::shared_ptr<PathWatcher>>>(std::move(tx));
  ActorAddConnection msg{id, remote_connection_of(conn, s.socket()->executor),
                         [shared_tx](std::shared_ptr<PathWatcher> w) { (void)std::move(*shared_tx).send(std::move(w)); }};
  // Dropped for the same reason as in resolve_remote: otherwise a stopped actor would never be
  // noticed by the receiver.
  shared_tx.reset();
  auto actor = s.actor_sender();  // a sender of our own: sending needs a mutable one
  auto sent = co_await actor.send(ActorMessage{std::move(msg)});
  // A failed send and a dropped reply both give a null watcher, so the caller cannot tell whether
  // the message ever reached the actor.
  if (!sent) co_return nullptr;
  auto reply = co_await rx.recv();
  if (!reply) co_return nullptr;
  co_return std::move(*reply);
}

std::optional<RemoteAddr> to_transport_addr(const SocketHandle& s, const UdpAddr& seen) {
  const auto& maps = s.socket()->mapped_addrs;
  auto t = mapped_addr_to_transport_addr(SocketAddr::from_endpoint(seen), maps.relay_addrs, maps.custom_addrs);
  if (!t) return std::nullopt;
  // Undoes transport_form: an IPv4 peer is reported in its mapped IPv6 form and leaves here as
  // plain IPv4.
  if (auto* ip = std::get_if<SocketAddr>(&*t)) return to_canonical(*ip).to_endpoint();
  if (auto* r = std::get_if<TransportsAddrRelay>(&*t)) return RelayPath{r->url, r->endpoint_id};
  return std::get<CustomAddr>(*t);
}

std::optional<SelectedPath> selected_path(const PathWatcher& w) {
  auto info = w.selected_path_info();
  if (!info) return std::nullopt;
  // A custom path is never a relay; the page shows it as direct.
  return SelectedPath{info->rtt_ms, info->is_relay ? PathKind::Relay : PathKind::Ip};
}

// MappedIp is the class of an ordinary IP address, despite its name, hence the negation: every
// other class is a fake address.
bool is_mapped_addr(const UdpAddr& a) {
  return !std::holds_alternative<MappedIp>(classify_mapped_addr(SocketAddr::from_endpoint(a)));
}

std::shared_ptr<PathSelector> default_path_selector() {
  return std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::node_default());
}

std::string path_selector_debug(const PathSelector& p) { return p.debug_form(); }

}  // namespace zevo::socket_bridge
