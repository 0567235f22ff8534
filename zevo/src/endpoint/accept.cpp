/*
 * Turns a connection that finished its handshake into a Connection the application can use, and
 * answers questions about it afterwards. Incoming::accept() waits for the transport, then hands
 * over to complete_connection(), which checks the peer's identity and protocol, registers with the
 * socket and runs the hooks. That order matters: registration needs the remote id, and hooks are
 * given the finished Connection. A failure at any of these stages comes back as a ConnectingError
 * instead of a Connection.
 */
#include <algorithm>
#include <limits>

#include "rt/log.hpp"
#include "zevo/src/endpoint/endpoint_state.hpp"
#include "zevo/src/tls/spki.hpp"

namespace zevo {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

namespace {
constexpr const char* kConnTarget = "zevo::endpoint::connection";
}  // namespace

// The id is the key in the peer's only certificate entry. No entry, several entries, an unparsable
// key or bytes PublicKey refuses all give nullopt; only a wrong count is logged here.
std::optional<EndpointId> remote_id_from_certificates(const std::vector<std::vector<std::uint8_t>>& certs) {
  if (certs.empty()) {
    QV_WARN(kConnTarget, "no peer certificate found");
    return std::nullopt;
  }
  if (certs.size() != 1) {
    QV_WARN(kConnTarget, "expected a single peer certificate, but " + std::to_string(certs.size()) + " found");
    return std::nullopt;
  }
  auto key = tls::parse_subject_public_key_info(certs.front());
  if (!key) return std::nullopt;
  auto id = PublicKey::from_bytes(std::span<const std::uint8_t, 32>(*key));
  if (!id) return std::nullopt;
  return *id;
}

namespace detail {

asio::awaitable<std::expected<Connection, ConnectingError>> complete_connection(std::shared_ptr<EndpointState> ep,
                                                                               quic::Connection conn, quic::Side side) {
  // Identity and protocol.
  std::optional<AuthenticationError> auth_error;
  // The identity is checked before the protocol, so a peer lacking both is reported as RemoteId.
  auto remote = remote_id_from_certificates(conn.peer_certificates());
  auto alpn = conn.alpn();
  if (!remote) {
    auth_error = AuthenticationError{};
    auth_error->kind = AuthenticationError::Kind::RemoteId;
  } else if (!alpn || alpn->empty()) {
    auth_error = AuthenticationError{};
    auth_error->kind = AuthenticationError::Kind::NoAlpn;
  }
  if (auth_error) {
    // Our handle goes with this frame; the transport closes a connection whose last handle is gone.
    if (auto reason = conn.close_reason()) co_return std::unexpected(ConnectingError::connection_error(*reason));
    co_return std::unexpected(ConnectingError::handshake_failure(std::move(*auth_error)));
  }
  // Past the checks above both remote and alpn hold values, so they can be dereferenced from here
  // on.
  QV_DEBUG("zevo::_events::conn::connected", "", {"conn_id", std::to_string(conn.stable_id())},
           {"side", std::string(quic::side_name(side))}, {"remote_id", remote->fmt_short()},
           {"alpn", alpn_text(*alpn)});

  // Registration with the socket, whose remote actor manages the paths.
  auto watcher = co_await socket_bridge::add_connection(*ep->socket, *remote, conn);
  if (!watcher) co_return std::unexpected(ConnectingError::internal_consistency());
  if (side == quic::Side::Server) {
    // The remote's actor exists now and knows the path the connection came on: from here on the transport sees
    // the remote at its mapped address, as a dialled connection does.
    if (auto adopted = conn.adopt_mixed_remote(socket_bridge::endpoint_mapped_addr(*ep->socket, *remote)); !adopted) {
      // Failing to adopt the address does not end the connection by itself; it is given up only if
      // it has also closed meanwhile.
      QV_DEBUG(kConnTarget, "mapped address not adopted", {"conn_id", std::to_string(conn.stable_id())},
               {"error", adopted.error().message()});
      if (auto reason = conn.close_reason()) co_return std::unexpected(ConnectingError::connection_error(*reason));
    }
  }

  // Takes over conn, alpn and watcher, so the code below must work through done.
  Connection done(*remote, std::move(*alpn), std::move(watcher), std::move(conn));
  // Hooks run one after another, and the first refusal closes the connection with that hook's code
  // and reason; later hooks are not asked.
  for (const auto& hook : ep->hooks.inner) {
    auto outcome = co_await hook->after_handshake(done);
    if (!outcome.accept) {
      done.close(outcome.error_code, outcome.reason);
      co_return std::unexpected(ConnectingError::locally_rejected());
    }
  }
  co_return done;
}

}  // namespace detail

Incoming::Incoming(quic::Incoming incoming, std::shared_ptr<detail::EndpointState> ep)
    : incoming_(std::move(incoming)), ep_(std::move(ep)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

// Once accept() has finished, the transport's handle is gone and a default address is looked up
// instead. When the socket cannot translate an address, it is logged and returned as it stands.
TransportsAddr Incoming::remote_addr() const {
  const auto seen = incoming_ ? incoming_->remote_address() : socket_bridge::UdpAddr{};
  if (auto t = socket_bridge::to_transport_addr(*ep_->socket, seen)) return *t;
  std::string shown = seen.address().to_string() + ":" + std::to_string(seen.port());
  if (seen.address().is_v6()) shown = "[" + seen.address().to_string() + "]:" + std::to_string(seen.port());
  QV_ERROR(kConnTarget, "Incoming::remote_addr: invalid mapped address", {"mapped_addr", shown});
  return seen;
}

// Works once: a call after a finished attempt gets a connection error. The coroutine uses members
// after suspending, so this object must stay alive and in place until it ends.
asio::awaitable<std::expected<Connection, ConnectingError>> Incoming::accept() {
  if (!incoming_) co_return std::unexpected(ConnectingError::connection_error(quic::ConnectionError{}));
  // The transport sends its own refusal packet, if any, through the socket.
  auto conn = co_await incoming_->accept();
  // Reset before the result is looked at, so a failed attempt uses up the incoming connection too.
  incoming_.reset();
  if (!conn) co_return std::unexpected(ConnectingError::connection_error(conn.error()));
  co_return co_await detail::complete_connection(ep_, std::move(*conn), quic::Side::Server);
}

// Empty while the path kind is unknown, for instance when nothing is selected and packets come
// from a mapped address, and also until the first round-trip sample exists.
std::optional<SelectedPathInfo> Connection::selected_path_info() const {
  std::optional<PathKind> kind;
  if (watcher_) {
    if (auto k = socket_bridge::selected_path_kind(*watcher_)) kind = static_cast<PathKind>(*k);
  }
  // Until the remote actor selects paths, a connection whose packets arrive from a real address is on a direct path.
  if (!kind && !socket_bridge::is_mapped_addr(conn_.last_source_address())) kind = PathKind::Ip;
  if (!kind) return std::nullopt;
  const auto rtt = conn_.rtt();
  if (!rtt.sampled) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt.smoothed).count();
  // The cast above drops fractions, so 12.9 ms reads as 12. Clamping pins a value beyond 32 bits
  // to the maximum instead of letting it wrap.
  const auto clamped = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
  return SelectedPathInfo{clamped, *kind};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  // The reason goes out as raw bytes with an explicit length, so it needs no terminator and may
  // contain zeros.
  conn_.close(code, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

}  // namespace zevo
