#pragma once

// An Ed25519 signing key that lives outside GnuTLS, imported with
// gnutls_privkey_import_ext4: the answers GnuTLS asks of it.

#include <gnutls/abstract.h>

namespace zevo::tls {

// The info callback for gnutls_privkey_import_ext4: the key's algorithm (Ed25519,
// 256 bits) and the one signature algorithm it signs with; -1 to any other query.
// `userdata` is unused. Any thread.
int ed25519_external_key_info(gnutls_privkey_t key, unsigned flags, void* userdata);

}  // namespace zevo::tls
