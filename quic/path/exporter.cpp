#include "quic/path/exporter.hpp"

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

std::optional<PathSecret> export_path_secret(gnutls_session_t session) {
  PathSecret secret{};
  // An empty context, not an absent one: both sides must agree, and RFC 5705 tells the two apart.
  static const char empty_context[1] = {0};
  if (gnutls_prf_rfc5705(session, kExporterLabel.size(), kExporterLabel.data(), 0, empty_context, secret.size(),
                         reinterpret_cast<char*>(secret.data())) != GNUTLS_E_SUCCESS)
    return std::nullopt;
  return secret;
}

}  // namespace quorvel::quic::path
