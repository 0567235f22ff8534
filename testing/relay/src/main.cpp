// quorvel-test-relay: a relay server for tests. See testing/relay/README.md for the flags and
// for the lines it prints.

#include <sodium.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "testing/relay/src/events.hpp"
#include "testing/relay/src/relay_server.hpp"
#include "testing/relay/src/test_certs.hpp"

int main(int argc, char** argv) {
  using namespace quorvel::testing;
  auto options = parse_relay_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "quorvel-test-relay: %s\n", options.error().c_str());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "quorvel-test-relay: libsodium did not start\n");
    return 1;
  }

  std::optional<TestCertFiles> certs;
  std::optional<boost::asio::ssl::context> tls;
  if (options->tls) {
    auto files = ensure_test_certs(*options->cert_dir, options->cert_names);
    if (!files) {
      std::fprintf(stderr, "quorvel-test-relay: %s\n", files.error().c_str());
      return 1;
    }
    auto context = make_server_tls_context(*files);
    if (!context) {
      std::fprintf(stderr, "quorvel-test-relay: %s\n", context.error().c_str());
      return 1;
    }
    certs = *files;
    tls.emplace(std::move(*context));
  }

  boost::asio::io_context io(1);
  RelayServer server(io, *options, tls ? &*tls : nullptr);
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "quorvel-test-relay: %s\n", started.error().c_str());
    return 1;
  }
  const std::string scheme = options->tls ? "https" : "http";
  for (const auto& endpoint : server.relay_endpoints()) {
    print_line("RELAY_URL=" + scheme + "://" + url_authority(endpoint));
  }
  for (const auto& endpoint : server.http_endpoints()) print_line("HTTP_URL=http://" + url_authority(endpoint));
  if (certs) print_line("CA_FILE=" + certs->ca_cert.string());
  print_line("READY");

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    print_event("exiting signal={}", signal);
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
