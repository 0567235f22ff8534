#include "zevo/src/tls/external_key.hpp"

namespace zevo::tls {

int ed25519_external_key_info(gnutls_privkey_t, unsigned flags, void*) {
  // The query sits in the low 20 bits; the signature algorithm asked about, above them.
  const unsigned query = flags & ((1u << 20) - 1);
  if (query == GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (query == GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  if (query == GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (query == GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519;
  return -1;
}

}  // namespace zevo::tls
