#pragma once

// The relay fixture's listeners: each accepts TCP connections and serves them as
// RelayConnections, with TLS on the relay listeners when the options ask for it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "testing/relay/src/client_registry.hpp"
#include "testing/relay/src/relay_options.hpp"

namespace quorvel::testing {

// "host:port" with IPv6 in brackets, as URLs write it.
std::string url_authority(const boost::asio::ip::tcp::endpoint& endpoint);

class RelayServer {
 public:
  // `tls` is required when options.tls is set. The server keeps references to both.
  RelayServer(boost::asio::io_context& io, const RelayOptions& options, boost::asio::ssl::context* tls);

  // Binds and listens on every listener; the error names the address that failed.
  std::expected<void, std::string> start();
  // The bound addresses, relay listeners first (in command-line order), then the plain ones.
  std::vector<boost::asio::ip::tcp::endpoint> relay_endpoints() const;
  std::vector<boost::asio::ip::tcp::endpoint> http_endpoints() const;
  // Closes the listeners and every connection.
  void stop();

 private:
  struct Listener {
    boost::asio::ip::tcp::acceptor acceptor;
    bool tls;
  };
  void accept_next(Listener& listener);

  boost::asio::io_context& io_;
  const RelayOptions& options_;
  boost::asio::ssl::context* tls_;
  ClientRegistry registry_;
  std::vector<std::unique_ptr<Listener>> relay_listeners_;
  std::vector<std::unique_ptr<Listener>> http_listeners_;
};

}  // namespace quorvel::testing
