// The secret the path layer's keys come from: the TLS exporter (RFC 5705) of the connection's session.
#pragma once

#include <gnutls/gnutls.h>

#include <optional>

#include "quic/path/sealing.hpp"

namespace quorvel::quic::path {

// 32 bytes under the label "EXPERIMENTAL-quorvel-path-v1" with an empty context. None when GnuTLS refuses (no
// completed handshake). Call once the handshake has completed, under the connection's lock.
std::optional<PathSecret> export_path_secret(gnutls_session_t session);

}  // namespace quorvel::quic::path
