#pragma once

// The relay fixture's QUIC address-discovery service: a QUIC server with the fixture's X.509
// certificate whose connections run the observed-address responder, so a client learns the
// address the fixture saw it at. It prints one event per connection and one when it ends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "testing/relay/src/test_certs.hpp"

namespace quorvel::quic {
class Endpoint;
class Runtime;
}  // namespace quorvel::quic

namespace quorvel::testing {

inline constexpr const char* kQadAlpn = "/zevo-qad/0";
inline constexpr unsigned short kQadDefaultPort = 7842;

class QadListener {
 public:
  // Binds `at` and starts accepting; the error names the address or the certificate that failed.
  static std::expected<std::unique_ptr<QadListener>, std::string> start(boost::asio::io_context& io,
                                                                        const boost::asio::ip::udp::endpoint& at,
                                                                        const TestCertFiles& certs);
  ~QadListener();

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Closes every connection (code 0) and stops accepting.
  void stop();

  QadListener(std::shared_ptr<quic::Runtime> runtime, std::shared_ptr<quic::Endpoint> endpoint);

 private:
  std::shared_ptr<quic::Runtime> runtime_;
  std::shared_ptr<quic::Endpoint> endpoint_;
};

}  // namespace quorvel::testing
