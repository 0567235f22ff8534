// quorvel-test-relay: a relay server for tests. See testing/relay/README.md for the flags and
// for the lines it prints.

#include <sodium.h>

#include <cstdio>

#include "testing/relay/src/events.hpp"
#include "testing/relay/src/fixture_runtime.hpp"
#include "testing/relay/src/qad_listener.hpp"
#include "testing/relay/src/relay_server.hpp"

// Turns the flags into options, starts the relay server and any QAD listeners on one io_context,
// and prints the addresses they ended up with before handing control to the event loop. Bad flags
// exit with 2, and a failed start exits with 1 and one line on stderr. READY is printed last, once
// every listener has started, so a test that waits for it has already been given the addresses.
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
  // Declared before the server, which is given a pointer to its context, so it is destroyed after
  // the server.
  std::optional<FixtureTls> tls;
  if (options->tls) {
    auto made = fixture_tls(*options->cert_dir, options->cert_names);
    if (!made) {
      std::fprintf(stderr, "quorvel-test-relay: %s\n", made.error().c_str());
      return 1;
    }
    tls.emplace(std::move(*made));
  }

  boost::asio::io_context io(1);
  RelayServer server(io, *options, tls ? &tls->context : nullptr);
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "quorvel-test-relay: %s\n", started.error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<QadListener>> qad;
  if (options->qad) {
    auto certs = ensure_test_certs(*options->cert_dir, options->cert_names);
    if (!certs) {
      std::fprintf(stderr, "quorvel-test-relay: %s\n", certs.error().c_str());
      return 1;
    }
    for (const auto& at : options->qad_listen) {
      auto listener = QadListener::start(io, at, *certs);
      if (!listener) {
        std::fprintf(stderr, "quorvel-test-relay: %s\n", listener.error().c_str());
        return 1;
      }
      qad.push_back(std::move(*listener));
    }
  }
  // Printed from the started listeners rather than the flags: with port 0 the system picks the
  // port at bind time.
  const std::string scheme = options->tls ? "https" : "http";
  for (const auto& endpoint : server.relay_endpoints()) {
    print_line("RELAY_URL=" + scheme + "://" + url_authority(endpoint));
  }
  for (const auto& endpoint : server.http_endpoints()) print_line("HTTP_URL=http://" + url_authority(endpoint));
  for (const auto& listener : qad) {
    const auto at = listener->local_endpoint();
    print_line("QAD_ADDR=" + url_authority(boost::asio::ip::tcp::endpoint(at.address(), at.port())));
  }
  // Either service needs the CA file, and parse_relay_options has made sure that cert_dir is set
  // for both.
  if (tls || !qad.empty()) print_line("CA_FILE=" + (*options->cert_dir / "ca.pem").string());
  print_line("READY");
  run_until_signal(io, [&] {
    server.stop();
    for (auto& listener : qad) listener->stop();
  });
  return 0;
}
