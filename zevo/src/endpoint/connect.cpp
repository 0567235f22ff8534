/*
 * Opens a connection to a remote endpoint in two stages. connect_with_opts runs the local checks
 * and hooks, has the socket resolve the remote, and starts a QUIC attempt towards the mapped
 * address that stands for it. The Connecting it returns is then waited on once, which finishes the
 * handshake and yields the Connection. connect joins both stages and records in its error which of
 * them failed. Both stages share the endpoint's state, so it stays alive while an attempt is
 * pending.
 */
#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "zevo/src/endpoint/endpoint_state.hpp"
#include "zevo/src/tls/server_name.hpp"

namespace zevo {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

namespace {
constexpr const char* kTarget = "zevo::endpoint";

// Log text for the IP addresses alone; relay and custom addresses are left out, and without an IP
// the result is "[]". IPv6 gets brackets so that the colon before the port stands apart from those
// of the address.
std::string ip_list(const EndpointAddr& addr) {
  std::string out = "[";
  for (const auto& a : addr.addrs)
    if (const auto* ip = a.as_ip()) {
      // The opening bracket makes the length 1, so a longer text means an entry is already there
      // and needs a separator.
      if (out.size() > 1) out += ", ";
      out += ip->address().is_v6() ? "[" + ip->address().to_string() + "]:" + std::to_string(ip->port())
                                   : ip->address().to_string() + ":" + std::to_string(ip->port());
    }
  return out + "]";
}
}  // namespace

Connecting::Connecting(quic::Connecting connecting, std::shared_ptr<detail::EndpointState> ep, EndpointId remote)
    : connecting_(std::move(connecting)), ep_(std::move(ep)), remote_(remote) {}

asio::awaitable<std::expected<Connection, ConnectingError>> Connecting::wait() {
  // connecting_ is emptied by the first wait, so a second call ends here with a default
  // ConnectionError and does not touch a finished attempt.
  if (!connecting_) co_return std::unexpected(ConnectingError::connection_error(quic::ConnectionError{}));
  auto conn = co_await connecting_->wait();
  // Cleared before the result is examined, so the attempt counts as used up after a failure too.
  connecting_.reset();
  if (!conn) co_return std::unexpected(ConnectingError::connection_error(conn.error()));
  co_return co_await detail::complete_connection(ep_, std::move(*conn), quic::Side::Client);
}

asio::awaitable<std::expected<Connecting, ConnectWithOptsError>> Endpoint::connect_with_opts(
    EndpointAddr addr, std::string alpn, ConnectOptions options) const {
  using K = ConnectWithOptsError::Kind;
  auto& ep = *state_;
  // The remote field is declared without a value and filled in after the closed check, so an
  // attempt on a closed endpoint leaves it empty.
  quorvel::rt::Span span(quorvel::rt::Level::Info, kTarget, "connect",
                         {{"me", id().fmt_short()}, {"alpn", alpn_text(alpn)}}, {"remote"});
  auto entered = span.enter();
  // 1.
  if (is_closed()) co_return std::unexpected(ConnectWithOptsError::make(K::EndpointClosed));
  // 2.
  quorvel::rt::record_in_current_span("remote", addr.id.fmt_short());
  // 3. Before-connect hooks, one after the other.
  for (const auto& hook : ep.hooks.inner)
    if (co_await hook->before_connect(addr, alpn) == BeforeConnectOutcome::Reject)
      co_return std::unexpected(ConnectWithOptsError::make(K::LocallyRejected));
  // 4. and 5.
  if (addr.id == id()) co_return std::unexpected(ConnectWithOptsError::make(K::SelfConnect));
  // This and the self-connect check come after the hooks, so hooks also see such attempts, and a
  // rejection by a hook takes precedence over these errors.
  if (alpn.empty()) co_return std::unexpected(ConnectWithOptsError::make(K::InvalidAlpn));

  // 6. and 7.
  const std::string shown_alpn = alpn_text(alpn);
  QV_DEBUG("zevo::_events::conn::connecting", "", {"remote_id", addr.id.fmt_short()}, {"alpn", shown_alpn});
  // Serves the log line only; the resolve step gets the full list in relays.
  std::optional<RelayUrl> first_relay;
  std::vector<socket_bridge::UdpAddr> ips;
  std::vector<RelayUrl> relays;
  std::vector<CustomAddr> customs;
  for (const auto& a : addr.addrs) {
    if (const auto* r = a.as_relay()) {
      if (!first_relay) first_relay = *r;
      relays.push_back(*r);
    } else if (const auto* ip = a.as_ip()) {
      ips.push_back(*ip);
    } else if (const auto* c = a.as_custom()) {
      customs.push_back(*c);
    }
  }
  QV_DEBUG(kTarget, "connecting", {"relay_url", first_relay ? first_relay->to_string() : std::string("None")},
           {"ip_addresses", ip_list(addr)});

  // 8. Resolve through the socket; for an address without places the remote's actor looks the id up.
  auto reply = co_await socket_bridge::resolve_remote(*ep.socket, addr.id, ips, std::move(relays), std::move(customs));
  // A stopped actor says nothing about the remote, so it is kept apart from a failed lookup, which
  // becomes NoAddress and carries the lookup's own error.
  if (reply.outcome == socket_bridge::ResolveReply::Outcome::ActorStopped)
    co_return std::unexpected(ConnectWithOptsError::make(K::InternalConsistencyError));
  if (reply.outcome == socket_bridge::ResolveReply::Outcome::LookupFailed) {
    auto e = ConnectWithOptsError::make(K::NoAddress);
    e.no_address = std::move(reply.error);
    co_return std::unexpected(std::move(e));
  }
  const auto mapped = socket_bridge::endpoint_mapped_addr(*ep.socket, addr.id);

  // 9. to 11. A per-attempt client configuration; the endpoint's own is not changed.
  quic::ClientConfig client;
  client.tls = ep.client_tls;
  // A transport configuration in the options replaces the endpoint's as a whole; single fields are
  // not merged.
  client.transport = options.transport_config ? options.transport_config->quic : ep.transport_config.quic;
  // The requested protocol goes in first because TLS lists ALPNs in the client's order of
  // preference; the additional ones follow as alternatives.
  client.alpn.push_back(alpn);
  for (auto& extra : options.additional_alpns) client.alpn.push_back(std::move(extra));
  client.token_store = ep.token_store;
  // The transport presents the remote at its mapped address for the connection's whole life; the remote's actor
  // and the connection's own paths carry the packets.
  client.path_layer = quic::PathLayerMode::Peer;

  // 12. and 13.
  const std::string server_name = tls::server_name(addr.id);
  auto connecting = socket_bridge::quic_endpoint(*ep.socket)->connect(mapped, client, server_name);
  if (!connecting) {
    auto e = ConnectWithOptsError::make(K::QuicConnect);
    e.quic_connect = connecting.error();
    co_return std::unexpected(std::move(e));
  }
  // 14.
  co_return Connecting(std::move(*connecting), state_, addr.id);
}

asio::awaitable<std::expected<Connection, ConnectError>> Endpoint::connect(EndpointAddr addr, std::string alpn) const {
  // The id and the ALPN text are saved now because addr and alpn are moved into the call below,
  // while the closing log line still needs them.
  const EndpointId remote = addr.id;
  const std::string shown_alpn = alpn_text(alpn);
  auto connecting = co_await connect_with_opts(std::move(addr), std::move(alpn), ConnectOptions{});
  if (!connecting) {
    ConnectError e;
    // Connect means that no attempt was started, for instance after a rejecting hook or a failed
    // lookup; Connecting, further down, means that a started attempt did not complete.
    e.kind = ConnectError::Kind::Connect;
    e.connect = std::move(connecting.error());
    co_return std::unexpected(std::move(e));
  }
  auto conn = co_await connecting->wait();
  if (!conn) {
    ConnectError e;
    e.kind = ConnectError::Kind::Connecting;
    e.connecting = std::move(conn.error());
    co_return std::unexpected(std::move(e));
  }
  QV_DEBUG(kTarget, "Connection established.", {"me", id().fmt_short()}, {"remote", remote.fmt_short()},
           {"alpn", shown_alpn});
  co_return std::move(*conn);
}

}  // namespace zevo
