#include "zevo/src/tls/tls_error.hpp"

#include <cstdlib>

namespace zevo::tls {

std::string_view TlsVerifyError::message() const {
  switch (kind) {
    case Kind::UnsupportedNameType: return "unsupported name type";
    case Kind::NotValidForName: return "invalid peer certificate: certificate not valid for name";
    case Kind::UnknownIssuer: return "invalid peer certificate: unknown issuer";
    case Kind::BadEncoding: return "invalid peer certificate: bad encoding";
    case Kind::BadSignature: return "invalid peer certificate: bad signature";
    case Kind::UnsupportedSignatureScheme: return "peer signed with an unsupported signature scheme";
    case Kind::Tls12NotOffered: return "peer is incompatible: TLS 1.2 not offered";
    case Kind::NotRawPublicKey: return "peer presented no raw public key";
  }
  std::abort();
}

int TlsVerifyError::gnutls_code() const {
  switch (kind) {
    case Kind::BadSignature: return GNUTLS_E_PK_SIG_VERIFY_FAILED;
    case Kind::NotRawPublicKey: return GNUTLS_E_NO_CERTIFICATE_FOUND;
    default: return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

std::ostream& operator<<(std::ostream& out, const TlsVerifyError& error) { return out << error.message(); }

}  // namespace zevo::tls
