#pragma once

// The fixture programs as a test starts them: each waits for its READY line and keeps the
// addresses it printed; each ends its process (and removes its folder) when it goes.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rt/tests/temp_dir.hpp"
#include "testing/relay/tests/fixture_process.hpp"

namespace quorvel::testing {

// quorvel-test-relay with the given flags (plus --cert-dir in `certs` when TLS is asked for).
struct RelayFixture {
  explicit RelayFixture(std::vector<std::string> args, const std::filesystem::path& certs = {});
  bool ready() const { return !relay_url.empty(); }

  std::unique_ptr<FixtureProcess> process;
  std::string relay_url;  // "http://127.0.0.1:PORT" or "https://..."
  std::string http_url;   // the first --http-listen, if any
  std::string ca_file;    // TLS only
};

// quorvel-test-proxy with the given flags.
struct ProxyFixture {
  explicit ProxyFixture(std::vector<std::string> args);
  bool ready() const { return !proxy_url.empty(); }

  std::unique_ptr<FixtureProcess> process;
  std::string proxy_url;
};

// Debian's tinyproxy in the foreground with a configuration of its own on a free loopback
// port; `ready()` is false when tinyproxy is not installed.
struct TinyproxyFixture {
  TinyproxyFixture();
  bool ready() const { return !proxy_url.empty(); }

  TempDir dir;
  std::unique_ptr<FixtureProcess> process;
  std::string proxy_url;
  std::string why_not;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();

}  // namespace quorvel::testing
