#pragma once

// A throwaway certificate authority and one server certificate for the test fixtures.
//
// `ensure_test_certs(dir, names)` leaves three files in `dir`: "ca.pem" (the authority's
// certificate, what a client under test trusts), "server.pem" (the server certificate) and
// "server.key" (its key, mode 0600). Files already present are reused as they are, so two
// fixtures started with the same folder (a relay and a TLS proxy) share one authority. The
// server certificate names "localhost", 127.0.0.1, ::1 and every entry of `names` (an IP
// literal becomes an IP entry, anything else a DNS entry). Keys are ECDSA P-256, valid one day.

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

struct TestCertFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Error text on failure (OpenSSL's reason or the file that could not be written).
std::expected<TestCertFiles, std::string> ensure_test_certs(const std::filesystem::path& dir,
                                                            const std::vector<std::string>& names);

// A TLS server context (TLS 1.2 and 1.3) serving the files' certificate and key.
std::expected<boost::asio::ssl::context, std::string> make_server_tls_context(const TestCertFiles& files);

}  // namespace quorvel::testing
