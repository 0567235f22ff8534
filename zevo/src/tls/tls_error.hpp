#pragma once

// Why a peer's identity or handshake signature was refused. The kinds follow the TLS
// library's error vocabulary, so each maps to the alert GnuTLS sends.

#include <ostream>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

namespace zevo::tls {

struct TlsVerifyError {
  enum class Kind {
    UnsupportedNameType,       // the server name is an IP address
    NotValidForName,           // the server name does not name an endpoint id
    UnknownIssuer,             // wrong key, or a chain with intermediates
    BadEncoding,               // the certificate is no Ed25519 subject public key info
    BadSignature,              // the handshake signature did not verify strictly
    UnsupportedSignatureScheme,// a scheme other than ed25519
    Tls12NotOffered,           // a TLS 1.2 signature was asked for (peer incompatible)
    NotRawPublicKey,           // the peer sent an X.509 certificate or none
  };
  Kind kind;

  std::string_view message() const;
  // The GnuTLS error the verify callback answers with (decides the alert).
  int gnutls_code() const;
  friend bool operator==(const TlsVerifyError&, const TlsVerifyError&) = default;
};

std::ostream& operator<<(std::ostream& out, const TlsVerifyError& error);

}  // namespace zevo::tls
