#pragma once

// What the fixture programs share around their servers: the TLS set-up from a certificate
// folder, and running until SIGTERM or SIGINT.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/relay/src/test_certs.hpp"

namespace quorvel::testing {

struct FixtureTls {
  TestCertFiles files;
  boost::asio::ssl::context context;
};

// The certificates in `dir` (made when missing) and a server context serving them.
std::expected<FixtureTls, std::string> fixture_tls(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& names);

// Runs `io` until SIGTERM or SIGINT; then prints "EVENT exiting signal=N", calls `stop` and
// stops `io`.
void run_until_signal(boost::asio::io_context& io, const std::function<void()>& stop);

}  // namespace quorvel::testing
