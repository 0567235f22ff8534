#pragma once

// An HTTP/1.1 CONNECT proxy for tests, whose answers are scripted by its options: it tunnels
// to the requested host and port after a 2xx answer, and can refuse, ask for credentials,
// put bytes behind its answer's head, close without answering or answer with no HTTP at all.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProxyOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 0};
  bool tls = false;
  std::optional<std::filesystem::path> cert_dir;
  std::vector<std::string> cert_names;
  unsigned status = 200;                    // the answer to every CONNECT
  std::optional<std::string> require_auth;  // "user:password" for Basic proxy authentication
  std::vector<std::uint8_t> extra_bytes;    // written right behind the answer's head, in the same write
  bool close_without_answer = false;
  bool garbage_answer = false;
};

std::expected<ProxyOptions, std::string> parse_proxy_options(int argc, char** argv);

class ConnectProxy {
 public:
  // `tls` is required when options.tls is set; both must outlive the proxy.
  ConnectProxy(boost::asio::io_context& io, const ProxyOptions& options, boost::asio::ssl::context* tls);
  std::expected<boost::asio::ip::tcp::endpoint, std::string> start();
  void stop();

 private:
  void accept_next();

  boost::asio::io_context& io_;
  const ProxyOptions& options_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvel::testing
