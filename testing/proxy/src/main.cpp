// quorvel-test-proxy: a CONNECT proxy with scripted answers. See testing/proxy/README.md.

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "testing/proxy/src/connect_proxy.hpp"
#include "testing/relay/src/events.hpp"
#include "testing/relay/src/relay_server.hpp"
#include "testing/relay/src/test_certs.hpp"

int main(int argc, char** argv) {
  using namespace quorvel::testing;
  auto options = parse_proxy_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "quorvel-test-proxy: %s\n", options.error().c_str());
    return 2;
  }
  std::optional<TestCertFiles> certs;
  std::optional<boost::asio::ssl::context> tls;
  if (options->tls) {
    auto files = ensure_test_certs(*options->cert_dir, options->cert_names);
    auto context = files ? make_server_tls_context(*files) : std::unexpected(files.error());
    if (!context) {
      std::fprintf(stderr, "quorvel-test-proxy: %s\n", context.error().c_str());
      return 1;
    }
    certs = *files;
    tls.emplace(std::move(*context));
  }
  boost::asio::io_context io(1);
  ConnectProxy proxy(io, *options, tls ? &*tls : nullptr);
  auto endpoint = proxy.start();
  if (!endpoint) {
    std::fprintf(stderr, "quorvel-test-proxy: %s\n", endpoint.error().c_str());
    return 1;
  }
  print_line(std::string("PROXY_URL=") + (options->tls ? "https" : "http") + "://" + url_authority(*endpoint));
  if (certs) print_line("CA_FILE=" + certs->ca_cert.string());
  print_line("READY");

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    print_event("exiting signal={}", signal);
    proxy.stop();
    io.stop();
  });
  io.run();
  return 0;
}
