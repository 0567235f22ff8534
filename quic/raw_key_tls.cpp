/*
 * Builds TLS sessions that authenticate with raw Ed25519 keys, plus a separate HMAC-SHA-256 key
 * class. RawKeyTls::create does the costly work once, loading the key pair into credentials and
 * parsing the priority text; configure_session then applies both to a session. It also leaves an
 * Expectation in the setup's user data, which verify_peer reads back during the handshake to
 * decide on the peer's key.
 */
#include "quic/raw_key_tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <cstring>

namespace quorvel::quic {

namespace {

struct Expectation {
  std::optional<std::array<std::uint8_t, 32>> peer;
};

TlsError tls_error(int rv) { return TlsError{rv, gnutls_strerror(rv)}; }

// Accepts exactly one raw Ed25519 key; with an expectation, only that key.
int verify_peer(gnutls_session_t session) {
  // Any other certificate type is refused before its bytes are parsed. Returning 0 accepts the
  // peer; a nonzero result makes the handshake fail.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) return -1;
  gnutls_pubkey_t pub;
  if (gnutls_pubkey_init(&pub) != 0) return -1;
  int result = -1;
  // Both start null, so the frees below do nothing when the import or export fails.
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve;
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0) == 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      auto* exp = static_cast<Expectation*>(session_user_data(session));
      // The size check above makes comparing 32 bytes valid. Without an expected key, any Ed25519
      // key passes.
      if (!exp || !exp->peer || std::memcmp(exp->peer->data(), x.data, 32) == 0) result = 0;
    }
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_pubkey_deinit(pub);
  return result;
}

}  // namespace

Ed25519KeyPair Ed25519KeyPair::generate() {
  Ed25519KeyPair kp;
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 256, 0);
  gnutls_datum_t x{}, k{};
  gnutls_ecc_curve_t curve;
  gnutls_privkey_export_ecc_raw2(priv, &curve, &x, nullptr, &k, 0);
  std::memcpy(kp.public_key.data(), x.data, std::min<std::size_t>(32, x.size));
  std::memcpy(kp.seed.data(), k.data, std::min<std::size_t>(32, k.size));
  gnutls_free(x.data);
  // Wipes the library's heap copy of the private seed before its memory goes back to the
  // allocator.
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(k.data);
  gnutls_privkey_deinit(priv);
  return kp;
}

std::expected<std::shared_ptr<RawKeyTls>, TlsError> RawKeyTls::create(
    const Ed25519KeyPair& key, std::optional<std::array<std::uint8_t, 32>> expected_peer) {
  gnutls_certificate_credentials_t cred;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return std::unexpected(tls_error(rv));
  gnutls_privkey_t priv;
  gnutls_pubkey_t pub;
  gnutls_privkey_init(&priv);
  gnutls_pubkey_init(&pub);
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Each step runs only if the one before succeeded, so rv keeps the first failure for the shared
  // cleanup below.
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  gnutls_pcert_st pcert{};
  if (rv == 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv != 0) {
    gnutls_privkey_deinit(priv);
    gnutls_pubkey_deinit(pub);
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error(rv));
  }
  // The credentials own the key and the certificate from here on.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) {
    // The pcert took over pub on import, so releasing the pcert releases pub too; a separate
    // deinit would free it twice.
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error(rv));
  }
  gnutls_priority_t priority;
  rv = gnutls_priority_init(&priority, kRawKeyPriority, nullptr);
  if (rv != 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error(rv));
  }
  return std::make_shared<RawKeyTls>(cred, priority, expected_peer);
}

RawKeyTls::~RawKeyTls() {
  gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(cred_);
}

std::expected<void, TlsError> RawKeyTls::configure_session(gnutls_session_t session, SessionSetup& setup) const {
  int rv = gnutls_priority_set(session, priority_);
  if (rv != 0) return std::unexpected(tls_error(rv));
  // The session stores a pointer to cred_, not a copy, so this object must outlive the sessions it
  // configures.
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return std::unexpected(tls_error(rv));
  // A client that presents no key then fails the handshake.
  if (setup.side == Side::Server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  auto exp = std::make_shared<Expectation>();
  exp->peer = setup.side == Side::Client ? expected_ : std::nullopt;
  // The setup shares ownership, because verify_peer runs long after this function has returned.
  setup.user_data = exp;
  gnutls_session_set_verify_function(session, verify_peer);
  return {};
}

std::shared_ptr<HmacSha256Key> HmacSha256Key::random() {
  std::array<std::uint8_t, 32> k;
  gnutls_rnd(GNUTLS_RND_KEY, k.data(), k.size());
  return std::make_shared<HmacSha256Key>(k);
}

// The MAC goes to a full local buffer first, since GnuTLS writes 32 bytes whatever the size of
// out. A 16-byte out receives the first 16 bytes; in a 40-byte one the last 8 stay untouched.
void HmacSha256Key::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  std::array<std::uint8_t, 32> mac;
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), data.data(), data.size(), mac.data());
  std::memcpy(out.data(), mac.data(), std::min(out.size(), mac.size()));
}

// Accepts full 32-byte tags only, so a tag that sign() cut to 16 bytes is refused. The comparison
// takes constant time and does not reveal how many leading bytes matched.
bool HmacSha256Key::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const {
  if (tag.size() != 32) return false;
  std::array<std::uint8_t, 32> mac;
  sign(data, mac);
  return gnutls_memcmp(mac.data(), tag.data(), 32) == 0;
}

}  // namespace quorvel::quic
