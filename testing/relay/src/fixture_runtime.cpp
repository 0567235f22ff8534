/*
 * Loads or makes certificates for a TLS server context, passing on the first error, and runs a
 * fixture's event loop until a signal ends it.
 */
#include "testing/relay/src/fixture_runtime.hpp"

#include <boost/asio/signal_set.hpp>

#include "testing/relay/src/events.hpp"

namespace quorvel::testing {

std::expected<FixtureTls, std::string> fixture_tls(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& names) {
  auto files = ensure_test_certs(dir, names);
  if (!files) return std::unexpected(files.error());
  auto context = make_server_tls_context(*files);
  if (!context) return std::unexpected(context.error());
  return FixtureTls{*files, std::move(*context)};
}

void run_until_signal(boost::asio::io_context& io, const std::function<void()>& stop) {
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // Capturing by reference works because run() below blocks in this function. The pending wait
  // also keeps run() from returning when the servers have no other work.
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    print_event("exiting signal={}", signal);
    stop();
    io.stop();
  });
  io.run();
}

}  // namespace quorvel::testing
