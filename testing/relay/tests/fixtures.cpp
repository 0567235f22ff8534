/*
 * Starts the relay and proxy programs for a test and picks their addresses out of what they print.
 * Each fixture constructor launches a FixtureProcess, waits for its ready text and only then fills
 * in its URL; when that fails the URL stays empty, which is what ready() reports.
 */
#include "testing/relay/tests/fixtures.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>

namespace quorvel::testing {

RelayFixture::RelayFixture(std::vector<std::string> args, const std::filesystem::path& certs) {
  if (!certs.empty()) {
    args.push_back("--cert-dir");
    args.push_back(certs.string());
  }
  process = std::make_unique<FixtureProcess>(QUORVEL_TEST_RELAY_PATH, args);
  if (!process->started() || !process->wait_for_text("READY")) return;
  // This is a copy of the lines read so far, so HTTP_URL and CA_FILE have to be printed before
  // READY; RELAY_URL below is waited for.
  for (const std::string& line : process->lines()) {
    if (line.starts_with("HTTP_URL=") && http_url.empty()) http_url = line.substr(9);
    if (line.starts_with("CA_FILE=")) ca_file = line.substr(8);
  }
  relay_url = process->value("RELAY_URL").value_or("");
}

ProxyFixture::ProxyFixture(std::vector<std::string> args) {
  process = std::make_unique<FixtureProcess>(QUORVEL_TEST_PROXY_PATH, args);
  if (!process->started() || !process->wait_for_text("READY")) return;
  proxy_url = process->value("PROXY_URL").value_or("");
}

unsigned short free_loopback_port() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for the
  // caller and for anyone else.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TinyproxyFixture::TinyproxyFixture() {
  const std::string program = "/usr/bin/tinyproxy";
  if (::access(program.c_str(), X_OK) != 0) {
    why_not = "tinyproxy is not installed (scripts/setup installs it)";
    return;
  }
  // A port taken by someone else between the probe and tinyproxy's bind makes it exit; one
  // more try with another port covers that.
  for (int attempt = 0; attempt < 3 && proxy_url.empty(); ++attempt) {
    const unsigned short port = free_loopback_port();
    const auto config = dir.path() / "tinyproxy.conf";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before tinyproxy reads it.
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                          << "Allow 127.0.0.1\nLogLevel Info\n";
    process = std::make_unique<FixtureProcess>(program, std::vector<std::string>{"-d", "-c", config.string()});
    if (process->started() && process->wait_for_text("Accepting connections")) {
      proxy_url = "http://127.0.0.1:" + std::to_string(port);
    } else {
      // This text can remain after a later attempt succeeds, so it has a meaning only while
      // ready() is false.
      why_not = "tinyproxy did not start:\n" + process->transcript();
    }
  }
}

}  // namespace quorvel::testing
