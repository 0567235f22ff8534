// quorvel-test-proxy: a CONNECT proxy with scripted answers. See testing/proxy/README.md.

#include <cstdio>

#include "testing/proxy/src/connect_proxy.hpp"
#include "testing/relay/src/events.hpp"
#include "testing/relay/src/fixture_runtime.hpp"
#include "testing/relay/src/relay_server.hpp"

// Exits with 2 when the options do not parse, with 1 when the TLS set-up or the proxy's start
// fails, and with 0 after a signal.
int main(int argc, char** argv) {
  using namespace quorvel::testing;
  auto options = parse_proxy_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "quorvel-test-proxy: %s\n", options.error().c_str());
    return 2;
  }
  // Declared ahead of the proxy, which keeps a pointer to the context in here, so it is destroyed
  // after the proxy.
  std::optional<FixtureTls> tls;
  if (options->tls) {
    auto made = fixture_tls(*options->cert_dir, options->cert_names);
    if (!made) {
      std::fprintf(stderr, "quorvel-test-proxy: %s\n", made.error().c_str());
      return 1;
    }
    tls.emplace(std::move(*made));
  }
  boost::asio::io_context io(1);
  ConnectProxy proxy(io, *options, tls ? &tls->context : nullptr);
  auto endpoint = proxy.start();
  if (!endpoint) {
    std::fprintf(stderr, "quorvel-test-proxy: %s\n", endpoint.error().c_str());
    return 1;
  }
  // Needs start() first: the default listen port is 0, and the returned endpoint has the real one.
  // READY ends the start-up lines.
  print_line(std::string("PROXY_URL=") + (options->tls ? "https" : "http") + "://" + url_authority(*endpoint));
  if (tls) print_line("CA_FILE=" + tls->files.ca_cert.string());
  print_line("READY");
  run_until_signal(io, [&] { proxy.stop(); });
  return 0;
}
