/*
 * Opens the TCP listeners given in the options and turns accepted sockets into RelayConnection
 * coroutines on the shared io_context. Nothing is accepted until start() has bound all addresses;
 * from then on a listener keeps one accept pending, and its handler queues the next. Connections
 * from relay and plain listeners share the same options and registry. stop() closes the acceptors
 * first, which ends the accept chains, and then shuts the registry down.
 */
#include "testing/relay/src/relay_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "testing/relay/src/relay_connection.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;

std::string url_authority(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                                    : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

RelayServer::RelayServer(asio::io_context& io, const RelayOptions& options, asio::ssl::context* tls)
    : io_(io), options_(options), tls_(tls) {}

// Accepting begins only after the last listener is bound, so one bad address fails the start
// before a client is served.
std::expected<void, std::string> RelayServer::start() {
  auto open = [this](const asio::ip::tcp::endpoint& endpoint, bool tls,
                     std::vector<std::unique_ptr<Listener>>& into) -> std::expected<void, std::string> {
    // Held by pointer, so the reference that accept_next keeps in its handler does not depend on
    // the vector's storage.
    auto listener = std::make_unique<Listener>(Listener{asio::ip::tcp::acceptor(io_), tls});
    boost::system::error_code error;
    listener->acceptor.open(endpoint.protocol(), error);
    if (!error) listener->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    // Has to precede bind: a dual-stack listener on [::] would also claim the IPv4 port and
    // collide with one on 0.0.0.0.
    if (!error && endpoint.address().is_v6()) listener->acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) listener->acceptor.bind(endpoint, error);
    if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected("listening on " + url_authority(endpoint) + ": " + error.message());
    into.push_back(std::move(listener));
    return {};
  };
  for (const auto& endpoint : options_.listen) {
    if (auto opened = open(endpoint, options_.tls, relay_listeners_); !opened) return opened;
  }
  for (const auto& endpoint : options_.http_listen) {
    if (auto opened = open(endpoint, false, http_listeners_); !opened) return opened;
  }
  for (auto& listener : relay_listeners_) accept_next(*listener);
  for (auto& listener : http_listeners_) accept_next(*listener);
  return {};
}

void RelayServer::accept_next(Listener& listener) {
  listener.acceptor.async_accept([this, &listener](boost::system::error_code error, asio::ip::tcp::socket socket) {
    // stop() ends a pending accept with operation_aborted; the is_open check covers a handler
    // already queued with a good socket when the acceptor closed. Other errors fall through to the
    // next accept.
    if (error == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
    if (!error) {
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      if (listener.tls) {
        auto connection = std::make_shared<RelayConnection<TlsSocket>>(options_, registry_, std::move(socket), *tls_);
        registry_.track(connection);
        // The lambda's shared_ptr keeps the connection alive for as long as run() is suspended.
        asio::co_spawn(
            io_, [connection]() { return connection->run(); }, asio::detached);
      } else {
        auto connection = std::make_shared<RelayConnection<TcpSocket>>(options_, registry_, std::move(socket));
        registry_.track(connection);
        asio::co_spawn(
            io_, [connection]() { return connection->run(); }, asio::detached);
      }
    }
    accept_next(listener);
  });
}

std::vector<asio::ip::tcp::endpoint> RelayServer::relay_endpoints() const {
  std::vector<asio::ip::tcp::endpoint> out;
  // Asks the socket, not the options, so a listener given port 0 reports the port the system
  // picked.
  for (const auto& listener : relay_listeners_) out.push_back(listener->acceptor.local_endpoint());
  return out;
}

std::vector<asio::ip::tcp::endpoint> RelayServer::http_endpoints() const {
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& listener : http_listeners_) out.push_back(listener->acceptor.local_endpoint());
  return out;
}

void RelayServer::stop() {
  boost::system::error_code ignored;
  for (auto& listener : relay_listeners_) listener->acceptor.close(ignored);
  for (auto& listener : http_listeners_) listener->acceptor.close(ignored);
  registry_.shut_down();
}

}  // namespace quorvel::testing
