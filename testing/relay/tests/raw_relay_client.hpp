#pragma once

// A bare synchronous WebSocket client over Beast for checking the relay fixture itself: it
// sends exactly the upgrade it is told to, and reads and writes raw relay frames. Every read
// is bounded by the socket's receive timeout, so a silent fixture fails the test, not hangs it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zevo-base/src/key.hpp"

namespace quorvel::testing {

// "http://127.0.0.1:1234" or "https://[::1]:1234" into its parts.
struct BaseUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
};
BaseUrl parse_base_url(const std::string& url);

struct UpgradeRequest {
  std::optional<std::string> protocols = "zevo-relay-v2, zevo-relay-v1";
  std::optional<std::string> authorization;
  bool key_export_header = true;                   // only over TLS
  std::optional<std::string> key_export_override;  // this header value instead of the computed one
};

class RawRelayClient {
 public:
  using Frame = std::vector<std::uint8_t>;

  // Connects (TCP, through the plain HTTP proxy `proxy_url` by CONNECT when one is given, then
  // TLS trusting `ca_file` for an https URL); throws on failure.
  RawRelayClient(const std::string& relay_url, const std::string& ca_file, zevo::SecretKey key,
                 const std::string& proxy_url = {});
  ~RawRelayClient();

  // The upgrade; the response of a refused or faulty upgrade comes back with the error text.
  struct UpgradeResult {
    boost::beast::websocket::response_type response;
    std::string error;  // empty on success
  };
  UpgradeResult upgrade(const UpgradeRequest& request = {});

  // The next binary message; text and control messages are counted and skipped. An error text
  // (including the timeout) when the connection ends or fails.
  std::expected<Frame, std::string> read_frame();
  void write_frame(const Frame& frame);
  // Answers the relay's first frame: a challenge is signed and answered; returns the type of
  // the verdict frame (2 confirmed, 3 denied) and its payload.
  std::expected<Frame, std::string> authenticate();

  const zevo::SecretKey& key() const { return key_; }
  int skipped_text() const { return skipped_text_; }
  boost::asio::ip::tcp::socket& tcp();

 private:
  struct Impl;
  zevo::SecretKey key_;
  std::unique_ptr<Impl> impl_;
  int skipped_text_ = 0;
};

// A plain HTTP/1.1 GET through a fresh connection; the response or an error text.
std::expected<boost::beast::http::response<boost::beast::http::string_body>, std::string> http_get(
    const std::string& base_url, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& ca_file = {});

}  // namespace quorvel::testing
