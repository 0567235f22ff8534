/*
 * Runs a QUIC server that opens no streams of its own: the path layer chosen in start() answers
 * with observed addresses, and the code here just waits for each connection to close. start()
 * builds the TLS state, the socket and the endpoint and spawns the accept loop, which spawns one
 * coroutine per incoming connection. stop() closes the endpoint, after which accept() yields
 * nothing and the loop ends. Nothing is accepted until the caller runs the io_context.
 */
#include "testing/relay/src/qad_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sodium.h>

#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/udp_socket.hpp"
#include "quic/x509_tls.hpp"
#include "testing/relay/src/events.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string close_kind(quic::ConnectionError::Kind kind) {
  using Kind = quic::ConnectionError::Kind;
  switch (kind) {
    case Kind::ApplicationClosed: return "application";
    case Kind::ConnectionClosed: return "transport";
    case Kind::LocallyClosed: return "local";
    case Kind::TimedOut: return "timed_out";
    default: return "other";
  }
}

// Escapes what would break the one-line event (the reason is peer input).
std::string quoted(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    // Quote and backslash are escaped as well, so the text between the event's quotes stays
    // unambiguous: the bytes of a, quote and newline come out as a\x22\x0a.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out;
}

asio::awaitable<void> serve(quic::Incoming incoming) {
  // Taken before accept(), so that the failure event can name the peer too.
  const auto peer = quic::socket_addr_text(incoming.remote_address());
  auto conn = co_await incoming.accept();
  if (!conn) {
    print_event("qad_handshake_failed peer={} error=\"{}\"", peer, conn.error().message());
    co_return;
  }
  print_event("qad_connected peer={}", peer);
  // The connection object stays in this coroutine's frame until the close arrives.
  const auto error = co_await conn->closed();
  print_event("qad_closed peer={} kind={} code={} reason=\"{}\"", peer, close_kind(error.kind), error.code,
              quoted(error.reason));
}

asio::awaitable<void> accept_loop(std::shared_ptr<quic::Endpoint> endpoint) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    // Spawned rather than awaited, so that a slow handshake does not hold up the next client.
    asio::co_spawn(endpoint->runtime()->executor(), serve(std::move(*incoming)), asio::detached);
  }
}

}  // namespace

QadListener::QadListener(std::shared_ptr<quic::Runtime> runtime, std::shared_ptr<quic::Endpoint> endpoint)
    : runtime_(std::move(runtime)), endpoint_(std::move(endpoint)) {}

QadListener::~QadListener() { stop(); }

std::expected<std::unique_ptr<QadListener>, std::string> QadListener::start(asio::io_context& io,
                                                                            const asio::ip::udp::endpoint& at,
                                                                            const TestCertFiles& certs) {
  auto tls = quic::X509ServerTls::create(certs.server_cert, certs.server_key);
  if (!tls) return std::unexpected("QAD certificate " + certs.server_cert.string() + ": " + tls.error().message);
  std::array<std::uint8_t, 32> id{};
  randombytes_buf(id.data(), id.size());
  auto runtime = quic::Runtime::create(io.get_executor(), id);
  auto socket = quic::UdpSocket::bind(io.get_executor(), at);
  if (!socket) return std::unexpected("cannot bind QAD listener " + quic::socket_addr_text(at));

  quic::ServerConfig server;
  server.tls = *tls;
  server.alpn = {kQadAlpn};
  server.migration = true;
  server.transport.max_idle_timeout = 60s;
  server.path_layer = quic::PathLayerMode::ObservedAddressResponder;
  quic::EndpointConfig config;
  // A fresh random key for each listener, so nothing derived from it carries over to another run.
  config.reset_key = quic::HmacSha256Key::random();
  auto endpoint = quic::Endpoint::create(std::move(config), std::move(server), *socket, runtime);
  if (!endpoint) {
    return std::unexpected("QAD endpoint " + quic::socket_addr_text(at) + ": " + endpoint.error().message());
  }
  // The loop gets its own copy of the shared pointer here, before the next line moves the original
  // into the listener.
  asio::co_spawn(io, accept_loop(*endpoint), asio::detached);
  return std::make_unique<QadListener>(std::move(runtime), std::move(*endpoint));
}

asio::ip::udp::endpoint QadListener::local_endpoint() const { return endpoint_->local_addr(); }

void QadListener::stop() {
  if (endpoint_) endpoint_->close(0, {});
}

}  // namespace quorvel::testing
