// GnuTLS writes TLS secrets to the file named by SSLKEYLOGFILE on its own; the transport must not let it. Its own
// binary, because GnuTLS reads the variable once, at the first handshake of the process.
#include "quic/tests/fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace quorvel::quic::testing {
namespace {

const std::filesystem::path& keylog_path() {
  static const auto path =
      std::filesystem::temp_directory_path() / ("quorvel-quic-keylog-" + std::to_string(::getpid()) + ".txt");
  return path;
}

// Set before main runs any test, so GnuTLS sees it at the first handshake.
const bool kEnvSet = [] {
  ::setenv("SSLKEYLOGFILE", keylog_path().c_str(), 1);
  return true;
}();

using KeyLog = QuicFixture;

TEST_F(KeyLog, HandshakeWritesNoSecretsEvenWithSslKeyLogFileSet) {
  ASSERT_TRUE(kEnvSet);
  std::filesystem::remove(keylog_path());
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key), "s");
    auto in = co_await server.endpoint->accept();
    if (!in) co_return false;
    auto s = co_await in->accept();
    auto c = co_await connecting->wait();
    co_return s && c;
  }());
  EXPECT_TRUE(ok);
  std::error_code ec;
  auto size = std::filesystem::exists(keylog_path()) ? std::filesystem::file_size(keylog_path(), ec) : 0;
  EXPECT_EQ(size, 0u);
  std::filesystem::remove(keylog_path());
}

}  // namespace
}  // namespace quorvel::quic::testing
